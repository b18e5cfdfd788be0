// Orthonormalised Gaussian-type radial basis of one angular channel: the
// per-function constants of the primitives r^n exp(-b_n r^2) and the matrix
// that turns integrals over primitives into integrals over orthonormal
// radial functions. Plain host code; its users upload the tables.
#pragma once

#include <cstdint>
#include <vector>

namespace velloquarin::cuda {

// Gamma(n + 3/2) overflows float64 from n = 171 on, so no basis has more
// radial functions; larger counts are refused before anything is allocated.
constexpr std::int64_t kMaxRadialFunctions = 171;

struct GtoRadialBasis {
    std::int32_t radial_count = 0;
    double cutoff = 0.0;
    std::int32_t angular_order = 0;
    std::vector<double> widths;
    std::vector<double> exponents;
    std::vector<double> gamma_values;
    std::vector<double> prefactors;
    double gamma_denominator = 0.0;
    // Row n = primitive index, column k = orthonormal function index.
    std::vector<std::vector<double>> orthonormalization;
    double density_width = -1.0;
    std::vector<double> density_powers;

    // Throws std::invalid_argument "local descriptor radial basis is
    // numerically singular" when a Gamma value is not positive and finite (and
    // for radial counts beyond kMaxRadialFunctions), or "radial overlap matrix
    // is singular, lower max_radial" when the primitives are linearly dependent.
    GtoRadialBasis(std::int32_t radial_count, double cutoff, std::int32_t angular_order);
    ~GtoRadialBasis();

    // Fills density_powers[n] = (b_n + a)^(-(n + l + 3)/2), a = 1 / (2 width^2).
    void set_density_width(double width);
};

// The per-channel tables of bases l = 0, 1, ..., concatenated channel after
// channel as the kernels read them (N radial functions per channel).
struct GtoChannelTables {
    std::vector<double> constants;           // exponents (l, n) at l * N + n
    std::vector<double> gamma_values;        // (l, n) at l * N + n
    std::vector<double> gamma_denominators;  // l
    std::vector<double> orthonormalization;  // (l, n, k) at (l * N + n) * N + k
};

// Appends the next channel's basis to the tables.
void append_channel_tables(GtoChannelTables& tables, const GtoRadialBasis& basis);

// A^(-1/2) of a symmetric positive definite n x n matrix (row-major) by the
// cyclic-maximum Jacobi method; throws std::invalid_argument "radial overlap
// matrix is singular, lower max_radial" when an eigenvalue is at most 2^-52.
std::vector<double> inverse_sqrt_symmetric(std::int32_t n, const std::vector<double>& matrix);

// Throws the basis's singular message when `radial_count` functions (counted
// in 64 bits) are more than any basis can have; lets callers refuse an absurd
// order before they size anything by it.
void check_radial_count(std::int64_t radial_count);

// A Gaussian density of width w against the bases of channels 0 ... max_l of
// `radial_count` functions over `cutoff`: refuses, with std::invalid_argument
// naming the width, a width whose radial integrals float64 cannot
// hold. A width below kMinDensityWidthRatio of the cutoff loses the values to
// rounding, and one whose factors 1 / (2 w^2), (pi / w^2)^(3/4) or
// (b_n + 1 / (2 w^2))^(-(n + l + 3)/2) overflow or underflow gives none.
// Judges only what its callers' own checks and the bases accept: a width or
// cutoff that is not a positive finite number, a cutoff whose exponents b_n
// overflow or underflow, or an order beyond any basis is left to the checks
// that name it, so callers build the bases first.
void check_density_width(double width, double cutoff, std::int32_t radial_count, std::int32_t max_l, const char* owner);

// The integrals form exp(z - a r^2) from z and a r^2, a = 1 / (2 w^2), which
// cancel to about b_n r^2: at a cutoff of 1e4 widths (a r^2 = 5e7) the
// difference keeps a relative precision of 5e-9, and at 1e8 widths none.
constexpr double kMinDensityWidthRatio = 1e-4;

}  // namespace velloquarin::cuda
