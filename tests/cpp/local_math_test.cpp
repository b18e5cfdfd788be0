// The radial basis, the radial integral and the real spherical harmonics
// against quadratures and closed forms written out here; the option and
// argument checks of the local descriptors.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "cuda/core/batch.h"
#include "cuda/core/context.h"
#include "cuda/graph/neighbor_graph.h"
#include "cuda/local/gto_radial_basis.h"
#include "cuda/local/local_descriptors.h"
#include "cuda/local/spherical_math.h"
#include "expect_error.h"

namespace vq = velloquarin::cuda;

namespace {

// pi as acos(-1), shared by the quadratures and the closed forms below.
const double kPi = std::acos(-1.0);
// The highest angular order of the local descriptors.
constexpr int kHighestOrder = 31;

// Legendre polynomial P_l(x) by Bonnet's recurrence.
double legendre_polynomial(int l, double x) {
    // Starts from P_0 = 1 and P_1 = x; each pass applies (k+1) P_{k+1} = (2k+1) x P_k - k P_{k-1},
    // so l = 2 gives (3x^2 - 1) / 2 after one pass and l = 1 skips the loop.
    double previous = 1.0;
    double current = x;
    if (l == 0) {
        return previous;
    }
    for (int k = 1; k < l; ++k) {
        const double next = ((2 * k + 1) * x * current - k * previous) / (k + 1);
        previous = current;
        current = next;
    }
    return current;
}

struct GaussRule {
    std::vector<double> nodes;
    std::vector<double> weights;
};

// Gauss-Legendre nodes and weights on [-1, 1] by Newton's method.
GaussRule gauss_legendre(int order) {
    GaussRule rule;
    for (int i = 1; i <= order; ++i) {
        // A standard first guess for the i-th largest root of P_order, counted down from x = 1.
        double x = std::cos(kPi * (i - 0.25) / (order + 0.5));
        double derivative = 0.0;
        for (int iteration = 0; iteration < 100; ++iteration) {
            const double p = legendre_polynomial(order, x);
            const double p_below = legendre_polynomial(order - 1, x);
            // P'_n(x) = n (x P_n - P_{n-1}) / (x^2 - 1); the last value is reused for the weight,
            // taken one step before the stop, when that step is already under 1e-16.
            derivative = order * (x * p - p_below) / (x * x - 1.0);
            const double step = p / derivative;
            x -= step;
            if (std::fabs(step) < 1e-16) {
                break;
            }
        }
        rule.nodes.push_back(x);
        rule.weights.push_back(2.0 / ((1.0 - x * x) * derivative * derivative));
    }
    return rule;
}

// Composite Gauss-Legendre of f over [lower, upper].
double integrate(const std::function<double(double)>& f, double lower, double upper, int panels,
                 const GaussRule& rule) {
    // Each panel maps the rule from [-1, 1] to its own interval; the half width is the Jacobian,
    // applied once to the total, and 200 panels over [0, 40] are 0.2 wide.
    const double width = (upper - lower) / panels;
    double sum = 0.0;
    for (int panel = 0; panel < panels; ++panel) {
        const double centre = lower + (panel + 0.5) * width;
        for (std::size_t i = 0; i < rule.nodes.size(); ++i) {
            sum += rule.weights[i] * f(centre + 0.5 * width * rule.nodes[i]);
        }
    }
    return 0.5 * width * sum;
}

// Orthonormal radial function k of a basis at r.
double radial_function(const vq::GtoRadialBasis& basis, int k, double r) {
    // Column k of orthonormalization mixes the primitives r^n exp(-exponents[n] r^2) for n from 0
    // to radial_count - 1.
    double value = 0.0;
    for (int n = 0; n < basis.radial_count; ++n) {
        value += basis.orthonormalization[n][k] * std::pow(r, n) * std::exp(-basis.exponents[n] * r * r);
    }
    return value;
}

TEST(GtoRadialBasis, FunctionsAreOrthonormalUnderTheWeightRSquared) {
    const GaussRule rule = gauss_legendre(24);
    for (const auto& [count, cutoff] : std::vector<std::pair<int, double>>{{1, 4.0}, {3, 5.0}, {6, 5.0}, {8, 3.5}}) {
        const vq::GtoRadialBasis basis(count, cutoff, 2);
        for (int j = 0; j < count; ++j) {
            for (int k = j; k < count; ++k) {
                // The range ends at 8 times the cutoff, 40 for cutoff 5, with 200 panels of 24
                // points; only k >= j is checked since the overlap is symmetric.
                const double overlap = integrate(
                    [&](double r) { return radial_function(basis, j, r) * radial_function(basis, k, r) * r * r; }, 0.0,
                    8.0 * cutoff, 200, rule);
                EXPECT_NEAR(overlap, j == k ? 1.0 : 0.0, 1e-9) << "N " << count << " j " << j << " k " << k;
            }
        }
    }
}

TEST(GtoRadialBasis, SingleFunctionClosedForm) {
    const double cutoff = 4.5;
    const vq::GtoRadialBasis basis(1, cutoff, 3);
    // One function is a single Gaussian as wide as the cutoff: exponent 1 / (2 * 4.5^2), norm
    // sqrt(2 / (sigma^3 Gamma(1.5))), gamma_denominator Gamma(l + 3/2) = Gamma(4.5) and prefactor
    // sigma^3 = 91.125.
    EXPECT_DOUBLE_EQ(basis.widths[0], cutoff);
    EXPECT_DOUBLE_EQ(basis.exponents[0], 1.0 / (2.0 * cutoff * cutoff));
    EXPECT_NEAR(basis.orthonormalization[0][0], std::sqrt(2.0 / (std::pow(cutoff, 3) * std::tgamma(1.5))), 1e-15);
    EXPECT_NEAR(basis.gamma_values[0], std::tgamma(3.0), 1e-13);  // Gamma((0 + 3 + 3) / 2)
    EXPECT_NEAR(basis.gamma_denominator, std::tgamma(4.5), 1e-12);
    EXPECT_NEAR(basis.prefactors[0], std::pow(cutoff, 3), 1e-12);
}

TEST(GtoRadialBasis, TwoFunctionsClosedForm) {
    const double cutoff = 3.0;
    // With two functions both widths are cutoff / 2 = 1.5.
    const double sigma = cutoff / 2.0;
    const vq::GtoRadialBasis basis(2, cutoff, 0);
    EXPECT_DOUBLE_EQ(basis.widths[0], sigma);
    EXPECT_DOUBLE_EQ(basis.widths[1], sigma);

    // Equal widths: the overlap of r^0 and r^1 depends on the Gamma values only.
    const double s = std::tgamma(2.0) / std::sqrt(std::tgamma(1.5) * std::tgamma(2.5));
    EXPECT_NEAR(s, 0.9213, 1e-4);
    // [[1, s], [s, 1]]^(-1/2) from its eigenvectors (1, +-1) / sqrt(2).
    const double a = 1.0 / std::sqrt(1.0 + s);
    const double b = 1.0 / std::sqrt(1.0 - s);
    const double inverse_root[2][2] = {{0.5 * (a + b), 0.5 * (a - b)}, {0.5 * (a - b), 0.5 * (a + b)}};
    for (int n = 0; n < 2; ++n) {
        // Row n is then scaled by the norm of primitive n, sqrt(2 / (sigma^(2n+3) Gamma(n +
        // 3/2))), before the comparison.
        const double norm = std::sqrt(2.0 / (std::pow(sigma, 2 * n + 3) * std::tgamma(n + 1.5)));
        for (int k = 0; k < 2; ++k) {
            EXPECT_NEAR(basis.orthonormalization[n][k], inverse_root[n][k] * norm, 1e-12) << n << " " << k;
        }
    }
}

TEST(GtoRadialBasis, ChannelChangesOnlyGammaAndDensityTerms) {
    // The channel l only enters the Gamma and density tables: widths, exponents and
    // orthonormalization of l = 0 and l = 7 must be equal, and gamma_denominator is Gamma(7 +
    // 3/2).
    vq::GtoRadialBasis low(5, 4.0, 0);
    vq::GtoRadialBasis high(5, 4.0, 7);
    EXPECT_EQ(low.widths, high.widths);
    EXPECT_EQ(low.exponents, high.exponents);
    EXPECT_EQ(low.orthonormalization, high.orthonormalization);
    EXPECT_DOUBLE_EQ(high.gamma_denominator, std::tgamma(8.5));
    high.set_density_width(0.4);
    ASSERT_EQ(high.density_powers.size(), 5u);
    // Width 0.4 gives a = 1 / 0.32 = 3.125; density_powers[n] is (exponents[n] + a)^(-(n + l + 3)
    // / 2), checked to a relative 1e-14.
    const double a = 1.0 / (2.0 * 0.4 * 0.4);
    for (int n = 0; n < 5; ++n) {
        EXPECT_NEAR(high.gamma_values[n], std::tgamma((n + 7 + 3) / 2.0), 1e-12 * high.gamma_values[n]);
        const double expected = std::pow(high.exponents[n] + a, -(n + 7 + 3) / 2.0);
        EXPECT_NEAR(high.density_powers[n], expected, 1e-14 * expected);
    }
    EXPECT_DOUBLE_EQ(high.density_width, 0.4);
}

TEST(GtoRadialBasis, RefusesCountsWhoseGammaValuesOverflow) {
    // -1, one past kMaxRadialFunctions and 2^31 must all be refused with the same message.
    for (const std::int64_t count : {std::int64_t{-1}, vq::kMaxRadialFunctions + 1, std::int64_t{2147483648}}) {
        try {
            vq::check_radial_count(count);
            ADD_FAILURE() << "accepted " << count;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "local descriptor radial basis is numerically singular");
        }
    }
    // The constructor refuses 2^31 - 1 as well; 40 functions must fail on the overlap matrix
    // instead, with a message of their own.
    EXPECT_THROW(vq::GtoRadialBasis(2147483647, 5.0, 0), std::invalid_argument);
    try {
        vq::GtoRadialBasis basis(40, 5.0, 0);
        ADD_FAILURE() << "40 functions of nearly equal widths were accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "radial overlap matrix is singular, lower max_radial");
    }
}

std::vector<double> multiply(int n, const std::vector<double>& x, const std::vector<double>& y) {
    // Row-major n x n product, summed in increasing k.
    std::vector<double> product(n * n, 0.0);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            for (int k = 0; k < n; ++k) {
                product[i * n + j] += x[i * n + k] * y[k * n + j];
            }
        }
    }
    return product;
}

TEST(InverseSqrtSymmetric, SquareOfTheResultInvertsTheMatrix) {
    // For diag(4, 9) the result is diag(1/2, 1/3), compared exactly.
    const std::vector<double> diagonal = vq::inverse_sqrt_symmetric(2, {4.0, 0.0, 0.0, 9.0});
    EXPECT_EQ(diagonal, (std::vector<double>{0.5, 0.0, 0.0, 1.0 / 3.0}));

    std::mt19937 generator(7);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    const int n = 5;
    std::vector<double> root(n * n);
    for (double& value : root) {
        value = uniform(generator);
    }
    // The product only sizes the vector; the loop below overwrites every entry with R^T R plus 0.5
    // on the diagonal, symmetric with eigenvalues at least 0.5, so its inverse root exists.
    std::vector<double> matrix = multiply(n, root, root);  // not symmetric yet
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            matrix[i * n + j] = 0.0;
            for (int k = 0; k < n; ++k) {
                matrix[i * n + j] += root[k * n + i] * root[k * n + j];
            }
        }
        matrix[i * n + i] += 0.5;
    }
    const std::vector<double> inverse_root = vq::inverse_sqrt_symmetric(n, matrix);
    // X M X must be the identity to 1e-12, and X must be symmetric bit for bit.
    const std::vector<double> identity = multiply(n, multiply(n, inverse_root, matrix), inverse_root);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            EXPECT_NEAR(identity[i * n + j], i == j ? 1.0 : 0.0, 1e-12);
            EXPECT_DOUBLE_EQ(inverse_root[i * n + j], inverse_root[j * n + i]);
        }
    }
    // Order 0 gives an empty result; [[1, 1], [1, 1]] is singular and must throw.
    EXPECT_TRUE(vq::inverse_sqrt_symmetric(0, {}).empty());
    EXPECT_THROW(vq::inverse_sqrt_symmetric(2, {1.0, 1.0, 1.0, 1.0}), std::invalid_argument);
}

// pref (2/sqrt(pi)) int_0^inf dx x^(n+2) e^(-b x^2) int_-1^1 dt e^(-a (x^2 + r^2 - 2 x r t)) P_l(t):
// the Gaussian density at distance r projected on x^n e^(-b x^2) P_l, where
// the closed form's 4 / sqrt(pi) meets the 1/2 of i_l(y) = 1/2 int e^(yt) P_l(t) dt.
// With u = 1 - t the angular integrand is e^(-c u) P_l(1 - u), c = 2 a x r,
// sharply peaked at u = 0 for wide arguments; panels doubling from 1/(4c) resolve it.
double density_integral_by_quadrature(int n, int l, double r, double width, double b) {
    const double a = 1.0 / (2.0 * width * width);
    const double pref = std::pow(kPi / (width * width), 0.75);
    const GaussRule rule = gauss_legendre(32);
    auto angular = [&](double x) {
        // c is 2 a x r; since x^2 + r^2 - 2 x r t = (x - r)^2 + 2 x r (1 - t), the factor exp(-a
        // (x - r)^2) is applied at the end and the integrand keeps only exp(-c u).
        const double c = 2.0 * a * x * r;
        const auto integrand = [&](double u) { return std::exp(-c * u) * legendre_polynomial(l, 1.0 - u); };
        double lower = 0.0;
        // For c = 100 the panels are [0, 0.0025], [0.0025, 0.005] and so on, 11 of them, the last
        // cut at 2; for c <= 0.125 one panel covers [0, 2].
        double upper = c > 0.125 ? 0.25 / c : 2.0;
        double sum = 0.0;
        while (lower < 2.0) {
            sum += integrate(integrand, lower, std::fmin(upper, 2.0), 1, rule);
            lower = upper;
            upper *= 2.0;
        }
        return sum * std::exp(-a * (x - r) * (x - r));
    };
    // The outer range ends 12 / sqrt(a) + 12 / sqrt(b) past r, where both Gaussian factors are
    // below e^-144 of their peak.
    const double upper = r + 12.0 / std::sqrt(a) + 12.0 / std::sqrt(b);
    return pref * 2.0 / std::sqrt(kPi) *
           integrate([&](double x) { return std::pow(x, n + 2) * std::exp(-b * x * x) * angular(x); }, 0.0, upper, 120,
                     rule);
}

double density_integral(const vq::GtoRadialBasis& basis, int n, double r, double width) {
    // The direct evaluation: the terms of the Gaussian at r and width, combined with the basis
    // tables of function n.
    const vq::GaussianDensityTerms terms = vq::gaussian_density_terms(r, width);
    return vq::gto_density_integral(n, basis.angular_order, terms, basis.exponents[n], basis.gamma_values[n],
                                    basis.gamma_denominator, basis.density_powers[n]);
}

double series_argument(const vq::GtoRadialBasis& basis, int n, double r, double width) {
    // z = (a r)^2 / (a + b_n); width 0.1 gives a = 50, and r = 1.2 gives 3600 / (50 + b_n), just
    // under 72 for small b_n.
    const double a = 1.0 / (2.0 * width * width);
    return (a * r) * (a * r) / (a + basis.exponents[n]);
}

TEST(GtoDensityIntegral, MatchesQuadratureOnBothSidesOfTheSeriesSwitch) {
    struct Case {
        int l;
        int n;
        double r;
        double width;
    };
    // Widths 0.3 to 0.6 keep z small, widths 0.08 to 0.15 push it far past the series switch, and
    // r = 0 is the z = 0 end.
    const std::vector<Case> cases = {
        {0, 0, 0.0, 0.3}, {0, 2, 1.7, 0.5}, {1, 1, 2.3, 0.4},  {3, 4, 3.1, 0.6},  {6, 3, 2.0, 0.5},
        {0, 0, 1.2, 0.1}, {2, 5, 1.5, 0.1}, {5, 1, 3.9, 0.15}, {1, 2, 0.9, 0.08},
    };
    for (const Case& c : cases) {
        vq::GtoRadialBasis basis(6, 5.0, c.l);
        basis.set_density_width(c.width);
        const double expected = density_integral_by_quadrature(c.n, c.l, c.r, c.width, basis.exponents[c.n]);
        // The 1e-300 term lets an expected value of exactly 0 pass.
        EXPECT_NEAR(density_integral(basis, c.n, c.r, c.width), expected, 1e-9 * std::fabs(expected) + 1e-300)
            << "l " << c.l << " n " << c.n << " r " << c.r << " z " << series_argument(basis, c.n, c.r, c.width);
    }
    // The fixture above covers z from 0 to far beyond 30; check the two
    // branches meet at the switch for integer and half-integer A.
    for (const auto& [l, n] : std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {2, 3}, {4, 2}}) {
        vq::GtoRadialBasis basis(6, 5.0, l);
        const double width = 0.2;
        basis.set_density_width(width);
        const double a = 1.0 / (2.0 * width * width);
        // Solves (a r)^2 / (a + b_n) = kHypergeometricSeriesLimit for r; width 0.2 gives a = 12.5,
        // and r is tried 1e-4 below and above that point.
        const double switch_r = std::sqrt(vq::kHypergeometricSeriesLimit * (a + basis.exponents[n])) / a;
        for (const double r : {switch_r * (1.0 - 1e-4), switch_r * (1.0 + 1e-4)}) {
            const double expected = density_integral_by_quadrature(n, l, r, width, basis.exponents[n]);
            EXPECT_NEAR(density_integral(basis, n, r, width), expected, 1e-9 * std::fabs(expected))
                << "l " << l << " n " << n << " z " << series_argument(basis, n, r, width);
        }
    }
}

// The edge basis evaluates the integral from per-(n, l) tables; it must agree
// with the direct evaluation to 1e-12 on both sides of the series switch.
TEST(GtoDensityIntegral, TabledEvaluationAgreesWithTheDirectOne) {
    constexpr int kRadial = 10;
    for (int l = 0; l <= 8; ++l) {
        vq::GtoRadialBasis basis(kRadial, 5.0, l);
        std::vector<double> reciprocals;
        // The per-l reciprocals for terms 1 to kHypergeometricMaxTerms, and below them the per-(n,
        // l) asymptotic factors, are built once for all r.
        for (int k = 1; k <= vq::kHypergeometricMaxTerms; ++k) {
            reciprocals.push_back(vq::hypergeometric_term_reciprocal(l, k));
        }
        for (const double width : {0.1, 0.3, 0.5, 1.0}) {
            basis.set_density_width(width);
            for (int n = 0; n < kRadial; ++n) {
                std::vector<double> factors;
                for (int k = 1; k <= vq::kAsymptoticTerms; ++k) {
                    factors.push_back(vq::asymptotic_term_factor(n, l, k));
                }
                const double gamma_ratio = basis.gamma_values[n] / basis.gamma_denominator;
                for (int step = 0; step <= 100; ++step) {
                    // r runs from 0 to 5 in steps of 0.05, 101 points; over 9 orders, 4 widths and
                    // 10 functions that makes 36360 comparisons, and ASSERT stops at the first
                    // mismatch.
                    const double r = 0.05 * step;
                    const vq::GaussianDensityTerms density = vq::gaussian_density_terms(r, width);
                    const vq::EdgeRadialTerms edge = vq::edge_radial_terms(density);
                    const double beta = density.a + basis.exponents[n];
                    // beta = a + exponents[n] and its logarithm are passed in precomputed, as the
                    // tabled call takes them.
                    const vq::RadialArgument argument = vq::radial_argument(edge, beta, std::log(beta));
                    // The Gaussian term times edge.ar to the power l, skipped for l = 0.
                    const double scaled = density.gaussian * (l == 0 ? 1.0 : std::pow(edge.ar, l));
                    const double tabled =
                        vq::tabled_gto_density_integral(n, l, edge, argument, scaled, gamma_ratio,
                                                        basis.density_powers[n], reciprocals.data(), factors.data());
                    const double direct = density_integral(basis, n, r, width);
                    ASSERT_NEAR(tabled, direct, 1e-12 * std::fabs(direct) + 1e-300)
                        << "l " << l << " n " << n << " r " << r << " width " << width << " z " << argument.z;
                }
            }
        }
    }
}

TEST(GtoDensityIntegral, VanishesAtTheOriginBeyondChannelZero) {
    for (int l = 1; l <= 4; ++l) {
        vq::GtoRadialBasis basis(3, 4.0, l);
        basis.set_density_width(0.3);
        // At r = 0 every channel above 0 must give exactly 0, not a small rounding residue.
        EXPECT_EQ(density_integral(basis, 1, 0.0, 0.3), 0.0);
    }
}

TEST(SmoothCutoff, CosineTaperOfWidthAtMostHalf) {
    // Cutoff 5: 1 below 4.5, 0 from 5 on, 0.5 (1 + cos(pi (r - 4.5) / 0.5)) between; at 4.6 that
    // is 0.5 (1 + cos(0.2 pi)), about 0.905.
    EXPECT_EQ(vq::smooth_cutoff(4.5, 5.0), 1.0);
    EXPECT_EQ(vq::smooth_cutoff(5.0, 5.0), 0.0);
    EXPECT_EQ(vq::smooth_cutoff(7.0, 5.0), 0.0);
    EXPECT_NEAR(vq::smooth_cutoff(4.75, 5.0), 0.5, 1e-15);
    EXPECT_NEAR(vq::smooth_cutoff(4.6, 5.0), 0.5 * (1.0 + std::cos(kPi * 0.1 / 0.5)), 1e-15);
    // A cutoff below the taper width tapers from the origin.
    EXPECT_EQ(vq::smooth_cutoff(0.0, 0.3), 1.0);
    // For cutoff 0.3 the taper spans [0, 0.3], so its middle 0.15 gives 0.5 and 1e-3 is already
    // below 1.
    EXPECT_NEAR(vq::smooth_cutoff(0.15, 0.3), 0.5, 1e-15);
    EXPECT_LT(vq::smooth_cutoff(1e-3, 0.3), 1.0);
}

std::vector<double> harmonics(int max_l, double x, double y, double z) {
    // legendre is scratch of legendre_count(max_l) values; values is indexed l * l + l + m, 16
    // entries for max_l 3.
    std::vector<double> legendre(vq::legendre_count(max_l));
    std::vector<double> values(vq::spherical_harmonics_count(max_l));
    vq::real_spherical_harmonics(max_l, x, y, z, legendre.data(), values.data());
    return values;
}

TEST(RealSphericalHarmonics, LowOrdersMatchClosedForms) {
    std::mt19937 generator(11);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (int trial = 0; trial < 20; ++trial) {
        const double vx = normal(generator), vy = normal(generator), vz = normal(generator);
        // Lengths from 0.1 to 57.1 times the Gaussian draw, since the harmonics depend on
        // direction only.
        const double scale = 0.1 + 3.0 * trial;  // the length must not matter
        const std::vector<double> y = harmonics(3, scale * vx, scale * vy, scale * vz);
        const double length = std::sqrt(vx * vx + vy * vy + vz * vz);
        const double x1 = vx / length, y1 = vy / length, z1 = vz / length;
        // Ordered m = -l to l within each l: index 1 goes with y, 2 with z, 3 with x, then xy, yz,
        // 3z^2 - 1, xz and x^2 - y^2 for l = 2.
        const double expected[] = {
            0.5 / std::sqrt(kPi),
            std::sqrt(3.0 / (4.0 * kPi)) * y1,
            std::sqrt(3.0 / (4.0 * kPi)) * z1,
            std::sqrt(3.0 / (4.0 * kPi)) * x1,
            std::sqrt(15.0 / (4.0 * kPi)) * x1 * y1,
            std::sqrt(15.0 / (4.0 * kPi)) * y1 * z1,
            std::sqrt(5.0 / (16.0 * kPi)) * (3.0 * z1 * z1 - 1.0),
            std::sqrt(15.0 / (4.0 * kPi)) * x1 * z1,
            std::sqrt(15.0 / (16.0 * kPi)) * (x1 * x1 - y1 * y1),
            std::sqrt(35.0 / (32.0 * kPi)) * y1 * (3.0 * x1 * x1 - y1 * y1),
            std::sqrt(105.0 / (4.0 * kPi)) * x1 * y1 * z1,
            std::sqrt(21.0 / (32.0 * kPi)) * y1 * (5.0 * z1 * z1 - 1.0),
            std::sqrt(7.0 / (16.0 * kPi)) * z1 * (5.0 * z1 * z1 - 3.0),
            std::sqrt(21.0 / (32.0 * kPi)) * x1 * (5.0 * z1 * z1 - 1.0),
            std::sqrt(105.0 / (16.0 * kPi)) * z1 * (x1 * x1 - y1 * y1),
            std::sqrt(35.0 / (32.0 * kPi)) * x1 * (x1 * x1 - 3.0 * y1 * y1),
        };
        for (int index = 0; index < 16; ++index) {
            EXPECT_NEAR(y[index], expected[index], 1e-14) << "index " << index;
        }
    }
}

TEST(RealSphericalHarmonics, ZonalValuesAdditionTheoremAndSignsUpToOrder31) {
    const int max_l = kHighestOrder;
    std::mt19937 generator(5);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (int trial = 0; trial < 10; ++trial) {
        const double vx = normal(generator), vy = normal(generator), vz = normal(generator);
        const double z1 = vz / std::sqrt(vx * vx + vy * vy + vz * vz);
        const std::vector<double> y = harmonics(max_l, vx, vy, vz);
        for (int l = 0; l <= max_l; ++l) {
            double sum = 0.0;
            for (int m = -l; m <= l; ++m) {
                sum += y[l * l + l + m] * y[l * l + l + m];
            }
            // Addition theorem: the squares over m sum to (2l + 1) / (4 pi), and the tolerance
            // grows with that size.
            EXPECT_NEAR(sum, (2 * l + 1) / (4.0 * kPi), 1e-12 * (2 * l + 1)) << "l " << l;
            // The m = 0 value is the normalized Legendre polynomial of the cosine of the polar
            // angle.
            EXPECT_NEAR(y[l * l + l], std::sqrt((2 * l + 1) / (4.0 * kPi)) * legendre_polynomial(l, z1), 1e-12)
                << "l " << l;
        }
    }
    // Close to the pole, at a small positive azimuth, P_l^m without the
    // Condon-Shortley phase, cos(m phi) and sin(m phi) are all positive.
    const double theta = 0.01;  // well inside the first zero of every P_l^m, l <= 31
    const double phi = 0.04;
    const std::vector<double> y =
        harmonics(max_l, std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta));
    // The largest angle m phi is 31 * 0.04 = 1.24 < pi / 2, so cos(m phi) and sin(m phi) are both
    // positive and each harmonic must be above 0.
    for (int l = 1; l <= max_l; ++l) {
        for (int m = 1; m <= l; ++m) {
            EXPECT_GT(y[l * l + l + m], 0.0) << l << " " << m;
            EXPECT_GT(y[l * l + l - m], 0.0) << l << " " << -m;
        }
    }
}

TEST(RealSphericalHarmonics, OrthonormalOnTheSphereAtLowAndHighOrders) {
    const int max_l = kHighestOrder;
    const GaussRule rule = gauss_legendre(40);  // exact for products up to degree 79 in cos(theta)
    const int azimuths = 80;                    // exact for trigonometric degree below 80
    std::vector<int> indices;
    // Orders 0 to 3 and 28 to 31 give 16 + 240 = 256 indices; the Gram matrix is filled above its
    // diagonal only, over 40 * 80 = 3200 points.
    for (const int l : {0, 1, 2, 3, 28, 29, 30, 31}) {
        for (int m = -l; m <= l; ++m) {
            indices.push_back(l * l + l + m);
        }
    }
    std::vector<double> gram(indices.size() * indices.size(), 0.0);
    for (std::size_t i = 0; i < rule.nodes.size(); ++i) {
        const double z = rule.nodes[i];
        const double rho = std::sqrt(1.0 - z * z);
        for (int j = 0; j < azimuths; ++j) {
            // Midpoints of 80 equal azimuth intervals; each point weighs its Gauss weight times 2
            // pi / 80.
            const double phi = 2.0 * kPi * (j + 0.5) / azimuths;
            const std::vector<double> y = harmonics(max_l, rho * std::cos(phi), rho * std::sin(phi), z);
            const double weight = rule.weights[i] * 2.0 * kPi / azimuths;
            for (std::size_t p = 0; p < indices.size(); ++p) {
                for (std::size_t q = p; q < indices.size(); ++q) {
                    gram[p * indices.size() + q] += weight * y[indices[p]] * y[indices[q]];
                }
            }
        }
    }
    for (std::size_t p = 0; p < indices.size(); ++p) {
        for (std::size_t q = p; q < indices.size(); ++q) {
            EXPECT_NEAR(gram[p * indices.size() + q], p == q ? 1.0 : 0.0, 1e-11)
                << "index " << indices[p] << " with " << indices[q];
        }
    }
}

TEST(RealSphericalHarmonics, AxisAndZeroVectors) {
    for (const double z : {1.0, -2.0, 0.0}) {
        const std::vector<double> y = harmonics(6, 0.0, 0.0, z);
        const double pole = z < 0.0 ? -1.0 : 1.0;  // the zero vector counts as +z
        for (int l = 0; l <= 6; ++l) {
            for (int m = -l; m <= l; ++m) {
                // On the z axis only m = 0 survives, with P_l(1) = 1 at +z and P_l(-1) = (-1)^l at
                // -z.
                const double expected =
                    m == 0 ? std::sqrt((2 * l + 1) / (4.0 * kPi)) * legendre_polynomial(l, pole) : 0.0;
                EXPECT_NEAR(y[l * l + l + m], expected, 1e-13) << "z " << z << " l " << l << " m " << m;
            }
        }
    }
}

TEST(LocalDescriptorOptions, FeatureCountsAndTheirChecks) {
    vq::LocalDescriptorOptions options;
    options.species = {1, 8};
    EXPECT_EQ(vq::local_descriptor_feature_count(options, vq::kSphericalExpansionKind), 700);
    EXPECT_EQ(vq::local_descriptor_feature_count(options, vq::kRadialSpectrumKind), 28);
    EXPECT_EQ(vq::local_descriptor_feature_count(options, vq::kPowerSpectrumKind), 1470);
    EXPECT_EQ(vq::local_descriptor_feature_count(options, 1), 700);  // unassigned kinds count as the expansion
    options.max_radial = 0;
    options.max_angular = 0;
    // With both orders 0 the expansion has 4 features for the 2 species.
    EXPECT_EQ(options.feature_count(vq::kSphericalExpansionKind), 4);
    EXPECT_EQ(options.feature_count(vq::kPowerSpectrumKind), 6);  // S * P

    // Each bad cutoff or width, including zero, negative, NaN and infinity, must give the one
    // general message.
    const char* invalid = "invalid local descriptor descriptor parameters";
    for (const auto& [cutoff, width] : std::vector<std::pair<double, double>>{
             {0.0, 0.3}, {-1.0, 0.3}, {NAN, 0.3}, {INFINITY, 0.3}, {6.0, 0.0}, {6.0, NAN}}) {
        vq::LocalDescriptorOptions bad;
        bad.species.clear();  // the validation message comes first
        bad.cutoff = cutoff;
        bad.density_width = width;
        VQ_EXPECT_ERROR(std::invalid_argument, vq::local_descriptor_feature_count(bad, 0), invalid);
    }
    vq::LocalDescriptorOptions negative = options;
    negative.max_angular = -1;
    // A negative order gets the general message from the free function but its own message from
    // feature_count.
    VQ_EXPECT_ERROR(std::invalid_argument, vq::local_descriptor_feature_count(negative, 0), invalid);
    VQ_EXPECT_ERROR(std::invalid_argument, negative.feature_count(0), "local descriptor orders must be non-negative");
    vq::LocalDescriptorOptions empty;
    VQ_EXPECT_ERROR(std::invalid_argument, vq::local_descriptor_feature_count(empty, 3), "species must not be empty");
    VQ_EXPECT_ERROR(std::invalid_argument, empty.feature_count(3), "species must not be empty");

    // Counts beyond int64 are refused, not wrapped.
    vq::LocalDescriptorOptions huge;
    huge.species.assign(1000, 1);
    // 1000 species with max_radial 2^31 - 1 must be refused as too large rather than wrap past
    // int64.
    huge.max_radial = 2147483647;
    VQ_EXPECT_ERROR(vq::CudaOutOfMemory, huge.feature_count(vq::kPowerSpectrumKind),
                    "CUDA local descriptor is too large for index types");

    EXPECT_EQ(vq::local_descriptor_kind("SoapRadialSpectrum"), vq::kRadialSpectrumKind);
    EXPECT_EQ(vq::local_descriptor_kind("SoapPowerSpectrum"), vq::kPowerSpectrumKind);
    EXPECT_EQ(vq::local_descriptor_kind("SphericalExpansion"), vq::kSphericalExpansionKind);
    // Names match case-sensitively; an unknown spelling falls back to the expansion kind.
    EXPECT_EQ(vq::local_descriptor_kind("soappowerspectrum"), vq::kSphericalExpansionKind);
}

TEST(ComputeLocalDescriptors, ArgumentChecksInOrder) {
    vq::CudaContext context(0);
    vq::DeviceBatch batch;
    vq::NeighborGraph graph;
    const std::vector<std::int32_t> species = {1};
    const auto call = [&](const std::vector<std::int32_t>& listed, int max_radial, int max_angular, int kind) {
        return vq::compute_local_descriptors(context, batch, graph, listed, 5.0, 0.3, max_radial, max_angular, kind);
    };
    // The calls below break ever fewer rules, so the messages show the checks run in the order
    // angular range, species, max_radial, kind, radial count.
    const char* angular = "CUDA local descriptors support max_angular up to 31";
    VQ_EXPECT_ERROR(std::invalid_argument, call({}, -1, 32, 7), angular);
    VQ_EXPECT_ERROR(std::invalid_argument, call(species, 6, -1, 0), angular);
    VQ_EXPECT_ERROR(std::invalid_argument, call({}, -1, 31, 7), "species must not be empty");
    VQ_EXPECT_ERROR(std::invalid_argument, call(species, -1, 31, 7), "max_radial must be non-negative");
    VQ_EXPECT_ERROR(std::invalid_argument, call(species, 6, 4, 1), "unsupported CUDA local descriptor kind");
    VQ_EXPECT_ERROR(std::invalid_argument, call(species, 2147483647, 4, 0),
                    "local descriptor radial basis is numerically singular");
    // No atoms: nothing to compute, every order accepted.
    EXPECT_TRUE(call(species, 6, 31, vq::kPowerSpectrumKind).empty());
    EXPECT_TRUE(call(species, 6, 31, vq::kRadialSpectrumKind).empty());
}

}  // namespace
