#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "cuda/core/lattice_reduction.h"
#include "cuda/graph/neighbor_graph.h"
#include "host_batch.h"

namespace velloquarin::cuda {
namespace {

using Change = std::array<std::int64_t, 9>;

// U R for a cell R whose entries are multiples of 1/4 below 8: every product
// and sum stays below 2^53 quarters, so the float64 result is exact.
Cell exact_product(const Change& u, const Cell& r) {
    Cell given{};
    for (int k = 0; k < 3; ++k) {
        for (int d = 0; d < 3; ++d) {
            given[3 * k + d] = static_cast<double>(u[3 * k]) * r[d] + static_cast<double>(u[3 * k + 1]) * r[3 + d] +
                               static_cast<double>(u[3 * k + 2]) * r[6 + d];
        }
    }
    return given;
}

double determinant(const double* m) {
    return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) + m[2] * (m[3] * m[7] - m[4] * m[6]);
}

// `rows` are a basis of the lattice of `reference`: rows = M reference with M
// integral and of determinant +-1 (M from the inverse of the small reference).
void expect_basis_of(const double* rows, const Cell& reference) {
    double inverse[9];
    ASSERT_TRUE(invert3x3(reference.data(), inverse));
    double m[9];
    for (int k = 0; k < 3; ++k) {
        for (int l = 0; l < 3; ++l) {
            m[3 * k + l] =
                rows[3 * k] * inverse[l] + rows[3 * k + 1] * inverse[3 + l] + rows[3 * k + 2] * inverse[6 + l];
            EXPECT_NEAR(m[3 * k + l], std::nearbyint(m[3 * k + l]), 1e-9) << "entry " << k << l;
        }
    }
    EXPECT_NEAR(std::fabs(determinant(m)), 1.0, 1e-9);
    EXPECT_NEAR(std::fabs(determinant(rows)), std::fabs(determinant(reference.data())), 1e-9);
}

const Cell kTriclinic = {4.0, 0, 0, 1.25, 3.75, 0, 0.5, 1.0, 3.5};

struct GivenBasis {
    const char* name;
    Change u;
    Cell reduced;
};

// Bases whose reduction takes coefficients so large that change x cell in
// float64 rounds away part of each reduced row (by 0.5 A for the first: a
// lattice of volume 54.7 instead of 52.5).
const GivenBasis kLargeBases[] = {
    {"triclinic, entries up to 5.9e5", {579, -98333, -73180, -92, 13343, -6586, 3463, -588363, -439551}, kTriclinic},
    {"4 A cube with rows of about 8e9 A",
     {7255, -598204, -12924, -25538723, 2105966801, 46263790, 851777, -70238991, -1543015},
     cubic(4.0)},
};

TEST(LatticeReduction, LargeBasesReduceToTheirOwnLattice) {
    for (const GivenBasis& basis : kLargeBases) {
        SCOPED_TRACE(basis.name);
        const Cell given = exact_product(basis.u, basis.reduced);
        LatticeFrame frame;
        ASSERT_TRUE(reduced_lattice_frame(given.data(), frame));
        expect_basis_of(frame.rows, basis.reduced);
        // As short as the reduced cell's rows.
        for (int k = 0; k < 3; ++k) {
            const double* row = frame.rows + 3 * k;
            EXPECT_LE(std::sqrt(row[0] * row[0] + row[1] * row[1] + row[2] * row[2]), 4.0 + 1e-9);
        }
    }
}

TEST(LatticeReduction, ReductionBeyondTheCoefficientBoundIsNotAFrame) {
    // Unit triangular factors with entries near 2000: the inverse, which the
    // reduction would have to reach, has entries near 10^13 > 2^40.
    const Change lower = {1, 0, 0, 1500, 1, 0, -1700, 1900, 1};
    const Change upper = {1, 1800, 1600, 0, 1, -2000, 0, 0, 1};
    Change u{};
    for (int k = 0; k < 3; ++k) {
        for (int l = 0; l < 3; ++l) {
            for (int m = 0; m < 3; ++m) {
                u[3 * k + l] += lower[3 * k + m] * upper[3 * m + l];
            }
        }
    }
    const Cell given = exact_product(u, cubic(4.0));
    std::int64_t change[9];
    EXPECT_FALSE(reduce_basis(given.data(), change));
    LatticeFrame frame;
    EXPECT_FALSE(reduced_lattice_frame(given.data(), frame));
}

TEST(LatticeReduction, SoundCombinationsKeepTheirFloat64Sums) {
    // Entries that are not dyadic, coefficients up to about 10^4: the plain
    // sums round, but far below the row's own size, and are kept bit for bit.
    const Cell cell = {3.1, 0.0, 0.0, 0.9, 2.8, 0.0, 0.4, 0.6, 3.3};
    const std::int64_t change[9] = {-7331, 2417, 845, 10293, -3392, -1187, 1354, -446, -156};
    double rows[9];
    ASSERT_TRUE(combine_rows(cell.data(), change, rows));
    for (int k = 0; k < 3; ++k) {
        for (int d = 0; d < 3; ++d) {
            const double plain = static_cast<double>(change[3 * k]) * cell[d] +
                                 static_cast<double>(change[3 * k + 1]) * cell[3 + d] +
                                 static_cast<double>(change[3 * k + 2]) * cell[6 + d];
            EXPECT_EQ(rows[3 * k + d], plain) << k << d;
        }
    }
    // A sheared cube reduces to the cube itself, exactly.
    const Cell sheared = {4.0, 0, 0, 120.0, 4.0, 0, 120.0, 120.0, 4.0};
    LatticeFrame frame;
    ASSERT_TRUE(reduced_lattice_frame(sheared.data(), frame));
    for (int k = 0; k < 9; ++k) {
        EXPECT_TRUE(frame.rows[k] == 0.0 || std::fabs(frame.rows[k]) == 4.0) << k;
    }
}

TEST(LatticeReduction, RowsThatAreNotFiniteAreRefused) {
    const Cell huge = {1e306, 0, 0, 0, 1e306, 0, 0, 0, 1e306};
    const std::int64_t change[9] = {1000, 1, 0, 0, 1, 0, 0, 0, 1};
    double rows[9];
    EXPECT_FALSE(combine_rows(huge.data(), change, rows));
}

}  // namespace
}  // namespace velloquarin::cuda
