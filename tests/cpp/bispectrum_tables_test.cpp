// The bispectrum coupling tables: Clebsch-Gordan coefficients against closed
// forms and orthogonality, the triple selection, the flattened layout; and
// the SO3 overlap inverse square root.
#include <gtest/gtest.h>

#include <cmath>
#include <tuple>
#include <vector>

#include "cuda/extended/extended_descriptors_rotational.h"

namespace vq = velloquarin::cuda;

namespace {

// Doubled momenta, projections counted from the lowest: m = (j + 2 m_phys) / 2.
double cg(int j1, int j2, int j, double m1_phys, double m2_phys) {
    // Converts a physical projection into the index counted from the lowest, with j doubled. For
    // j1 = 2 (momentum 1), projections -1, 0 and 1 map to indices 0, 1 and 2. lround absorbs the
    // floating-point sum, so 0.5 + 0.5 gives exactly 1.
    return vq::clebsch_gordan(j1, j2, j, static_cast<int>(std::lround(m1_phys + j1 / 2.0)),
                              static_cast<int>(std::lround(m2_phys + j2 / 2.0)));
}

// Lists the (j1, j2, j) of each block in table order, so that a whole selection can be compared in
// one expectation.
std::vector<std::tuple<int, int, int>> triples(const vq::BispectrumTable& table) {
    std::vector<std::tuple<int, int, int>> result;
    for (const vq::BispectrumBlock& block : table.blocks) {
        result.emplace_back(block.j1, block.j2, block.j);
    }
    return result;
}

TEST(ClebschGordan, MatchesClosedFormsForSmallMomenta) {
    const double half = std::sqrt(0.5);
    // 1/2 x 1/2: triplet and singlet.
    EXPECT_NEAR(cg(1, 1, 2, 0.5, 0.5), 1.0, 1e-14);
    EXPECT_NEAR(cg(1, 1, 2, 0.5, -0.5), half, 1e-14);
    EXPECT_NEAR(cg(1, 1, 2, -0.5, 0.5), half, 1e-14);
    EXPECT_NEAR(cg(1, 1, 0, 0.5, -0.5), half, 1e-14);
    EXPECT_NEAR(cg(1, 1, 0, -0.5, 0.5), -half, 1e-14);
    // 1 x 1/2 -> 1/2: <1 1; 1/2 -1/2 | 1/2 1/2> = sqrt(2/3), <1 0; 1/2 1/2 | 1/2 1/2> = -sqrt(1/3).
    EXPECT_NEAR(cg(2, 1, 1, 1.0, -0.5), std::sqrt(2.0 / 3.0), 1e-14);
    EXPECT_NEAR(cg(2, 1, 1, 0.0, 0.5), -std::sqrt(1.0 / 3.0), 1e-14);
    // 1 x 1 -> 0: (-1)^(1-m) / sqrt(3).
    EXPECT_NEAR(cg(2, 2, 0, 1.0, -1.0), 1.0 / std::sqrt(3.0), 1e-14);
    EXPECT_NEAR(cg(2, 2, 0, 0.0, 0.0), -1.0 / std::sqrt(3.0), 1e-14);
    // 1 x 1 -> 1: <1 1; 1 0 | 1 1> = 1/sqrt(2), <1 0; 1 0 | 1 0> = 0.
    EXPECT_NEAR(cg(2, 2, 2, 1.0, 0.0), half, 1e-14);
    EXPECT_NEAR(cg(2, 2, 2, 0.0, 0.0), 0.0, 1e-14);
    // 1 x 1 -> 2: <1 0; 1 0 | 2 0> = sqrt(2/3).
    EXPECT_NEAR(cg(2, 2, 4, 0.0, 0.0), std::sqrt(2.0 / 3.0), 1e-14);
    // Outside the triangle and with unmatched parity.
    EXPECT_EQ(vq::clebsch_gordan(2, 2, 6, 1, 1), 0.0);
    // The doubled momenta 2 + 1 + 2 add up to an odd total, so no coupling exists.
    EXPECT_EQ(vq::clebsch_gordan(2, 1, 2, 1, 0), 0.0);
}

// sum over m1, m2 of <m1 m2 | j m> <m1 m2 | j' m'> = delta_jj' delta_mm'.
TEST(ClebschGordan, IsOrthonormalUpToOrderTen) {
    for (int j1 = 0; j1 <= 10; ++j1) {
        for (int j2 = 0; j2 <= j1; ++j2) {
            // With j2 <= j1, j runs over the triangle |j1 - j2|..j1 + j2 in steps of 2 because the
            // momenta are doubled.
            for (int j = j1 - j2; j <= j1 + j2; j += 2) {
                for (int jp = j1 - j2; jp <= j1 + j2; jp += 2) {
                    for (int mtot = 0; mtot <= j1 + j2; ++mtot) {
                        double sum = 0.0;
                        for (int m1 = 0; m1 <= j1; ++m1) {
                            // m2 is fixed by the total index, and pairs that fall outside 0..j2
                            // are skipped.
                            const int m2 = mtot - m1;
                            if (m2 >= 0 && m2 <= j2) {
                                sum += vq::clebsch_gordan(j1, j2, j, m1, m2) * vq::clebsch_gordan(j1, j2, jp, m1, m2);
                            }
                        }
                        // Total projection index (a + b + j)/2 must lie in 0..j for a non-zero value.
                        const int twice_m = 2 * mtot - j1 - j2;
                        const bool inside = std::abs(twice_m) <= j && std::abs(twice_m) <= jp;
                        // Coefficients up to order ten are summed over many terms, so the
                        // tolerance is looser than for the closed forms.
                        EXPECT_NEAR(sum, (j == jp && inside) ? 1.0 : 0.0, 1e-11)
                            << j1 << " " << j2 << " " << j << " " << jp << " " << mtot;
                    }
                }
            }
        }
    }
}

TEST(BispectrumTable, OrderZeroIsOneTrivialBlock) {
    // At order zero there is one block, and each flat array holds one entry between prefix offsets
    // 0 and 1.
    const vq::BispectrumTable table = vq::build_bispectrum_table(0, 3, false);
    ASSERT_EQ(table.blocks.size(), 1u);
    const vq::FlatBispectrumTable flat = vq::flatten_bispectrum_table(table);
    EXPECT_EQ(flat.z_offsets, (std::vector<std::int64_t>{0, 1}));
    EXPECT_EQ(flat.inner_offsets, (std::vector<std::int64_t>{0, 1}));
    EXPECT_EQ(flat.outer_coefficients, (std::vector<double>{1.0}));
    EXPECT_EQ(flat.cg_coefficients, (std::vector<double>{1.0}));
    EXPECT_EQ(flat.first_indices, (std::vector<std::int64_t>{0}));
    EXPECT_EQ(flat.second_indices, (std::vector<std::int64_t>{0}));
    EXPECT_EQ(flat.projection_offsets, (std::vector<std::int64_t>{0, 1}));
    EXPECT_EQ(flat.projection_u_indices, (std::vector<std::int64_t>{0}));
    EXPECT_EQ(flat.projection_z_indices, (std::vector<std::int64_t>{0}));
    EXPECT_EQ(flat.projection_scales, (std::vector<double>{0.5}));
}

TEST(BispectrumTable, SelectsTriplesInOrder) {
    using T = std::vector<std::tuple<int, int, int>>;
    // Without the third argument, only triples with j1 >= j2 and j >= j1 are kept, in increasing
    // j1, then j2, then j.
    EXPECT_EQ(triples(vq::build_bispectrum_table(2, 0, false)),
              (T{{0, 0, 0}, {1, 0, 1}, {1, 1, 2}, {2, 0, 2}, {2, 2, 2}}));
    // With the third argument and mode 0, every j in the triangle is kept, including j < j1 such
    // as (1, 1, 0) and (2, 2, 0).
    EXPECT_EQ(triples(vq::build_bispectrum_table(2, 0, true)),
              (T{{0, 0, 0}, {1, 0, 1}, {1, 1, 0}, {1, 1, 2}, {2, 0, 2}, {2, 1, 1}, {2, 2, 0}, {2, 2, 2}}));
    const vq::BispectrumTable diagonal = vq::build_bispectrum_table(3, 2, true);
    // Mode 2 keeps only j1 = j2 = j, one block per order.
    EXPECT_EQ(triples(diagonal), (T{{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}}));
    // For (1, 1, 1) and (3, 3, 3) the doubled momenta add up to 3 and 9, both odd, so these blocks
    // have no couplings and keep no Z elements or projections.
    EXPECT_TRUE(diagonal.blocks[1].z_elements.empty() && diagonal.blocks[1].projections.empty());
    EXPECT_TRUE(diagonal.blocks[3].z_elements.empty() && diagonal.blocks[3].projections.empty());
    // (2, 2, 2) adds up to 6, which is even, so it does carry projections.
    EXPECT_FALSE(diagonal.blocks[2].projections.empty());
}

TEST(BispectrumTable, FeatureCountsForEveryOrder) {
    const std::vector<int> upper = {1, 2, 5, 8, 14, 20, 30, 40, 55, 70, 91};
    const std::vector<int> all = {1, 3, 8, 15, 27, 42, 64, 90, 125, 165, 216};
    const std::vector<int> equal = {1, 2, 5, 7, 12, 15, 22, 26, 35, 40, 51};
    for (int order = 0; order <= 10; ++order) {
        // Without the third argument, the mode argument has no effect on the count.
        EXPECT_EQ(vq::build_bispectrum_table(order, 1, false).blocks.size(), upper[order]);  // diagonal ignored
        EXPECT_EQ(vq::build_bispectrum_table(order, 3, true).blocks.size(), upper[order]);
        EXPECT_EQ(vq::build_bispectrum_table(order, 0, true).blocks.size(), all[order]);
        EXPECT_EQ(vq::build_bispectrum_table(order, 1, true).blocks.size(), equal[order]);
        // Mode 2 yields order + 1 blocks, one for each j from 0 to order.
        EXPECT_EQ(vq::build_bispectrum_table(order, 2, true).blocks.size(), order + 1);
    }
}

TEST(BispectrumTable, FlatOffsetsCoverTheirArraysAndIndicesStayInside) {
    const vq::BispectrumTable table = vq::build_bispectrum_table(10, 0, true);
    const vq::FlatBispectrumTable flat = vq::flatten_bispectrum_table(table);
    // The U offset past order 10 bounds every first, second and projection U index below.
    const std::int64_t u_size = vq::u_block_offset(11);
    ASSERT_EQ(u_size, 506);
    // Each offsets array is a prefix sum whose last entry equals the length of the array it
    // indexes.
    EXPECT_EQ(flat.z_offsets.back(), static_cast<std::int64_t>(flat.outer_coefficients.size()));
    EXPECT_EQ(flat.inner_offsets.back(), static_cast<std::int64_t>(flat.cg_coefficients.size()));
    // inner_offsets has one entry for each outer coefficient, plus the closing bound.
    EXPECT_EQ(flat.inner_offsets.size(), flat.outer_coefficients.size() + 1);
    EXPECT_EQ(flat.projection_offsets.size(), table.blocks.size() + 1);
    EXPECT_EQ(flat.projection_offsets.back(), static_cast<std::int64_t>(flat.projection_scales.size()));
    for (std::size_t k = 0; k < flat.first_indices.size(); ++k) {
        ASSERT_TRUE(flat.first_indices[k] >= 0 && flat.first_indices[k] < u_size);
        ASSERT_TRUE(flat.second_indices[k] >= 0 && flat.second_indices[k] < u_size);
    }
    const std::int64_t z_count = static_cast<std::int64_t>(flat.z_offsets.size()) - 1;
    for (std::size_t t = 0; t < flat.projection_z_indices.size(); ++t) {
        ASSERT_TRUE(flat.projection_z_indices[t] >= 0 && flat.projection_z_indices[t] < z_count);
        ASSERT_TRUE(flat.projection_u_indices[t] >= 0 && flat.projection_u_indices[t] < u_size);
    }
}

TEST(So3OverlapInverseSqrt, InvertsTheSquareOfAKnownMatrix) {
    // S = W0^-2 for a symmetric positive definite W0.
    const std::vector<double> root = {2.0, 0.3, 0.1, 0.3, 1.5, -0.2, 0.1, -0.2, 1.0};
    std::vector<double> s(9, 0.0);
    // S is the product of the symmetric matrix with itself.
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            for (int k = 0; k < 3; ++k) {
                s[r * 3 + c] += root[r * 3 + k] * root[k * 3 + c];
            }
        }
    }
    // inverse_sqrt(W0^2) = W0^-1: check W W0 = I.
    const std::vector<double> w = vq::so3_overlap_inverse_sqrt(s, 3);
    // The product of the result with the matrix must equal the identity to 1e-12.
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            double product = 0.0;
            for (int k = 0; k < 3; ++k) {
                product += w[r * 3 + k] * root[k * 3 + c];
            }
            EXPECT_NEAR(product, r == c ? 1.0 : 0.0, 1e-12);
        }
    }
    // [[1, 2], [2, 1]] has eigenvalues 3 and -1, so it is not positive definite and is refused.
    EXPECT_THROW(vq::so3_overlap_inverse_sqrt({1.0, 2.0, 2.0, 1.0}, 2), std::invalid_argument);
}

}  // namespace
