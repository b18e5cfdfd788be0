/*
 * Builds a Gaussian-type radial basis for one angular channel: per radial index a primitive width,
 * exponent, gamma value, prefactor and norm, then the overlap matrix of the normalised primitives.
 * That overlap's inverse square root, found by a largest-pivot Jacobi eigen-decomposition, scaled
 * by each row's norm, gives the orthonormalization rows. set_density_width caches per-primitive
 * density powers and recomputes them only when the width or table length changes.
 * check_density_width refuses density widths that are too small or whose integrals leave normal
 * float64, and append_channel_tables flattens one basis onto arrays shared by all channels.
 */
#include "cuda/local/gto_radial_basis.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>

#include "cuda/core/finite_values.h"

namespace velloquarin::cuda {

namespace {

// Raised for an out-of-range radial count and for any gamma value, norm or overlap that is not
// finite, and any gamma value that is not positive.
constexpr const char* kSingularBasis = "local descriptor radial basis is numerically singular";
// Raised only by inverse_sqrt_symmetric, when some eigenvalue is not above kSmallestEigenvalue.
constexpr const char* kSingularOverlap = "radial overlap matrix is singular, lower max_radial";
// Off-diagonal magnitude at which the Jacobi iteration counts as converged.
constexpr double kJacobiTolerance = 1e-14;
// Rotations per matrix element before the iteration settles for what it has.
constexpr std::int64_t kJacobiRotationsPerElement = 50;
// 2^-52: eigenvalues at or below this make the overlap numerically singular.
constexpr double kSmallestEigenvalue = 2.220446049250313e-16;
constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kPi = 3.141592653589793;

// sigma_n = max(1, sqrt(n)) r_c / N and b_n = 1 / (2 sigma_n^2), the width
// and exponent of primitive n of N over r_c.
double primitive_width(int n, int radial_count, double cutoff) {
    // Primitives 0 and 1 share the width r_c / N; with N = 4 and r_c = 5, n = 0 and 1 give 1.25
    // and n = 4 gives sqrt(4) x 5 / 4 = 2.5.
    return (std::max(1.0, std::sqrt(static_cast<double>(n))) * cutoff) / radial_count;
}

// 1 / (2 sigma^2): sigma = 1.25 gives 1 / 3.125 = 0.32.
double primitive_exponent(double sigma) { return 1.0 / ((sigma + sigma) * sigma); }

// a = 1 / (2 w^2) of a density width w.
double density_exponent(double width) { return 1.0 / (width * width + width * width); }

// (b_n + a)^(-(n + l + 3)/2), as the density powers hold it.
double density_power(double exponent, double a, int n, int l) { return std::pow(exponent + a, (l + n + 3) * (-0.5)); }

// False for zero, negatives, subnormals, infinities and NaN, so a power that underflows or
// overflows is caught.
bool is_normal(double value) { return std::fpclassify(value) == FP_NORMAL && value > 0.0; }

// tgamma overflows to infinity for large arguments; that, like a non-positive value, becomes
// kSingularBasis.
double checked_gamma(double argument) {
    const double value = std::tgamma(argument);
    if (!std::isfinite(value) || value <= 0.0) {
        throw std::invalid_argument(kSingularBasis);
    }
    return value;
}

double finite_or_singular(double value) {
    if (!std::isfinite(value)) {
        throw std::invalid_argument(kSingularBasis);
    }
    return value;
}

// Overlap of the normalised primitives j and k (widths sigma_j, sigma_k).
double primitive_overlap(int j, int k, double sigma_j, double sigma_k) {
    // Half the total power of the two primitives plus r^2 from the volume element: j = k = 0 gives
    // h = 1.5.
    const double h = (j + k + 3) / 2.0;
    const double gamma_k = checked_gamma(k + 1.5);
    const double gamma_j = checked_gamma(j + 1.5);
    const double gamma_h = checked_gamma(h);
    const double width_term = std::pow(0.5 / (sigma_k * sigma_k) + 0.5 / (sigma_j * sigma_j), -h) /
                              (std::pow(sigma_k, k) * std::pow(sigma_j, j));
    return finite_or_singular(width_term * gamma_h / (std::pow(sigma_k * sigma_j, 1.5) * std::sqrt(gamma_j * gamma_k)));
}

// A zero magnitude means no nonzero off-diagonal element was found, which ends the iteration.
struct JacobiPivot {
    int p = 0;
    int q = 0;
    double magnitude = 0.0;
};

// Scans the upper triangle only, which is enough because jacobi_rotate writes both halves and
// keeps d symmetric; the strict comparison keeps the first maximum in row-major order.
JacobiPivot largest_off_diagonal(int n, const std::vector<double>& d) {
    JacobiPivot pivot;
    for (int p = 0; p + 1 < n; ++p) {
        for (int q = p + 1; q < n; ++q) {
            const double magnitude = std::fabs(d[p * n + q]);
            if (magnitude > pivot.magnitude) {
                pivot = {p, q, magnitude};
            }
        }
    }
    return pivot;
}

// One rotation that zeroes d[p][q], applied to d and accumulated into v.
void jacobi_rotate(int n, int p, int q, std::vector<double>& d, std::vector<double>& v) {
    // Half of this angle zeroes d[p][q]; t below must use d[p][q] before it is set to 0, and dpp
    // and dqq are saved before the diagonal is overwritten.
    const double theta = std::atan2(2.0 * d[p * n + q], d[q * n + q] - d[p * n + p]);
    const double c = std::cos(theta / 2.0);
    const double s = std::sin(theta / 2.0);
    const double t = 2.0 * s * c * d[p * n + q];
    const double dpp = d[p * n + p];
    const double dqq = d[q * n + q];
    d[p * n + p] = c * c * dpp - t + s * s * dqq;
    d[q * n + q] = s * s * dpp + t + c * c * dqq;
    d[p * n + q] = 0.0;
    d[q * n + p] = 0.0;
    // Rows and columns p and q of every other index mix by the same rotation, both halves written.
    for (int i = 0; i < n; ++i) {
        if (i == p || i == q) {
            continue;
        }
        const double x = d[i * n + p];
        const double y = d[i * n + q];
        d[i * n + p] = d[p * n + i] = c * x - s * y;
        d[i * n + q] = d[q * n + i] = c * y + s * x;
    }
    // Accumulates the rotations so that column k of v ends as the eigenvector of diagonal entry k.
    for (int i = 0; i < n; ++i) {
        const double x = v[i * n + p];
        const double y = v[i * n + q];
        v[i * n + p] = c * x - s * y;
        v[i * n + q] = c * y + s * x;
    }
}

}  // namespace

// Zero is accepted and gives an empty basis, since inverse_sqrt_symmetric returns nothing for n <=
// 0.
void check_radial_count(std::int64_t radial_count) {
    if (radial_count < 0 || radial_count > kMaxRadialFunctions) {
        throw std::invalid_argument(kSingularBasis);
    }
}

// Returns V diag(1 / sqrt(lambda)) V^T of the symmetric n x n matrix, read from the first n * n
// entries.
std::vector<double> inverse_sqrt_symmetric(std::int32_t n, const std::vector<double>& matrix) {
    if (n <= 0) {
        return {};
    }
    std::vector<double> d(matrix.begin(), matrix.begin() + static_cast<std::ptrdiff_t>(n) * n);
    std::vector<double> v(static_cast<std::size_t>(n) * n, 0.0);
    for (int i = 0; i < n; ++i) {
        v[i * n + i] = 1.0;
    }
    // n = 4 allows 800 rotations; if the tolerance is not reached by then, the partly diagonalised
    // d is used as it stands.
    const std::int64_t rotation_limit = kJacobiRotationsPerElement * n * n;
    for (std::int64_t rotation = 0; rotation < rotation_limit; ++rotation) {
        const JacobiPivot pivot = largest_off_diagonal(n, d);
        if (pivot.magnitude <= kJacobiTolerance) {
            break;
        }
        jacobi_rotate(n, pivot.p, pivot.q, d, v);
    }

    // Sorted ascending by eigenvalue so that each sum below adds its terms in the same order; the
    // stable sort fixes the order of equal eigenvalues.
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return d[a * n + a] < d[b * n + b]; });
    for (int k = 0; k < n; ++k) {
        // Written as "not above" so that a NaN eigenvalue is refused too.
        if (!(d[k * n + k] > kSmallestEigenvalue)) {
            throw std::invalid_argument(kSingularOverlap);
        }
    }
    std::vector<double> result(static_cast<std::size_t>(n) * n, 0.0);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            double sum = 0.0;
            for (int k : order) {
                // Small eigenvalues give the largest terms; those at or below kSmallestEigenvalue
                // were already refused.
                sum += v[i * n + k] * v[j * n + k] / std::sqrt(d[k * n + k]);
            }
            result[i * n + j] = sum;
        }
    }
    return result;
}

// The count is checked first, so a negative or oversized count throws before any reserve or loop
// uses it.
GtoRadialBasis::GtoRadialBasis(std::int32_t count, double radius, std::int32_t channel)
    : radial_count(count), cutoff(radius), angular_order(channel) {
    check_radial_count(count);
    const int n_count = count;
    const int l = channel;
    std::vector<double> norms;
    widths.reserve(n_count);
    exponents.reserve(n_count);
    gamma_values.reserve(n_count);
    prefactors.reserve(n_count);
    norms.reserve(n_count);
    for (int n = 0; n < n_count; ++n) {
        const double sigma = primitive_width(n, n_count, radius);
        widths.push_back(sigma);
        exponents.push_back(primitive_exponent(sigma));
        gamma_values.push_back(checked_gamma((l + n + 3) * 0.5));
        // sigma^(n + 3) x sqrt(2)^n for primitive n.
        prefactors.push_back(std::pow(sigma, n + 3) * std::pow(kSqrt2, n));
        // Normalises r^n exp(-r^2 / (2 sigma^2)) over r^2 dr: sqrt(2 / (sigma^(2n + 3) Gamma(n +
        // 1.5))).
        norms.push_back(finite_or_singular(std::sqrt(2.0 / (std::pow(sigma, 2 * n + 3) * checked_gamma(n + 1.5)))));
    }
    gamma_denominator = checked_gamma(l + 1.5);

    std::vector<double> overlap(static_cast<std::size_t>(n_count) * n_count, 0.0);
    for (int j = 0; j < n_count; ++j) {
        // Only k >= j is computed; the value is mirrored, as the overlap is symmetric.
        for (int k = j; k < n_count; ++k) {
            const double value = primitive_overlap(j, k, widths[j], widths[k]);
            overlap[j * n_count + k] = value;
            overlap[k * n_count + j] = value;
        }
    }
    const std::vector<double> inverse_root = inverse_sqrt_symmetric(n_count, overlap);
    orthonormalization.assign(n_count, std::vector<double>(n_count, 0.0));
    for (int n = 0; n < n_count; ++n) {
        for (int k = 0; k < n_count; ++k) {
            // Row n of S^(-1/2) scaled by the norm of primitive n.
            orthonormalization[n][k] = inverse_root[n * n_count + k] * norms[n];
        }
    }
}

GtoRadialBasis::~GtoRadialBasis() = default;

void GtoRadialBasis::set_density_width(double width) {
    // A NaN width never equals itself, so it recomputes on every call; an empty table also forces
    // a first fill when radial_count > 0.
    if (density_width == width && density_powers.size() == static_cast<std::size_t>(radial_count)) {
        return;
    }
    density_width = width;
    const double a = density_exponent(width);
    density_powers.assign(radial_count, 0.0);
    for (int n = 0; n < radial_count; ++n) {
        density_powers[n] = density_power(exponents[n], a, n, angular_order);
    }
}

void check_density_width(double width, double cutoff, std::int32_t radial_count, std::int32_t max_l,
                         const char* owner) {
    // Returns without any check when an input is outside these ranges.
    if (!positive_finite(width) || !positive_finite(cutoff) || radial_count < 1 || radial_count > kMaxRadialFunctions ||
        max_l < 0) {
        return;
    }
    if (width < cutoff * kMinDensityWidthRatio) {
        throw std::invalid_argument(std::string(owner) + " density_width must be at least 1e-4 of the cutoff");
    }
    const double a = density_exponent(width);
    // Both the density exponent and the pi / w^2 power of the density's normalisation must stay
    // normal.
    bool representable = is_normal(a) && is_normal(std::pow(kPi / (width * width), 0.75));
    // b_n + a is the same in every channel, so each power is monotonic in l
    // and its extremes are those of l = 0 and l = max_l.
    for (int n = 0; representable && n < radial_count; ++n) {
        const double exponent = primitive_exponent(primitive_width(n, radial_count, cutoff));
        if (!is_normal(exponent)) {
            return;  // the cutoff's fault, which the basis reports
        }
        representable = is_normal(density_power(exponent, a, n, 0)) && is_normal(density_power(exponent, a, n, max_l));
    }
    if (!representable) {
        throw std::invalid_argument(std::string(owner) +
                                    " density_width and cutoff give radial integrals beyond float64");
    }
}

// Each call appends one channel: N exponents, N gamma values, one denominator and N x N
// orthonormalization values, row-major.
void append_channel_tables(GtoChannelTables& tables, const GtoRadialBasis& basis) {
    tables.constants.insert(tables.constants.end(), basis.exponents.begin(), basis.exponents.end());
    tables.gamma_values.insert(tables.gamma_values.end(), basis.gamma_values.begin(), basis.gamma_values.end());
    tables.gamma_denominators.push_back(basis.gamma_denominator);
    for (const std::vector<double>& row : basis.orthonormalization) {
        tables.orthonormalization.insert(tables.orthonormalization.end(), row.begin(), row.end());
    }
}

}  // namespace velloquarin::cuda
