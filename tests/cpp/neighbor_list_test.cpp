/*
 * Checks compute_neighbor_list against hand-worked cases and a brute-force reference. The
 * fixture's run uploads a HostBatch into a DeviceBatch, then computes the list with a
 * NeighborGraph and a CudaContext that last for the whole test. A result holds pair_count, records
 * made of two blocks (five ids per pair and four geometry values per pair), and row_offsets with
 * one entry per structure plus one. records_of joins the two blocks, reference_records rebuilds
 * the list from its definition, and expect_same_records compares the two in any order. The standin
 * counters and controls check allocations, copies, waits and injected failures.
 */
#include <gtest/gtest.h>

#include <algorithm>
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
#include "host_batch.h"
#include "standin_controls.h"
#include "standin_test_support.h"

namespace velloquarin::cuda {
namespace {

namespace standin = velloquarin::standin;

// Atoms of the list tests are carbon.
constexpr std::int32_t kCarbon = 6;

// One pair record: centre, neighbor, image, vector, distance.
struct Record {
    std::int64_t i = 0;
    std::int64_t j = 0;
    // Lattice translation applied to atom j; all zero in the home cell and for molecules, as the
    // one-atom periodic test shows with vector equal to 2.0 times the image.
    Image image{0, 0, 0};
    // Vector from atom i to the image of j; for the dimer it is (1, 0, 0) from atom 0 to atom 1.
    Vec3 vector{0, 0, 0};
    double distance = 0;

    // Identifies a pair for sorting and matching; the geometry is left out so it can be compared
    // with a tolerance instead.
    auto key() const { return std::make_tuple(i, j, image); }
};

// The two blocks of the downloaded records.
HostValues pair_records_of(const NeighborListResult& result) {
    // First block: five doubles per pair, i, j and the three image components, as records_of reads
    // them.
    return HostValues(result.pair_records(), result.pair_records() + 5 * result.pair_count);
}

HostValues values_of(const NeighborListResult& result) {
    // Second block: four doubles per pair, the three vector components and then the distance.
    return HostValues(result.values(), result.values() + 4 * result.pair_count);
}

std::vector<Record> records_of(const NeighborListResult& result) {
    // The records buffer must hold exactly the two blocks, 5 + 4 doubles per pair.
    EXPECT_EQ(result.records.size(), static_cast<std::size_t>(9 * result.pair_count));
    std::vector<Record> records(static_cast<std::size_t>(result.pair_count));
    for (std::size_t k = 0; k < records.size(); ++k) {
        // Pair k's ids start at 5 k in the first block and its geometry at 4 k in the second; the
        // ids are stored as doubles and cast back to integers.
        const double* ids = result.pair_records() + 5 * k;
        const double* geometry = result.values() + 4 * k;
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
std::vector<Record> reference_records(const HostBatch& batch, double cutoff, bool full, bool self_pairs,
                                      int image_range) {
    std::vector<Record> out;
    // Called for each candidate pair with its squared distance r2; only pairs passing the list's
    // rules are kept.
    const auto visit = [&](std::int64_t i, std::int64_t j, const Image& image, const Vec3& vector, double r2) {
        // An atom paired with itself in its own cell, whose vector and distance are zero.
        const bool own_zero_image = i == j && image == Image{0, 0, 0};
        bool keep;
        // A full list keeps both i to j and j to i, and drops the zero self pair unless self_pairs
        // is set.
        if (full) {
            keep = self_pairs || !own_zero_image;
        } else if (i != j) {
            // A half list keeps each pair of distinct atoms once, centred on the lower index.
            keep = i < j;
        } else {
            // An atom meeting its own copy keeps only the image that compares above zero, so one
            // image of each opposite pair stays; in the one-atom test (0, 0, 1) is kept and (0, 0,
            // -1) is not.
            keep = own_zero_image ? self_pairs : image > Image{0, 0, 0};
        }
        // The cutoff is inclusive and compared squared: with cutoff 1.5, a pair at exactly 1.5 is
        // kept.
        if (keep && r2 <= cutoff * cutoff) {
            out.push_back({i, j, image, vector, std::sqrt(r2)});
        }
    };
    // image_range bounds each lattice index of the enumerated images; the molecule tests pass 0.
    for_each_image_pair(batch, image_range, visit);
    return out;
}

std::vector<Record> sorted(std::vector<Record> records) {
    std::sort(records.begin(), records.end(), [](const Record& x, const Record& y) { return x.key() < y.key(); });
    return records;
}

// Same pairs, same geometry; records grouped by centre in batch order.
void expect_same_records(const std::vector<Record>& actual, const std::vector<Record>& expected) {
    // Checked before sorting, because sorting would hide the order: each centre's records must
    // come in non-decreasing centre order.
    for (std::size_t k = 1; k < actual.size(); ++k) {
        EXPECT_LE(actual[k - 1].i, actual[k].i) << "records not in centre order at " << k;
    }
    const std::vector<Record> a = sorted(actual);
    const std::vector<Record> e = sorted(expected);
    // Stops on a count mismatch so the loop below never indexes past either list.
    ASSERT_EQ(a.size(), e.size());
    for (std::size_t k = 0; k < a.size(); ++k) {
        SCOPED_TRACE(k);
        // Keys must match exactly; only the floating-point geometry gets the 1e-12 tolerance.
        ASSERT_EQ(a[k].key(), e[k].key());
        for (int d = 0; d < 3; ++d) {
            EXPECT_NEAR(a[k].vector[d], e[k].vector[d], 1e-12);
        }
        EXPECT_NEAR(a[k].distance, e[k].distance, 1e-12);
    }
}

// Sets the three fields the tests vary and leaves the other options at their defaults.
NeighborListOptions options(double cutoff, bool full, bool self_pairs) {
    NeighborListOptions o;
    o.cutoff = cutoff;
    o.full_neighbor_list = full;
    o.self_pairs = self_pairs;
    return o;
}

class NeighborListTest : public standin::StandinTest {
protected:
    // Uploads into the shared device_batch on every call, so one test can run several batches or
    // option sets in turn.
    NeighborListResult run(const HostBatch& batch, const NeighborListOptions& o) {
        upload_structure_batch(device_batch, context, batch.view());
        return compute_neighbor_list(graph, context, device_batch, batch.view(), o);
    }

    // Device 0 context; a first run sizes its algorithm storage, which the failure test copies
    // into fresh contexts.
    CudaContext context{0};
    DeviceBatch device_batch;
    NeighborGraph graph;
};

// Two carbon atoms 1.0 apart along x with no cell, so only the zero image exists.
const HostBatch kDimer = HostBatch(kCarbon).molecule({{0.25, 0.5, 0.75}, {1.25, 0.5, 0.75}});

TEST_F(NeighborListTest, DimerFullAndHalf) {
    // With default options the dimer gives both directions, 0 to 1 and then 1 to 0, with vectors
    // (1, 0, 0) and (-1, 0, 0) of length 1.
    const NeighborListResult full = run(kDimer, NeighborListOptions{});
    ASSERT_EQ(full.pair_count, 2);
    EXPECT_EQ(pair_records_of(full), (HostValues{0, 1, 0, 0, 0, 1, 0, 0, 0, 0}));
    EXPECT_EQ(values_of(full), (HostValues{1, 0, 0, 1, -1, 0, 0, 1}));
    // A single structure gives the offsets {0, pair_count}.
    EXPECT_EQ(full.row_offsets, (std::vector<std::int64_t>{0, 2}));

    // A half list at cutoff 6 keeps only the pair from 0 to 1.
    const NeighborListResult half = run(kDimer, options(6.0, false, false));
    ASSERT_EQ(half.pair_count, 1);
    EXPECT_EQ(pair_records_of(half), (HostValues{0, 1, 0, 0, 0}));
    EXPECT_EQ(values_of(half), (HostValues{1, 0, 0, 1}));
    EXPECT_EQ(half.row_offsets, (std::vector<std::int64_t>{0, 1}));
}

TEST_F(NeighborListTest, SelfPairsAddOneZeroRecordPerAtom) {
    for (bool full : {true, false}) {
        SCOPED_TRACE(full);
        const std::vector<Record> records = records_of(run(kDimer, options(6.0, full, true)));
        // The two self records add to the dimer's pairs: 2 + 2 in a full list, 1 + 2 in a half
        // list.
        ASSERT_EQ(records.size(), full ? 4u : 3u);
        int self_records = 0;
        for (const Record& r : records) {
            if (r.i != r.j) {
                continue;
            }
            ++self_records;
            EXPECT_EQ(r.image, (Image{0, 0, 0}));
            EXPECT_EQ(r.vector, (Vec3{0, 0, 0}));
            EXPECT_EQ(r.distance, 0.0);
        }
        EXPECT_EQ(self_records, 2);
        // The dimer has no cell, so image range 0 covers every candidate.
        expect_same_records(records, reference_records(kDimer, 6.0, full, true, 0));
    }
}

TEST_F(NeighborListTest, OneAtomSeesItsPeriodicImages) {
    // One atom in a cube of edge 2: its six face images lie at 2.0, inside cutoff 2.5, while edge
    // images at 2 sqrt 2, about 2.83, fall outside.
    const HostBatch batch = HostBatch(kCarbon).periodic({{0.5, 0.5, 0.5}}, cubic(2.0));
    const std::vector<Record> full = records_of(run(batch, options(2.5, true, false)));
    ASSERT_EQ(full.size(), 6u);
    for (const Record& r : full) {
        EXPECT_EQ(r.i, 0);
        EXPECT_EQ(r.j, 0);
        // Exactly one axis is shifted, by one cell.
        EXPECT_EQ(std::abs(r.image[0]) + std::abs(r.image[1]) + std::abs(r.image[2]), 1);
        for (int d = 0; d < 3; ++d) {
            EXPECT_EQ(r.vector[d], 2.0 * r.image[d]);
        }
        EXPECT_EQ(r.distance, 2.0);
    }
    // Range 2 also enumerates images out of reach, so any extra pair the kernel listed would show
    // up as a mismatch.
    expect_same_records(full, reference_records(batch, 2.5, true, false, 2));

    // A half list keeps one image of each opposite pair, three of the six.
    const std::vector<Record> half = sorted(records_of(run(batch, options(2.5, false, false))));
    ASSERT_EQ(half.size(), 3u);
    EXPECT_EQ(half[0].image, (Image{0, 0, 1}));
    EXPECT_EQ(half[1].image, (Image{0, 1, 0}));
    EXPECT_EQ(half[2].image, (Image{1, 0, 0}));

    // Self pairs add one zero record for the single atom: 6 + 1 in the full list, 3 + 1 in the
    // half list.
    EXPECT_EQ(run(batch, options(2.5, true, true)).pair_count, 7);
    EXPECT_EQ(run(batch, options(2.5, false, true)).pair_count, 4);
}

TEST_F(NeighborListTest, TwoStructuresUseGlobalIndicesAndRowOffsets) {
    // Structures of 2, 0 and 3 atoms. The third structure's pairs lie at 0.9, about 1.24 and about
    // 1.53, all inside cutoff 2.0, so it gives 3 half or 6 full records on global atoms 2 to 4.
    const HostBatch batch = HostBatch(kCarbon)
                                .molecule({{0, 0, 0}, {1.1, 0, 0}})
                                .molecule({})
                                .molecule({{5, 5, 5}, {5.9, 5, 5}, {5, 6.2, 5.3}});
    for (bool full : {true, false}) {
        SCOPED_TRACE(full);
        const NeighborListResult result = run(batch, options(2.0, full, false));
        const std::vector<Record> records = records_of(result);
        expect_same_records(records, reference_records(batch, 2.0, full, false, 0));
        // The first structure's single pair gives 1 half record or 2 full ones.
        const std::int64_t first = full ? 2 : 1;
        // The empty middle structure repeats its start offset, so rows 1 and 2 both begin at
        // first.
        EXPECT_EQ(result.row_offsets, (std::vector<std::int64_t>{0, first, first, result.pair_count}));
        for (std::size_t k = 0; k < records.size(); ++k) {
            // Records before first belong to atoms 0 and 1 and the rest to atoms 2 and above, so
            // no pair crosses structures.
            const bool second = static_cast<std::int64_t>(k) >= first;
            EXPECT_EQ(records[k].i >= 2, second);
            EXPECT_EQ(records[k].j >= 2, second);
        }
    }
}

TEST_F(NeighborListTest, PairAtTheCutoffIsListed) {
    const HostBatch batch = HostBatch(kCarbon).molecule({{0, 0, 0}, {1.5, 0, 0}});
    const NeighborListResult at = run(batch, options(1.5, true, false));
    EXPECT_EQ(at.pair_count, 2);
    EXPECT_EQ(values_of(at), (HostValues{1.5, 0, 0, 1.5, -1.5, 0, 0, 1.5}));

    // One step below the cutoff drops the pair, leaving an empty records buffer and offsets {0,
    // 0}.
    const NeighborListResult below = run(batch, options(std::nextafter(1.5, 0.0), true, false));
    EXPECT_EQ(below.pair_count, 0);
    EXPECT_TRUE(below.records.empty());
    EXPECT_EQ(below.row_offsets, (std::vector<std::int64_t>{0, 0}));
}

TEST_F(NeighborListTest, MatchesBruteForceOnTriclinicAndFreeStructures) {
    // A fixed seed gives the same random structures on every run.
    std::mt19937_64 random(20240611);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // Rows are lattice vectors of lengths 4, about 3.64 and about 3.90.
    const Cell cell = {4.0, 0.0, 0.0, 1.0, 3.5, 0.0, 0.5, 0.7, 3.8};
    std::vector<Vec3> crystal;
    for (int k = 0; k < 12; ++k) {
        crystal.push_back(cartesian(cell, {unit(random), unit(random), unit(random)}));
    }
    std::vector<Vec3> cluster;
    for (int k = 0; k < 9; ++k) {
        cluster.push_back({4 * unit(random), 4 * unit(random), 4 * unit(random)});
    }
    // In global indices the crystal atoms are 0 to 11 and the cluster atoms 12 to 20.
    const HostBatch batch = HostBatch(kCarbon).periodic(crystal, cell).molecule(cluster);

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
            // The crystal's row length is the number of reference records centred on its atoms,
            // those with i below 12.
            const auto in_crystal =
                std::count_if(expected.begin(), expected.end(), [](const Record& r) { return r.i < 12; });
            EXPECT_EQ(result.row_offsets, (std::vector<std::int64_t>{0, in_crystal, result.pair_count}));
        }
    }
}

TEST_F(NeighborListTest, BatchWithoutAtomsAllocatesNothing) {
    const HostBatch batch = HostBatch(kCarbon).molecule({}).molecule({});
    upload_structure_batch(device_batch, context, batch.view());
    // Taken after the upload, so only the list computation is counted.
    const std::uint64_t allocations = standin::allocation_count();
    const NeighborListResult result =
        compute_neighbor_list(graph, context, device_batch, batch.view(), NeighborListOptions{});
    EXPECT_EQ(standin::allocation_count(), allocations);
    EXPECT_EQ(result.pair_count, 0);
    EXPECT_TRUE(result.records.empty());
    // Two structures give three offsets, all zero.
    EXPECT_EQ(result.row_offsets, (std::vector<std::int64_t>{0, 0, 0}));
}

TEST_F(NeighborListTest, RowOffsetsOfMoreStructuresThanAtoms) {
    // 301 rows for two atoms: beyond the one block of 256 threads the atoms need.
    HostBatch batch = HostBatch(kCarbon).molecule({}).molecule({{0, 0, 0}, {1.2, 0, 0}});
    for (int s = 0; s < 299; ++s) {
        batch.molecule({});
    }
    const NeighborListResult result = run(batch, options(2.0, true, false));
    // 302 offsets for 301 structures: the first structure is empty, so the rows start 0, 0, and
    // the dimer's two full records leave every later offset at 2.
    std::vector<std::int64_t> expected(302, 2);
    expected[0] = expected[1] = 0;
    EXPECT_EQ(result.row_offsets, expected);
    expect_same_records(records_of(result), reference_records(batch, 2.0, true, false, 0));
}

TEST_F(NeighborListTest, RepeatedCallAllocatesNothingAndWaitsThreeTimes) {
    const HostBatch batch = HostBatch(kCarbon).periodic({{0, 0, 0}, {1.4, 1.5, 1.6}, {2.5, 0.3, 1.0}}, cubic(3.0));
    // The first call sizes every buffer; the counted second call must reuse them.
    const NeighborListResult first = run(batch, options(3.5, true, false));
    const std::uint64_t bytes = standin::bytes_in_use();
    standin::reset_counters();
    standin::set_counting(true);
    const NeighborListResult second = run(batch, options(3.5, true, false));
    standin::set_counting(false);
    const standin::DeviceCounters counted = standin::counters();
    // No allocations or frees, together with unchanged bytes_in_use, show that every buffer was
    // reused.
    EXPECT_EQ(counted.allocations, 0u);
    EXPECT_EQ(counted.frees, 0u);
    // A copy each: the graph's row totals, the list's row offsets with its
    // count, then both blocks of records; the synchronisations after them
    // find the stream idle.
    EXPECT_EQ(counted.device_to_host_copies, 3u);
    EXPECT_EQ(counted.host_waits, 3u);
    EXPECT_EQ(standin::bytes_in_use(), bytes);
    // Identical results show that reusing the buffers left no stale data in the output.
    EXPECT_EQ(pair_records_of(second), pair_records_of(first));
    EXPECT_EQ(values_of(second), values_of(first));
    EXPECT_EQ(second.row_offsets, first.row_offsets);
}

TEST_F(NeighborListTest, FailedGrowthsLeaveTheBackendUsable) {
    const HostBatch batch = HostBatch(kCarbon).periodic({{0, 0, 0}, {1.4, 1.5, 1.6}}, cubic(3.0));
    // Sizes the graph and the fixture context's storage; bytes is the baseline that later checks
    // return to.
    run(batch, options(3.5, true, false));
    const std::uint64_t bytes = standin::bytes_in_use();

    // A fresh context over the sized graph: its first allocation is the list's offsets.
    {
        CudaContext fresh(0);
        fresh.ensure_algorithm_storage(context.algorithm_storage.bytes());  // as a first call leaves it
        // The first allocation this call makes, for the output offsets, fails.
        standin::fail_nth_allocation(1);
        VQ_EXPECT_ERROR(CudaOutOfMemory,
                        compute_neighbor_list(graph, fresh, device_batch, batch.view(), options(3.5, true, false)),
                        "could not allocate CUDA neighbor output offsets: out of memory");
        // Only the fresh context's storage sits above the baseline, so the failed call left
        // nothing allocated.
        EXPECT_EQ(standin::bytes_in_use(), bytes + fresh.algorithm_storage.bytes());
    }

    // Room for the offsets (3 pair offsets, 2 row offsets) but not for the records.
    {
        standin::reset_controls();
        CudaContext fresh(0);
        fresh.ensure_algorithm_storage(context.algorithm_storage.bytes());
        // The capacity leaves room for exactly five int64 values beyond what is in use, so the
        // offsets fit and the records allocation fails.
        standin::set_memory_capacity(standin::bytes_in_use() + 5 * sizeof(std::int64_t));
        VQ_EXPECT_ERROR(CudaOutOfMemory,
                        compute_neighbor_list(graph, fresh, device_batch, batch.view(), options(3.5, true, false)),
                        "could not allocate the CUDA output buffer: out of memory");
        // After the failure the offsets stay held by the fresh context; closing it frees them and
        // its storage, returning to the baseline.
        EXPECT_EQ(standin::bytes_in_use(), bytes + fresh.algorithm_storage.bytes() + 5 * sizeof(std::int64_t));
        fresh.close();
        EXPECT_EQ(standin::bytes_in_use(), bytes);
    }

    // Both leave the backend usable.
    standin::reset_controls();
    // The fixture's own context and graph still produce a list after both failures.
    EXPECT_GT(run(batch, options(3.5, true, false)).pair_count, 0);
}

TEST_F(NeighborListTest, NonPositiveCutoffIsRefused) {
    // A cutoff of zero counts as non-positive and throws std::invalid_argument.
    VQ_EXPECT_ERROR(std::invalid_argument, run(kDimer, options(0.0, true, false)),
                    "CUDA DPA graph cutoff must be positive");
}

}  // namespace
}  // namespace velloquarin::cuda
