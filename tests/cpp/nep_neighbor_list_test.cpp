#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "cuda/core/batch.h"
#include "cuda/core/context.h"
#include "cuda/core/launch.h"
#include "cuda/graph/neighbor_graph.h"
#include "expect_error.h"
#include "host_batch.h"
#include "standin_controls.h"
#include "standin_device_arrays.h"
#include "standin_test_support.h"

// The list's kernels, launched here on rows made by hand. Under a namespace of
// their own: the backend's library defines the same (non-inline) kernels.
namespace nep_list_kernels {
#include "cuda/graph/nep_neighbor_list_kernels.cuh"
}  // namespace nep_list_kernels

namespace velloquarin::cuda {
namespace {

struct NepPair {
    std::int32_t neighbor;
    Vec3 vector;
};
using Rows = std::vector<std::vector<NepPair>>;

// Rows of the last NEP build in stored order, from either layout.
Rows download_rows(const NeighborGraph& graph, std::int64_t atoms) {
    const auto counts = download(graph.neighbor_counts, atoms);
    std::vector<std::int64_t> starts(atoms);
    if (graph.fixed_stride) {
        for (std::int64_t i = 0; i < atoms; ++i) {
            starts[i] = i * graph.stride;
        }
    } else {
        const auto offsets = download(graph.row_offsets, atoms + 1);
        std::copy(offsets.begin(), offsets.end() - 1, starts.begin());
        EXPECT_EQ(offsets.back(), graph.pair_count);
    }
    const auto slots = static_cast<std::size_t>(graph.pair_count);
    const auto neighbors = download(graph.neighbors, slots);
    const auto vectors = download(graph.vectors, 3 * slots);
    const auto squared = download(graph.squared_distances, slots);
    Rows rows(atoms);
    for (std::int64_t i = 0; i < atoms; ++i) {
        for (std::int64_t e = starts[i]; e < starts[i] + counts[i]; ++e) {
            const Vec3 v{vectors[3 * e], vectors[3 * e + 1], vectors[3 * e + 2]};
            // Single-precision components and their single-precision square.
            for (double c : v) {
                EXPECT_EQ(c, static_cast<double>(static_cast<float>(c))) << "atom " << i;
            }
            const float x = static_cast<float>(v[0]), y = static_cast<float>(v[1]), z = static_cast<float>(v[2]);
            EXPECT_EQ(squared[e], static_cast<double>(x * x + y * y + z * z));
            rows[i].push_back({neighbors[e], v});
        }
    }
    return rows;
}

// The minimum-image pairs of every atom, by brute force over nearby images.
Rows reference_rows(const HostBatch& batch, double cutoff) {
    Rows rows(batch.atoms());
    for_each_image_pair(batch, 2, [&](std::int64_t i, std::int64_t j, const Image&, const Vec3& v, double r2) {
        if (i != j && r2 < cutoff * cutoff) {
            rows[i].push_back({static_cast<std::int32_t>(j), v});
        }
    });
    return rows;
}

void expect_same_pairs(Rows actual, Rows expected) {
    ASSERT_EQ(actual.size(), expected.size());
    const auto order = [](const NepPair& a, const NepPair& b) {
        return std::tie(a.neighbor, a.vector) < std::tie(b.neighbor, b.vector);
    };
    for (std::size_t i = 0; i < actual.size(); ++i) {
        std::sort(actual[i].begin(), actual[i].end(), order);
        std::sort(expected[i].begin(), expected[i].end(), order);
        ASSERT_EQ(actual[i].size(), expected[i].size()) << "atom " << i;
        for (std::size_t k = 0; k < actual[i].size(); ++k) {
            ASSERT_EQ(actual[i][k].neighbor, expected[i][k].neighbor) << "atom " << i;
            for (int d = 0; d < 3; ++d) {
                EXPECT_NEAR(actual[i][k].vector[d], expected[i][k].vector[d], 1e-6);
            }
        }
    }
}

std::vector<Vec3> random_atoms(int count, const Cell& cell, unsigned seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<Vec3> atoms;
    for (int k = 0; k < count; ++k) {
        atoms.push_back(cartesian(cell, {unit(engine), unit(engine), unit(engine)}));
    }
    return atoms;
}

constexpr double kCutoff = 1.5;
const Cell kTriclinic = {3.4, 0.0, 0.0, 0.7, 3.2, 0.0, -0.4, 0.5, 5.1};  // 2, 2 and 3 cells thick

HostBatch crystal_batch() {
    HostBatch batch(8);
    batch.molecule(random_atoms(9, cubic(3.0), 1));
    batch.periodic(random_atoms(40, cubic(4.8), 2), cubic(4.8));  // 3 cells per axis
    batch.periodic(random_atoms(30, kTriclinic, 3), kTriclinic);
    batch.periodic(random_atoms(12, cubic(3.1), 4), cubic(3.1));  // 2 cells per axis
    return batch;
}

class NepNeighborList : public standin::StandinTest {
protected:
    Rows build(const HostBatch& host, NeighborGraph& graph, DeviceBatch& device) {
        upload_structure_batch(device, context, host.view());
        build_nep_neighbor_list(graph, context, device, host.view(), kCutoff);
        return download_rows(graph, host.atoms());
    }
    CudaContext context{0};
};

TEST_F(NepNeighborList, SlotLayoutMatchesBruteForce) {
    const HostBatch batch = crystal_batch();
    NeighborGraph graph;
    DeviceBatch device;
    const Rows rows = build(batch, graph, device);
    EXPECT_TRUE(graph.fixed_stride);
    EXPECT_GT(graph.stride, 0);
    EXPECT_EQ(graph.pair_count, batch.atoms() * graph.stride);
    expect_same_pairs(rows, reference_rows(batch, kCutoff));
    // The molecule is one cell: plain Cartesian vectors to every other atom in reach.
    EXPECT_TRUE(std::any_of(rows.begin(), rows.begin() + 9, [](const auto& row) { return !row.empty(); }));
}

TEST_F(NepNeighborList, CsrLayoutKeepsTheRowsAndTheirOrder) {
    const HostBatch small = crystal_batch();
    NeighborGraph graph;
    DeviceBatch device;
    const Rows slot_rows = build(small, graph, device);
    ASSERT_TRUE(graph.fixed_stride);

    // One molecule of 4100 atoms is a single cell of 4100: n x D passes 2^24 slots.
    HostBatch large = crystal_batch();
    std::vector<Vec3> grid;
    for (int k = 0; k < 4100; ++k) {
        grid.push_back({1.0 * (k % 16), 1.0 * ((k / 16) % 16), 1.0 * (k / 256)});
    }
    large.molecule(grid);
    const Rows csr_rows = build(large, graph, device);
    EXPECT_FALSE(graph.fixed_stride);
    EXPECT_EQ(graph.stride, 0);
    for (std::size_t i = 0; i < slot_rows.size(); ++i) {
        ASSERT_EQ(csr_rows[i].size(), slot_rows[i].size());
        for (std::size_t k = 0; k < slot_rows[i].size(); ++k) {
            EXPECT_EQ(csr_rows[i][k].neighbor, slot_rows[i][k].neighbor);
            EXPECT_EQ(csr_rows[i][k].vector, slot_rows[i][k].vector);
        }
    }
    expect_same_pairs(csr_rows, reference_rows(large, kCutoff));
    // A second, smaller build reuses the buffers and returns to the slot layout.
    expect_same_pairs(build(small, graph, device), reference_rows(small, kCutoff));
    EXPECT_TRUE(graph.fixed_stride);
}

TEST_F(NepNeighborList, RepeatedBuildUploadsItsTablesInOneCopy) {
    const HostBatch batch = crystal_batch();
    NeighborGraph graph;
    DeviceBatch device;
    build(batch, graph, device);
    standin::reset_counters();
    standin::set_counting(true);
    build_nep_neighbor_list(graph, context, device, batch.view(), kCutoff);
    standin::set_counting(false);
    const standin::DeviceCounters counted = standin::counters();
    EXPECT_EQ(counted.host_to_device_copies, 1u);
    EXPECT_EQ(counted.allocations, 0u);
    EXPECT_EQ(counted.host_waits, 1u);  // the fullest cell, for the slot layout
    ASSERT_TRUE(graph.fixed_stride);
    expect_same_pairs(download_rows(graph, batch.atoms()), reference_rows(batch, kCutoff));
}

TEST_F(NepNeighborList, PairAtExactlyTheCutoffIsDropped) {
    HostBatch batch;
    batch.molecule({{0, 0, 0}, {kCutoff, 0, 0}, {0, 0, 1.0}});
    NeighborGraph graph;
    DeviceBatch device;
    const Rows rows = build(batch, graph, device);
    ASSERT_EQ(rows[0].size(), 1u);
    EXPECT_EQ(rows[0][0].neighbor, 2);
    EXPECT_EQ(rows[1].size(), 0u);
}

TEST_F(NepNeighborList, ArgumentErrors) {
    HostBatch batch;
    batch.molecule({{0, 0, 0}, {1, 0, 0}});
    NeighborGraph graph;
    DeviceBatch device;
    upload_structure_batch(device, context, batch.view());
    StructureBatch view = batch.view();
    view.n_atoms = 3;
    VQ_EXPECT_ERROR(std::invalid_argument, build_nep_neighbor_list(graph, context, device, view, 1.0),
                    "CUDA NEP host and device batches have different shapes");
    view = batch.view();
    view.cells = nullptr;
    VQ_EXPECT_ERROR(std::invalid_argument, build_nep_neighbor_list(graph, context, device, view, 1.0),
                    "CUDA NEP expanded batch is missing metadata");
    for (double cutoff : {0.0, -1.0, std::nan("")}) {
        VQ_EXPECT_ERROR(std::invalid_argument, build_nep_neighbor_list(graph, context, device, batch.view(), cutoff),
                        "CUDA NEP cell-list cutoff must be positive");
    }
    HostBatch mixed;
    mixed.add({{0, 0, 0}}, cubic(5.0), {1, 0, 1});
    upload_structure_batch(device, context, mixed.view());
    VQ_EXPECT_ERROR(std::invalid_argument, build_nep_neighbor_list(graph, context, device, mixed.view(), 1.0),
                    "CUDA NEP supports all-zero or all-one pbc per structure");
    HostBatch flat;
    flat.periodic({{0, 0, 0}}, {1, 0, 0, 0, 1, 0, 0, 0, 0});
    upload_structure_batch(device, context, flat.view());
    VQ_EXPECT_ERROR(std::invalid_argument, build_nep_neighbor_list(graph, context, device, flat.view(), 1.0),
                    "cannot build a CUDA NEP cell list for a singular cell");
}

// Four atoms of one molecule, one cell, all within the cutoff: every atom
// finds three pairs, but each row is given two slots. The fill keeps to them,
// in the CSR rows and in the slot layout alike: the rows hold the first two
// pairs in candidate order, and the slots after the last row keep their poison.
TEST_F(NepNeighborList, FillStopsAtTheEndOfEachRow) {
    namespace kernels = nep_list_kernels::velloquarin::cuda;
    constexpr std::int64_t kAtoms = 4;
    constexpr std::int64_t kSlots = 2;
    constexpr std::int64_t kPoisoned = 3;  // slots behind the last row
    constexpr double kPoison = -7.0;
    const std::vector<double> x = {0.0, 0.5, 0.0, 0.0};
    const std::vector<double> y = {0.0, 0.0, 0.6, 0.0};
    const std::vector<double> z = {0.0, 0.0, 0.0, 0.7};
    std::vector<double> planes = x;
    planes.insert(planes.end(), y.begin(), y.end());
    planes.insert(planes.end(), z.begin(), z.end());
    const std::vector<double> identity = {1, 0, 0, 0, 1, 0, 0, 0, 1};

    DeviceArrayKeeper arrays;
    kernels::NepCellSearch search{};
    search.positions_soa = arrays.upload(planes);
    search.soa_stride = kAtoms;
    search.structure_of_atom = arrays.upload(std::vector<std::int32_t>(kAtoms, 0));
    search.pbc = arrays.upload(std::vector<std::int32_t>{0, 0, 0});
    search.matrices = arrays.upload(identity);
    search.inverse_matrices = arrays.upload(identity);
    search.grid = arrays.upload(std::vector<std::int32_t>{1, 1, 1, 1});
    search.cell_offsets = arrays.upload(std::vector<std::int32_t>{0, 1});
    search.atom_cells = arrays.upload(std::vector<std::int32_t>(kAtoms, 0));
    search.cell_starts = arrays.upload(std::vector<std::int32_t>{0, kAtoms});
    search.sorted_atoms = arrays.upload(std::vector<std::int32_t>{0, 1, 2, 3});
    search.cutoff_squared = 1.0;
    const std::int64_t* csr_rows = arrays.upload(std::vector<std::int64_t>{0, 2, 4, 6, 8});

    // The first two other atoms in candidate order.
    const std::vector<std::vector<std::int32_t>> expected = {{1, 2}, {0, 2}, {0, 1}, {0, 1}};
    for (const bool csr : {true, false}) {
        SCOPED_TRACE(csr ? "CSR rows" : "slot layout");
        const std::uint64_t slots = kAtoms * kSlots + kPoisoned;
        const std::vector<double> poison(3 * slots, kPoison);
        DeviceAllocation<std::int32_t> neighbors = upload(std::vector<std::int32_t>(slots, -7));
        DeviceAllocation<double> vectors = upload(poison);
        DeviceAllocation<double> squared = upload(std::vector<double>(slots, kPoison));
        DeviceAllocation<std::int32_t> counts = device_array<std::int32_t>(kAtoms);
        launch_checked("fill", kernels::build_nep_neighbors_kernel<true>, dim3(1), dim3(kernels::kNepListThreads),
                       context.stream, kAtoms, search, csr ? csr_rows : nullptr, csr ? std::int64_t{0} : kSlots,
                       counts.get(), neighbors.get(), vectors.get(), squared.get());
        context.synchronize();

        EXPECT_EQ(download(counts, kAtoms), std::vector<std::int32_t>(kAtoms, kSlots));
        const auto stored = download(neighbors, slots);
        const auto stored_vectors = download(vectors, 3 * slots);
        const auto stored_squares = download(squared, slots);
        for (std::int64_t i = 0; i < kAtoms; ++i) {
            for (std::int64_t k = 0; k < kSlots; ++k) {
                const std::int64_t slot = i * kSlots + k;
                const std::int32_t j = expected[i][k];
                ASSERT_EQ(stored[slot], j) << "atom " << i;
                const double d[3] = {x[j] - x[i], y[j] - y[i], z[j] - z[i]};
                for (int c = 0; c < 3; ++c) {
                    EXPECT_EQ(stored_vectors[3 * slot + c], static_cast<double>(static_cast<float>(d[c])));
                }
                EXPECT_NEAR(stored_squares[slot], d[0] * d[0] + d[1] * d[1] + d[2] * d[2], 1e-6);
            }
        }
        for (std::uint64_t slot = kAtoms * kSlots; slot < slots; ++slot) {
            EXPECT_EQ(stored[slot], -7) << "slot " << slot;
            EXPECT_EQ(stored_squares[slot], kPoison) << "slot " << slot;
            for (int c = 0; c < 3; ++c) {
                EXPECT_EQ(stored_vectors[3 * slot + c], kPoison) << "slot " << slot;
            }
        }
    }
}

TEST(NepCellCounts, ThickCellsAndFewAtoms) {
    double matrix[9];
    double inverse[9];
    // Ten cutoffs thick: 10 per axis, shrunk (largest first, a before b before c) to at most 5 cells.
    EXPECT_EQ(nep_cell_counts(cubic(10.0).data(), 1.0, 5, matrix, inverse), (std::array<std::int32_t, 3>{1, 2, 2}));
    EXPECT_EQ(nep_cell_counts(cubic(10.0).data(), 1.0, 1000, matrix, inverse),
              (std::array<std::int32_t, 3>{10, 10, 10}));
    // Below two cutoffs an axis has one cell.
    const Cell slab = {1.9, 0, 0, 0, 2.5, 0, 0, 0, 6.0};
    EXPECT_EQ(nep_cell_counts(slab.data(), 1.0, 100, matrix, inverse), (std::array<std::int32_t, 3>{1, 2, 6}));
    EXPECT_EQ(matrix[1], slab[3]);  // lattice vectors as columns
    VQ_EXPECT_ERROR(std::invalid_argument, nep_cell_counts(cubic(10.0).data(), 1e-12, 5, matrix, inverse),
                    "CUDA NEP cell-list dimensions are too large");
}

// The grid as it was first defined: one cell per cutoff along each axis
// (one below two), then the largest count lowered by one, the first of equal
// ones, until the product is at most max(atoms, 1).
std::array<std::int32_t, 3> walked_cell_counts(const double* inverse, double cutoff, std::int64_t atoms) {
    std::array<std::int64_t, 3> counts{};
    for (int d = 0; d < 3; ++d) {
        const double* row = inverse + 3 * d;
        const double f = 1.0 / (std::sqrt(row[0] * row[0] + row[1] * row[1] + row[2] * row[2]) * cutoff);
        const auto cells = static_cast<std::int64_t>(std::floor(f));
        counts[d] = cells < 2 ? 1 : cells;
    }
    const std::int64_t limit = std::max<std::int64_t>(atoms, 1);
    while (counts[0] * counts[1] > limit || counts[0] * counts[1] * counts[2] > limit) {
        int largest = 0;
        for (int d = 1; d < 3; ++d) {
            largest = counts[d] > counts[largest] ? d : largest;
        }
        counts[largest] -= 1;
    }
    return {static_cast<std::int32_t>(counts[0]), static_cast<std::int32_t>(counts[1]),
            static_cast<std::int32_t>(counts[2])};
}

Cell box(double a, double b, double c) { return {a, 0, 0, 0, b, 0, 0, 0, c}; }

// Boxes whose walk is short enough to run here: edges at and next to integer
// multiples of the cutoff, flat, long and skewed cells, large edges with
// cutoffs to match, and seeded random triclinic cells with any atom count.
TEST(NepCellCounts, TheCountsOfTheOneByOneWalk) {
    struct Case {
        Cell cell;
        double cutoff;
        std::int64_t atoms;
    };
    const double below = std::nextafter(15.0, 0.0);
    const double above = std::nextafter(15.0, 20.0);
    std::vector<Case> cases = {
        {cubic(15.0), 5.0, 27},
        {cubic(below), 5.0, 27},
        {cubic(above), 5.0, 27},
        {cubic(15.0), 5.0, 26},
        {box(10.0, below, 20.0), 5.0, 24},
        {box(above, 9.999999999, 10.0), 5.0, 8},
        {box(2e3, 2e3, 4.0), 2.0, 7},
        {box(4.0, 2e3, 2e3), 2.0, 7},
        {box(2e3, 4.0, 2e3), 2.0, 7},
        {box(3e4, 2e4, 1e4), 5.0, 1000},
        {box(1e8, 1e8, 1e8), 1e4, 3},
        {box(1e9, 1e9, 1e9), 1e5, 1000},
        {box(6e9, 1e9, 1e8), 6e5, 50000},
        {box(6e9, 6e9, 6e9), 1e6, 999},
        {{12.0, 0, 0, 11.5, 3.0, 0, 0, 0, 9.0}, 1.0, 40},
        {cubic(100.0), 1.0, 0},
        {cubic(100.0), 1.0, 1},
        {cubic(100.0), 1.0, 1000000},
    };
    std::mt19937_64 random(33);
    // Off-diagonal quarters below 4 A, diagonals of 10 to 100 A: never singular.
    std::uniform_int_distribution<int> entry(-15, 15);
    std::uniform_int_distribution<int> diagonal(40, 400);
    std::uniform_int_distribution<std::int64_t> atoms(0, 5000);
    for (int k = 0; k < 400; ++k) {
        Cell cell{};
        for (int i = 0; i < 9; ++i) {
            cell[i] = (i % 4 == 0 ? diagonal(random) : entry(random)) / 4.0;  // exact quarters
        }
        cases.push_back({cell, 0.5 + (k % 7) * 0.25, atoms(random)});
    }
    for (const Case& c : cases) {
        double matrix[9];
        double inverse[9];
        const auto counts = nep_cell_counts(c.cell.data(), c.cutoff, c.atoms, matrix, inverse);
        EXPECT_EQ(counts, walked_cell_counts(inverse, c.cutoff, c.atoms))
            << c.cell[0] << " " << c.cell[4] << " " << c.cell[8] << " cutoff " << c.cutoff << " atoms " << c.atoms;
    }
}

// The walk's end where the walk itself would take seconds to minutes, worked
// out from its definition: with the largest count lowered to m everywhere the
// product first fits, and the counts at m + 1 then lowered in axis order.
TEST(NepCellCounts, LargeBoxesAtOnce) {
    struct Case {
        Cell cell;
        std::int64_t atoms;
        std::array<std::int32_t, 3> counts;
    };
    const Case cases[] = {
        // 2e7 per axis: 2 x 2 x 2 is too many for 3 atoms, so a then b drop to 1.
        {cubic(1e8), 3, {1, 1, 2}},
        // 2e8 per axis: 10^3 fits 1000, 11 x 10 x 10 is the last grid too large.
        {cubic(1e9), 1000, {10, 10, 10}},
        // 1.2e9 per axis: 1290^3 <= 2^31 - 1 < 1290 x 1290 x 1291.
        {cubic(6e9), 2147483647, {1290, 1290, 1290}},
        // 1.2e9 x 2e8 x 2: 2 x 707^2 <= 1e6 < 2 x 707 x 708.
        {box(6e9, 1e9, 10.0), 1000000, {707, 707, 2}},
        // 2 x 1.2e9 x 2e7: 2 x 2 x 2 is too many for 5 atoms, and a drops to 1 first.
        {box(10.0, 6e9, 1e8), 5, {1, 2, 2}},
    };
    const auto start = std::chrono::steady_clock::now();
    for (const Case& c : cases) {
        double matrix[9];
        double inverse[9];
        EXPECT_EQ(nep_cell_counts(c.cell.data(), 5.0, c.atoms, matrix, inverse), c.counts) << c.cell[0];
    }
    // The walk took 21 s on the 6e9 A cube alone.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.5);
}

}  // namespace
}  // namespace velloquarin::cuda
