#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "cuda/dpa4/dpa4_neighbor_bound.h"
#include "cuda/graph/neighbor_graph.h"
#include "expect_error.h"
#include "host_batch.h"

namespace velloquarin::cuda {
namespace {

// Each atom's neighbors (j, image) within the cutoff, by every image of the
// given basis that can reach it.
std::vector<std::int64_t> brute_force_rows(const Cell& cell, const std::vector<Vec3>& atoms, double cutoff) {
    double inverse[9];
    EXPECT_TRUE(invert3x3(cell.data(), inverse));
    std::int64_t range[3];
    for (int d = 0; d < 3; ++d) {
        const double reciprocal =
            std::sqrt(inverse[d] * inverse[d] + inverse[3 + d] * inverse[3 + d] + inverse[6 + d] * inverse[6 + d]);
        // The atoms lie within one cell of each other along every row.
        range[d] = static_cast<std::int64_t>(std::floor(cutoff * reciprocal)) + 1;
    }
    std::vector<std::int64_t> rows(atoms.size(), 0);
    for (std::size_t i = 0; i < atoms.size(); ++i) {
        for (std::size_t j = 0; j < atoms.size(); ++j) {
            for (std::int64_t a = -range[0]; a <= range[0]; ++a) {
                for (std::int64_t b = -range[1]; b <= range[1]; ++b) {
                    for (std::int64_t c = -range[2]; c <= range[2]; ++c) {
                        if (i == j && a == 0 && b == 0 && c == 0) {
                            continue;
                        }
                        double r2 = 0.0;
                        for (int k = 0; k < 3; ++k) {
                            const double x =
                                atoms[j][k] + a * cell[k] + b * cell[3 + k] + c * cell[6 + k] - atoms[i][k];
                            r2 += x * x;
                        }
                        rows[i] += r2 <= cutoff * cutoff ? 1 : 0;
                    }
                }
            }
        }
    }
    return rows;
}

// Atoms at random fractional coordinates of the cell.
std::vector<Vec3> atoms_in(const Cell& cell, int count, std::mt19937_64& random) {
    std::uniform_real_distribution<double> fraction(0.0, 1.0);
    std::vector<Vec3> atoms(count);
    for (Vec3& atom : atoms) {
        const double f[3] = {fraction(random), fraction(random), fraction(random)};
        for (int k = 0; k < 3; ++k) {
            atom[k] = f[0] * cell[k] + f[1] * cell[3 + k] + f[2] * cell[6 + k];
        }
    }
    return atoms;
}

Cell random_cell(std::mt19937_64& random) {
    std::uniform_real_distribution<double> length(0.2, 3.0);
    std::uniform_real_distribution<double> shear(-1.0, 1.0);
    Cell cell{};
    for (int i = 0; i < 9; ++i) {
        cell[i] = i % 4 == 0 ? length(random) : 0.3 * shear(random);
    }
    // A skewed basis of the same lattice now and then.
    if (random() % 3 == 0) {
        for (int k = 0; k < 3; ++k) {
            cell[6 + k] += 2.0 * cell[k] - 3.0 * cell[3 + k];
        }
    }
    return cell;
}

// A single atom's row is its lattice's translates within the cutoff, which
// the bound counts exactly; with more atoms it stays at or below every row.
TEST(Dpa4NeighborBound, CountsTheLatticeAndStaysBelowEveryRow) {
    std::mt19937_64 random(4096);
    std::uniform_real_distribution<double> cutoff_of(1.0, 4.0);
    for (int k = 0; k < 60; ++k) {
        const Cell cell = random_cell(random);
        const double cutoff = cutoff_of(random);
        const int count = 1 + k % 4;
        const auto rows = brute_force_rows(cell, atoms_in(cell, count, random), cutoff);
        const std::int64_t bound = fewest_periodic_neighbors(cell.data(), count, cutoff, 1 << 30);
        const std::int64_t fewest = *std::min_element(rows.begin(), rows.end());
        if (count == 1) {
            EXPECT_EQ(bound, fewest) << "case " << k;
        } else {
            EXPECT_LE(bound, fewest) << "case " << k;
        }
    }
}

TEST(Dpa4NeighborBound, StopsCountingPastTheCap) {
    // A line of translates 1e-9 A apart: 8e9 within 4 A, counted no further than the cap.
    const Cell line = {10.0, 0, 0, 0, 10.0, 0, 0, 0, 1e-9};
    EXPECT_EQ(fewest_periodic_neighbors(line.data(), 1, 4.0, 4096), 4097);
    // A sheet and a bulk lattice 1e-3 A apart, by 1e6 lattice points or more.
    const Cell sheet = {1e-3, 0, 0, 0, 1e-3, 0, 0, 0, 10.0};
    EXPECT_EQ(fewest_periodic_neighbors(sheet.data(), 1, 4.0, 4096), 4097);
    EXPECT_EQ(fewest_periodic_neighbors(cubic(1e-3).data(), 1, 4.0, 4096), 4097);
    // 5000 atoms in a 3 A cube: every other atom has a translate within 4 A.
    EXPECT_EQ(fewest_periodic_neighbors(cubic(3.0).data(), 5000, 4.0, 4096), 4097);
    EXPECT_EQ(fewest_periodic_neighbors(cubic(3.0).data(), 100, 4.0, 4096), 6 + 99);
    // A cell thicker than the cutoff and no atoms: nothing is known, or nothing is there.
    EXPECT_EQ(fewest_periodic_neighbors(cubic(5.0).data(), 7, 4.0, 4096), 0);
    EXPECT_EQ(fewest_periodic_neighbors(cubic(1e-3).data(), 0, 4.0, 4096), 0);
}

TEST(Dpa4NeighborBound, RefusesBatchesAndRowsBeyondTheBound) {
    const char* message = "DPA4 batch has an atom with more than 4096 neighbors within rcut";
    HostBatch batch;
    batch.molecule({{0.0, 0.0, 0.0}, {1.0, 0.0, 0.0}});
    batch.periodic({{0.0, 0.0, 0.0}}, {5.0, 0, 0, 0, 5.0, 0, 0, 0, 2e-3});  // 2 x 1999 translates, all along c
    EXPECT_NO_THROW(check_dpa4_lattice_neighbors(batch.view(), 4.0));
    batch.periodic({{0.0, 0.0, 0.0}, {1.5, 1.5, 0.0}}, {3.0, 0, 0, 0, 3.0, 0, 0, 0, 1e-3});
    VQ_EXPECT_ERROR(std::invalid_argument, check_dpa4_lattice_neighbors(batch.view(), 4.0), message);
    EXPECT_NO_THROW(check_dpa4_row_length(4096));
    VQ_EXPECT_ERROR(std::invalid_argument, check_dpa4_row_length(4097), message);
}

}  // namespace
}  // namespace velloquarin::cuda
