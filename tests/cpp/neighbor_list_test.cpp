#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "cuda/core/batch.h"
#include "cuda/core/context.h"
#include "cuda/graph/neighbor_graph.h"
#include "cuda/graph/neighbor_list.h"
#include "expect_error.h"
#include "standin_controls.h"

namespace velloquarin::cuda {
namespace {

namespace standin = velloquarin::standin;

using Vec3 = std::array<double, 3>;

struct TestStructure {
    std::vector<Vec3> positions;
    std::array<double, 9> cell{0, 0, 0, 0, 0, 0, 0, 0, 0};
    bool periodic = false;
};

TestStructure cube(double edge, std::vector<Vec3> positions) {
    return {std::move(positions), {edge, 0, 0, 0, edge, 0, 0, 0, edge}, true};
}

struct TestBatch {
    std::vector<TestStructure> structures;
    std::vector<std::int32_t> numbers;
    std::vector<double> positions;
    std::vector<double> cells;
    std::vector<std::int32_t> pbc;
    std::vector<std::int64_t> offsets{0};

    explicit TestBatch(std::vector<TestStructure> list) : structures(std::move(list)) {
        for (const TestStructure& s : structures) {
            for (const Vec3& p : s.positions) {
                numbers.push_back(6);
                positions.insert(positions.end(), p.begin(), p.end());
            }
            cells.insert(cells.end(), s.cell.begin(), s.cell.end());
            const std::int32_t flag = s.periodic ? 1 : 0;
            pbc.insert(pbc.end(), {flag, flag, flag});
            offsets.push_back(static_cast<std::int64_t>(numbers.size()));
        }
    }

    StructureBatch view() const {
        StructureBatch batch;
        batch.numbers = numbers.data();
        batch.positions = positions.data();
        batch.cells = cells.data();
        batch.pbc = pbc.data();
        batch.offsets = offsets.data();
        batch.n_structures = static_cast<std::int64_t>(structures.size());
        batch.n_atoms = static_cast<std::int64_t>(numbers.size());
        return batch;
    }
};

// One pair record: centre, neighbor, image, vector, distance.
struct Record {
    std::int64_t i = 0;
    std::int64_t j = 0;
    std::array<int, 3> image{0, 0, 0};
    Vec3 vector{0, 0, 0};
    double distance = 0;

    auto key() const { return std::make_tuple(i, j, image); }
};

std::vector<Record> records_of(const NeighborListResult& result) {
    EXPECT_EQ(result.pair_records.size(), static_cast<std::size_t>(5 * result.pair_count));
    EXPECT_EQ(result.values.size(), static_cast<std::size_t>(4 * result.pair_count));
    std::vector<Record> records(static_cast<std::size_t>(result.pair_count));
    for (std::size_t k = 0; k < records.size(); ++k) {
        const double* ids = &result.pair_records[5 * k];
        const double* geometry = &result.values[4 * k];
        records[k].i = static_cast<std::int64_t>(ids[0]);
        records[k].j = static_cast<std::int64_t>(ids[1]);
        for (int d = 0; d < 3; ++d) {
            records[k].image[d] = static_cast<int>(ids[2 + d]);
            records[k].vector[d] = geometry[d];
        }
        records[k].distance = geometry[3];
    }
    return records;
}

// Brute force over every atom of the structure and every image within
// `image_range`: the list as its definition reads.
std::vector<Record> reference_records(const TestBatch& batch, double cutoff, bool full, bool self_pairs,
                                      int image_range) {
    std::vector<Record> out;
    for (std::size_t s = 0; s < batch.structures.size(); ++s) {
        const TestStructure& structure = batch.structures[s];
        const int r = structure.periodic ? image_range : 0;
        const std::int64_t first = batch.offsets[s];
        const auto n = static_cast<std::int64_t>(structure.positions.size());
        for (std::int64_t i = 0; i < n; ++i) {
            for (std::int64_t j = 0; j < n; ++j) {
                for (int a = -r; a <= r; ++a) {
                    for (int b = -r; b <= r; ++b) {
                        for (int c = -r; c <= r; ++c) {
                            const bool own_zero_image = i == j && a == 0 && b == 0 && c == 0;
                            bool keep;
                            if (full) {
                                keep = self_pairs || !own_zero_image;
                            } else if (i != j) {
                                keep = i < j;
                            } else {
                                keep = own_zero_image ? self_pairs
                                                      : std::make_tuple(a, b, c) > std::make_tuple(0, 0, 0);
                            }
                            if (!keep) continue;
                            Record record;
                            double r2 = 0;
                            for (int d = 0; d < 3; ++d) {
                                const double shift =
                                    a * structure.cell[d] + b * structure.cell[3 + d] + c * structure.cell[6 + d];
                                record.vector[d] = structure.positions[j][d] + shift - structure.positions[i][d];
                                r2 += record.vector[d] * record.vector[d];
                            }
                            if (r2 > cutoff * cutoff) continue;
                            record.i = first + i;
                            record.j = first + j;
                            record.image = {a, b, c};
                            record.distance = std::sqrt(r2);
                            out.push_back(record);
                        }
                    }
                }
            }
        }
    }
    return out;
}

std::vector<Record> sorted(std::vector<Record> records) {
    std::sort(records.begin(), records.end(), [](const Record& x, const Record& y) { return x.key() < y.key(); });
    return records;
}

// Same pairs, same geometry; records grouped by centre in batch order.
void expect_same_records(const std::vector<Record>& actual, const std::vector<Record>& expected) {
    for (std::size_t k = 1; k < actual.size(); ++k) {
        EXPECT_LE(actual[k - 1].i, actual[k].i) << "records not in centre order at " << k;
    }
    const std::vector<Record> a = sorted(actual);
    const std::vector<Record> e = sorted(expected);
    ASSERT_EQ(a.size(), e.size());
    for (std::size_t k = 0; k < a.size(); ++k) {
        SCOPED_TRACE(k);
        ASSERT_EQ(a[k].key(), e[k].key());
        for (int d = 0; d < 3; ++d) {
            EXPECT_NEAR(a[k].vector[d], e[k].vector[d], 1e-12);
        }
        EXPECT_NEAR(a[k].distance, e[k].distance, 1e-12);
    }
}

NeighborListOptions options(double cutoff, bool full, bool self_pairs) {
    NeighborListOptions o;
    o.cutoff = cutoff;
    o.full_neighbor_list = full;
    o.self_pairs = self_pairs;
    return o;
}

class NeighborListTest : public ::testing::Test {
protected:
    void SetUp() override { standin::reset_controls(); }
    void TearDown() override { standin::reset_controls(); }

    NeighborListResult run(const TestBatch& batch, const NeighborListOptions& o) {
        upload_structure_batch(device_batch, context, batch.view());
        return compute_neighbor_list(graph, context, device_batch, batch.view(), o);
    }

    CudaContext context{0};
    DeviceBatch device_batch;
    NeighborGraph graph;
};

const TestBatch kDimer({{{{0.25, 0.5, 0.75}, {1.25, 0.5, 0.75}}}});

TEST_F(NeighborListTest, DimerFullAndHalf) {
    const NeighborListResult full = run(kDimer, NeighborListOptions{});
    ASSERT_EQ(full.pair_count, 2);
    EXPECT_EQ(full.pair_records, (std::vector<double>{0, 1, 0, 0, 0, 1, 0, 0, 0, 0}));
    EXPECT_EQ(full.values, (std::vector<double>{1, 0, 0, 1, -1, 0, 0, 1}));
    EXPECT_EQ(full.row_offsets, (std::vector<std::int64_t>{0, 2}));

    const NeighborListResult half = run(kDimer, options(6.0, false, false));
    ASSERT_EQ(half.pair_count, 1);
    EXPECT_EQ(half.pair_records, (std::vector<double>{0, 1, 0, 0, 0}));
    EXPECT_EQ(half.values, (std::vector<double>{1, 0, 0, 1}));
    EXPECT_EQ(half.row_offsets, (std::vector<std::int64_t>{0, 1}));
}

TEST_F(NeighborListTest, SelfPairsAddOneZeroRecordPerAtom) {
    for (bool full : {true, false}) {
        SCOPED_TRACE(full);
        const std::vector<Record> records = records_of(run(kDimer, options(6.0, full, true)));
        ASSERT_EQ(records.size(), full ? 4u : 3u);
        int self_records = 0;
        for (const Record& r : records) {
            if (r.i != r.j) continue;
            ++self_records;
            EXPECT_EQ(r.image, (std::array<int, 3>{0, 0, 0}));
            EXPECT_EQ(r.vector, (Vec3{0, 0, 0}));
            EXPECT_EQ(r.distance, 0.0);
        }
        EXPECT_EQ(self_records, 2);
        expect_same_records(records, reference_records(kDimer, 6.0, full, true, 0));
    }
}

TEST_F(NeighborListTest, OneAtomSeesItsPeriodicImages) {
    const TestBatch batch({cube(2.0, {{0.5, 0.5, 0.5}})});
    const std::vector<Record> full = records_of(run(batch, options(2.5, true, false)));
    ASSERT_EQ(full.size(), 6u);
    for (const Record& r : full) {
        EXPECT_EQ(r.i, 0);
        EXPECT_EQ(r.j, 0);
        EXPECT_EQ(std::abs(r.image[0]) + std::abs(r.image[1]) + std::abs(r.image[2]), 1);
        for (int d = 0; d < 3; ++d) EXPECT_EQ(r.vector[d], 2.0 * r.image[d]);
        EXPECT_EQ(r.distance, 2.0);
    }
    expect_same_records(full, reference_records(batch, 2.5, true, false, 2));

    const std::vector<Record> half = sorted(records_of(run(batch, options(2.5, false, false))));
    ASSERT_EQ(half.size(), 3u);
    EXPECT_EQ(half[0].image, (std::array<int, 3>{0, 0, 1}));
    EXPECT_EQ(half[1].image, (std::array<int, 3>{0, 1, 0}));
    EXPECT_EQ(half[2].image, (std::array<int, 3>{1, 0, 0}));

    EXPECT_EQ(run(batch, options(2.5, true, true)).pair_count, 7);
    EXPECT_EQ(run(batch, options(2.5, false, true)).pair_count, 4);
}

TEST_F(NeighborListTest, TwoStructuresUseGlobalIndicesAndRowOffsets) {
    const TestBatch batch({{{{0, 0, 0}, {1.1, 0, 0}}},
                           {},
                           {{{5, 5, 5}, {5.9, 5, 5}, {5, 6.2, 5.3}}}});
    for (bool full : {true, false}) {
        SCOPED_TRACE(full);
        const NeighborListResult result = run(batch, options(2.0, full, false));
        const std::vector<Record> records = records_of(result);
        expect_same_records(records, reference_records(batch, 2.0, full, false, 0));
        const std::int64_t first = full ? 2 : 1;
        EXPECT_EQ(result.row_offsets, (std::vector<std::int64_t>{0, first, first, result.pair_count}));
        for (std::size_t k = 0; k < records.size(); ++k) {
            const bool second = static_cast<std::int64_t>(k) >= first;
            EXPECT_EQ(records[k].i >= 2, second);
            EXPECT_EQ(records[k].j >= 2, second);
        }
    }
}

TEST_F(NeighborListTest, PairAtTheCutoffIsListed) {
    const TestBatch batch({{{{0, 0, 0}, {1.5, 0, 0}}}});
    const NeighborListResult at = run(batch, options(1.5, true, false));
    EXPECT_EQ(at.pair_count, 2);
    EXPECT_EQ(at.values, (std::vector<double>{1.5, 0, 0, 1.5, -1.5, 0, 0, 1.5}));

    const NeighborListResult below = run(batch, options(std::nextafter(1.5, 0.0), true, false));
    EXPECT_EQ(below.pair_count, 0);
    EXPECT_TRUE(below.values.empty());
    EXPECT_TRUE(below.pair_records.empty());
    EXPECT_EQ(below.row_offsets, (std::vector<std::int64_t>{0, 0}));
}

TEST_F(NeighborListTest, MatchesBruteForceOnTriclinicAndFreeStructures) {
    std::mt19937_64 random(20240611);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    TestStructure crystal;
    crystal.cell = {4.0, 0.0, 0.0, 1.0, 3.5, 0.0, 0.5, 0.7, 3.8};
    crystal.periodic = true;
    for (int k = 0; k < 12; ++k) {
        const double f[3] = {unit(random), unit(random), unit(random)};
        Vec3 p{0, 0, 0};
        for (int d = 0; d < 3; ++d) p[d] = f[0] * crystal.cell[d] + f[1] * crystal.cell[3 + d] + f[2] * crystal.cell[6 + d];
        crystal.positions.push_back(p);
    }
    TestStructure cluster;
    for (int k = 0; k < 9; ++k) cluster.positions.push_back({4 * unit(random), 4 * unit(random), 4 * unit(random)});
    const TestBatch batch({crystal, cluster});

    // Longer than the shortest lattice vector (3.64), so atoms also pair
    // with their own periodic copies.
    const double cutoff = 4.5;
    for (bool full : {true, false}) {
        for (bool self_pairs : {true, false}) {
            SCOPED_TRACE(::testing::Message() << "full " << full << " self " << self_pairs);
            const NeighborListResult result = run(batch, options(cutoff, full, self_pairs));
            // Plane spacings are at least 3.44: no image beyond +/-2 is in reach.
            const std::vector<Record> expected = reference_records(batch, cutoff, full, self_pairs, 3);
            expect_same_records(records_of(result), expected);
            const auto in_crystal = std::count_if(expected.begin(), expected.end(),
                                                  [](const Record& r) { return r.i < 12; });
            EXPECT_EQ(result.row_offsets, (std::vector<std::int64_t>{0, in_crystal, result.pair_count}));
        }
    }
}

TEST_F(NeighborListTest, BatchWithoutAtomsAllocatesNothing) {
    const TestBatch batch({{}, {}});
    upload_structure_batch(device_batch, context, batch.view());
    const std::uint64_t allocations = standin::allocation_count();
    const NeighborListResult result =
        compute_neighbor_list(graph, context, device_batch, batch.view(), NeighborListOptions{});
    EXPECT_EQ(standin::allocation_count(), allocations);
    EXPECT_EQ(result.pair_count, 0);
    EXPECT_TRUE(result.values.empty());
    EXPECT_TRUE(result.pair_records.empty());
    EXPECT_EQ(result.row_offsets, (std::vector<std::int64_t>{0, 0, 0}));
}

TEST_F(NeighborListTest, RepeatedCallAllocatesOnlyThePairOffsets) {
    const TestBatch batch({cube(3.0, {{0, 0, 0}, {1.4, 1.5, 1.6}, {2.5, 0.3, 1.0}})});
    const NeighborListResult first = run(batch, options(3.5, true, false));
    const std::uint64_t allocations = standin::allocation_count();
    const std::uint64_t bytes = standin::bytes_in_use();
    const NeighborListResult second = run(batch, options(3.5, true, false));
    EXPECT_EQ(standin::allocation_count() - allocations, 1u);
    EXPECT_EQ(standin::bytes_in_use(), bytes);
    EXPECT_EQ(second.pair_records, first.pair_records);
    EXPECT_EQ(second.values, first.values);
}

TEST_F(NeighborListTest, FailuresFreeThePairOffsets) {
    const TestBatch batch({cube(3.0, {{0, 0, 0}, {1.4, 1.5, 1.6}})});
    run(batch, options(3.5, true, false));
    const std::uint64_t bytes = standin::bytes_in_use();

    standin::fail_nth_allocation(1);
    VQ_EXPECT_ERROR(CudaOutOfMemory, run(batch, options(3.5, true, false)),
                    "could not allocate CUDA neighbor output offsets: out of memory");
    EXPECT_EQ(standin::bytes_in_use(), bytes);

    // Room for the offsets but not for the records of a fresh context.
    CudaContext fresh(0);
    standin::set_memory_capacity(standin::bytes_in_use() + 3 * sizeof(std::int64_t));
    VQ_EXPECT_ERROR(CudaOutOfMemory, compute_neighbor_list(graph, fresh, device_batch, batch.view(),
                                                           options(3.5, true, false)),
                    "could not allocate the CUDA output buffer: out of memory");
    EXPECT_EQ(standin::bytes_in_use(), bytes);

    // Both leave the backend usable.
    standin::reset_controls();
    EXPECT_GT(run(batch, options(3.5, true, false)).pair_count, 0);
}

TEST_F(NeighborListTest, NonPositiveCutoffIsRefused) {
    VQ_EXPECT_ERROR(std::invalid_argument, run(kDimer, options(0.0, true, false)),
                    "CUDA DPA graph cutoff must be positive");
}

}  // namespace
}  // namespace velloquarin::cuda
