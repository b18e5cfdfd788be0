/*
 * Checks the CUDA neighbor-graph builder against host-side references. The NeighborGraphTest
 * fixture uploads a HostBatch and passes the Options flags to build_neighbor_graph. download_graph
 * then copies the row-offset layout back (neighbors, image labels, vectors and squared distances)
 * and checks the graph's bookkeeping on the way. Reference pairs come from two sources:
 * for_each_image_pair over a fixed image reach, and a brute-force enumeration with its own reach,
 * which dpa_rows filters and sorts by the distance-sorted tie rules. The tests cover the exact row
 * order of both orderings, their pair sets, argument and size errors, and buffer reuse, copies and
 * release, as counted by the standin counters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "cuda/core/batch.h"
#include "cuda/core/context.h"
#include "cuda/graph/neighbor_graph.h"
#include "expect_error.h"
#include "host_batch.h"
#include "standin_controls.h"
#include "standin_test_support.h"

namespace velloquarin::cuda {
namespace {

namespace standin = velloquarin::standin;

// One directed pair: the centre's global atom index, the neighbor's index, the image label of the
// neighbor's translate, the vector from the centre to that translate and its squared length.
struct Pair {
    std::int64_t centre;
    std::int32_t neighbor;
    Image image;
    Vec3 vector;
    double squared_distance;

    // Identifies a pair without its floating-point fields. Sorting by key makes two pair lists
    // comparable regardless of row order, and the vectors are then checked separately, with or
    // without tolerance.
    std::tuple<std::int64_t, std::int32_t, Image> key() const { return {centre, neighbor, image}; }
};

// Row-offset layout: row_offsets has one more entry than there are atoms, and row i is
// pairs[row_offsets[i], row_offsets[i + 1]).
struct HostGraph {
    std::vector<std::int64_t> row_offsets;
    std::vector<Pair> pairs;  // in row order

    // Copies one row out. atom must be below row_offsets.size() - 1, since nothing checks the
    // bounds.
    std::vector<Pair> row(std::int64_t atom) const {
        return {pairs.begin() + row_offsets[atom], pairs.begin() + row_offsets[atom + 1]};
    }
};

// The builder's flags, passed positionally in this field order by build_uploaded. The defaults are
// tie-break on, float64 vectors, no self pair, no wrapping, an inclusive cutoff, the dpa ordering
// and internal labels. ordering is a plain int so that a test can also pass 7, which is neither
// named ordering.
struct Options {
    bool image_tie_break = true;
    bool float32_vectors = false;
    bool include_self = false;
    bool wrap_positions = false;
    bool inclusive_cutoff = true;
    int ordering = GraphOrdering::dpa;
    GraphLabels labels = GraphLabels::internal;
};

// Takes the options by value and returns a copy with only the ordering changed; with_ordering({},
// x) gives the defaults under ordering x.
Options with_ordering(Options options, int ordering) {
    options.ordering = ordering;
    return options;
}

// Every pair within the cutoff, found over a generous range of periodic
// images, independent of the builders' image ranges and grids.
std::vector<Pair> reference_pairs(const HostBatch& batch, double cutoff, bool include_self, bool inclusive,
                                  int image_reach = 6) {
    std::vector<Pair> pairs;
    // Comparing squared distances against the squared cutoff avoids a square root per candidate.
    const double limit = cutoff * cutoff;
    // Called once per centre, neighbor and image by for_each_image_pair. The pair is dropped when
    // it is the atom's own zero image and self pairs are off, or when it falls outside the cutoff.
    const auto visit = [&](std::int64_t i, std::int64_t j, const Image& image, const Vec3& vector, double r2) {
        // Only the zero image of the same atom counts as the self pair; the atom's other images
        // are ordinary neighbors at a distance of one or more cell vectors.
        if (i == j && image == Image{0, 0, 0} && !include_self) {
            return;
        }
        const bool within = inclusive ? r2 <= limit : r2 < limit;
        if (within) {
            pairs.push_back({i, static_cast<std::int32_t>(j), image, vector, r2});
        }
    };
    // image_reach goes straight to for_each_image_pair; StructuresOfManyCellsKeepEveryPair lowers
    // it to 2 for its 6 A cube at cutoff 2.
    for_each_image_pair(batch, image_reach, visit);
    return pairs;
}

// Both lists are taken by value, so sorting them by key leaves the callers' row order intact.
// Sizes and keys must match exactly and stop the test at the first mismatch, while vectors and
// squared distances may differ by 1e-9.
void expect_same_pair_set(std::vector<Pair> actual, std::vector<Pair> expected) {
    const auto by_key = [](const Pair& x, const Pair& y) { return x.key() < y.key(); };
    std::sort(actual.begin(), actual.end(), by_key);
    std::sort(expected.begin(), expected.end(), by_key);
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t k = 0; k < actual.size(); ++k) {
        ASSERT_EQ(actual[k].key(), expected[k].key()) << "pair " << k;
        for (int d = 0; d < 3; ++d) {
            EXPECT_NEAR(actual[k].vector[d], expected[k].vector[d], 1e-9);
        }
        EXPECT_NEAR(actual[k].squared_distance, expected[k].squared_distance, 1e-9);
    }
}

// The neighbor indices of a row in row order, for tests that check only which atoms appear and in
// what order.
std::vector<std::int32_t> neighbors_of(const std::vector<Pair>& row) {
    std::vector<std::int32_t> neighbors;
    for (const Pair& pair : row) {
        neighbors.push_back(pair.neighbor);
    }
    return neighbors;
}

// Neighbor and image per entry in row order, so that ties between different atoms and different
// images of one atom can be told apart.
std::vector<std::pair<std::int32_t, Image>> neighbor_images_of(const std::vector<Pair>& row) {
    std::vector<std::pair<std::int32_t, Image>> result;
    for (const Pair& pair : row) {
        result.push_back({pair.neighbor, pair.image});
    }
    return result;
}

// The context, device batch and graph live as long as one test, so successive builds in a test
// reuse their buffers; the reuse, allocation and copy tests below depend on this.
class NeighborGraphTest : public standin::StandinTest {
protected:
    // Uploads the batch, then builds. build_uploaded skips the upload, so a test can count the
    // build's own allocations and copies, or pass a view that disagrees with what was uploaded.
    void build(const HostBatch& batch, double cutoff, const Options& options = {}) {
        upload_structure_batch(device_batch, context, batch.view());
        build_uploaded(batch, cutoff, options);
    }
    void build_uploaded(const HostBatch& batch, double cutoff, const Options& options) {
        // Arguments follow the Options field order: tie-break, float32 vectors, self pairs,
        // wrapping, inclusive cutoff, ordering, labels.
        build_neighbor_graph(graph, context, device_batch, batch.view(), cutoff, options.image_tie_break,
                             options.float32_vectors, options.include_self, options.wrap_positions,
                             options.inclusive_cutoff, options.ordering, options.labels);
    }

    // Waits on the context, copies every per-pair array and the per-atom counts to the host, and
    // rebuilds the pairs row by row. Along the way it checks that the offsets start at 0 and end
    // at pair_count, that the counts equal the row lengths, and that max_row_length is the longest
    // row.
    HostGraph download_graph(std::int64_t n_atoms) {
        context.synchronize();
        HostGraph host;
        // n_atoms + 1 offsets; the last one must equal graph.pair_count.
        host.row_offsets = download(graph.row_offsets.get(), n_atoms + 1);
        EXPECT_EQ(host.row_offsets.front(), 0);
        EXPECT_EQ(host.row_offsets.back(), graph.pair_count);
        const std::size_t p = graph.pair_count;
        const std::vector<std::int32_t> neighbors = download(graph.neighbors.get(), p);
        // Images and vectors hold three values per pair, x, y and z adjacent, so component d of
        // pair k sits at 3 * k + d.
        const std::vector<std::int32_t> images = download(graph.images.get(), 3 * p);
        const std::vector<double> vectors = download(graph.vectors.get(), 3 * p);
        const std::vector<double> squared = download(graph.squared_distances.get(), p);
        const std::vector<std::int32_t> counts = download(graph.neighbor_counts.get(), n_atoms);
        // Tracked over all rows so that graph.max_row_length can be checked against the longest
        // row actually downloaded.
        std::int64_t longest = 0;
        for (std::int64_t i = 0; i < n_atoms; ++i) {
            EXPECT_EQ(counts[i], host.row_offsets[i + 1] - host.row_offsets[i]);
            longest = std::max<std::int64_t>(longest, counts[i]);
            for (std::int64_t k = host.row_offsets[i]; k < host.row_offsets[i + 1]; ++k) {
                // The centre is the row index; the device arrays store only the neighbor side of
                // each pair.
                host.pairs.push_back({i,
                                      neighbors[k],
                                      {images[3 * k], images[3 * k + 1], images[3 * k + 2]},
                                      {vectors[3 * k], vectors[3 * k + 1], vectors[3 * k + 2]},
                                      squared[k]});
            }
        }
        EXPECT_EQ(graph.max_row_length, longest);
        // Every build in these tests is expected to produce variable-length rows, with no fixed
        // stride.
        EXPECT_FALSE(graph.fixed_stride);
        EXPECT_EQ(graph.stride, 0);
        return host;
    }

    CudaContext context{0};
    DeviceBatch device_batch;
    NeighborGraph graph;
};

// Lattice vectors as rows, read as cell[3 * k + d] below: a = (4, 0, 0), b = (1.3, 3.7, 0), c =
// (0.6, 0.9, 3.4).
const Cell kTriclinic = {4.0, 0.0, 0.0, 1.3, 3.7, 0.0, 0.6, 0.9, 3.4};

// A triclinic crystal whose cell is smaller than the cutoff, an empty
// structure, and a molecule.
HostBatch mixed_batch() {
    // Fractional coordinates in kTriclinic, converted to Cartesian positions before they are
    // added.
    std::vector<Vec3> crystal;
    for (const Vec3& f :
         std::vector<Vec3>{{0.1, 0.2, 0.3}, {0.7, 0.1, 0.5}, {0.4, 0.8, 0.9}, {0.95, 0.55, 0.05}, {0.3, 0.35, 0.6}}) {
        crystal.push_back(cartesian(kTriclinic, f));
    }
    // The order fixes the global indices: crystal atoms 0 to 4, nothing from the empty cube, and
    // molecule atoms 5 to 8. BothOrderingsFindTheReferencePairs relies on the split at 5, and
    // Float32VectorsAreTheFloat64VectorsRoundedOnce on offsets[3] being the next structure's
    // start.
    HostBatch batch;
    batch.periodic(crystal, kTriclinic);
    batch.periodic({}, cubic(3.0));
    batch.molecule({{0.0, 0.0, 0.0}, {1.1, 0.2, -0.3}, {-0.7, 1.4, 0.5}, {2.9, 2.2, 1.0}});
    return batch;
}

// ---------------------------------------------------------------------------
// Distance-sorted ordering

TEST_F(NeighborGraphTest, DpaSingleAtomRowListsImagesInExactOrder) {
    // One atom in a unit cube at cutoff 1.5 sees 6 images at distance 1 and 12 at root 2; root 3,
    // about 1.73, is outside. Each group is listed in ascending lexicographic image order.
    HostBatch batch;
    batch.periodic({{0.0, 0.0, 0.0}}, cubic(1.0));
    const std::vector<Image> distance_one = {{-1, 0, 0}, {0, -1, 0}, {0, 0, -1}, {0, 0, 1}, {0, 1, 0}, {1, 0, 0}};
    const std::vector<Image> distance_root_two = {{-1, -1, 0}, {-1, 0, -1}, {-1, 0, 1}, {-1, 1, 0},
                                                  {0, -1, -1}, {0, -1, 1},  {0, 1, -1}, {0, 1, 1},
                                                  {1, -1, 0},  {1, 0, -1},  {1, 0, 1},  {1, 1, 0}};
    // Every entry has neighbor 0 and an image length equal to its squared distance, so both tie
    // rules reduce to image order and must give the same row.
    for (const bool tie_break : {true, false}) {
        for (const bool include_self : {true, false}) {
            SCOPED_TRACE(testing::Message() << "tie_break " << tie_break << " include_self " << include_self);
            Options options;
            options.image_tie_break = tie_break;
            options.include_self = include_self;
            build(batch, 1.5, options);
            const HostGraph host = download_graph(1);
            std::vector<Image> expected;
            // The self entry has distance 0 and comes before every image.
            if (include_self) {
                expected.push_back({0, 0, 0});
            }
            expected.insert(expected.end(), distance_one.begin(), distance_one.end());
            expected.insert(expected.end(), distance_root_two.begin(), distance_root_two.end());
            ASSERT_EQ(host.pairs.size(), expected.size());
            for (std::size_t k = 0; k < expected.size(); ++k) {
                const Pair& pair = host.pairs[k];
                EXPECT_EQ(pair.image, expected[k]) << k;
                EXPECT_EQ(pair.neighbor, 0);
                const Image& n = expected[k];
                // Integer image vectors of a unit cube make vectors and distances exact, so they
                // are compared with EXPECT_EQ rather than with a tolerance.
                EXPECT_EQ(pair.squared_distance, n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
                for (int d = 0; d < 3; ++d) {
                    EXPECT_EQ(pair.vector[d], n[d]);
                }
            }
        }
    }
}

TEST_F(NeighborGraphTest, DpaTieRulesOrderEqualDistances) {
    // Atom 1 lies at distance 5 from atom 0 in the zero image, as do atom 0's
    // own six nearest images; integer coordinates make the ties exact.
    HostBatch batch;
    // The cube has edge 5, and atom 1 at (0, 3, 4) is exactly 5 from atom 0; at the inclusive
    // cutoff 5 these ties are kept.
    batch.periodic({{0.0, 0.0, 0.0}, {0.0, 3.0, 4.0}}, cubic(5.0));
    using Entry = std::pair<std::int32_t, Image>;
    // Atom 1's images (0, -1, -1), (0, 0, -1) and (0, -1, 0) give vectors (0, -2, -1), (0, 3, -1)
    // and (0, -2, 4), with squared lengths 5, 10 and 20, all ahead of the tie at 25.
    const std::vector<Entry> closer = {{1, {0, -1, -1}}, {1, {0, 0, -1}}, {1, {0, -1, 0}}};
    const std::vector<Entry> own_images = {{0, {-1, 0, 0}}, {0, {0, -1, 0}}, {0, {0, 0, -1}},
                                           {0, {0, 0, 1}},  {0, {0, 1, 0}},  {0, {1, 0, 0}}};
    const Entry other_atom = {1, {0, 0, 0}};

    Options options;
    options.image_tie_break = true;
    build(batch, 5.0, options);
    // With the image rule, the keys at 25 are (25, 0, ...) for atom 1's zero image and (25, 1,
    // ...) for atom 0's six unit images, so atom 1 comes first.
    std::vector<Entry> expected = closer;
    expected.push_back(other_atom);  // squared image length 0 before 1
    expected.insert(expected.end(), own_images.begin(), own_images.end());
    // Only atom 0's row is compared; download_graph still checks the bookkeeping of both rows.
    EXPECT_EQ(neighbor_images_of(download_graph(2).row(0)), expected);

    options.image_tie_break = false;
    build(batch, 5.0, options);
    expected = closer;
    expected.insert(expected.end(), own_images.begin(), own_images.end());  // neighbor 0 before 1
    expected.push_back(other_atom);
    EXPECT_EQ(neighbor_images_of(download_graph(2).row(0)), expected);
}

// Over all four tie and self settings, the mixed batch's pairs must equal the reference set, every
// row must ascend in squared distance, and with self pairs each row must open on its own zero
// image at distance 0.
TEST_F(NeighborGraphTest, DpaRowsAscendAndMatchTheReferencePairs) {
    const HostBatch batch = mixed_batch();
    for (const bool tie_break : {true, false}) {
        for (const bool include_self : {true, false}) {
            SCOPED_TRACE(testing::Message() << "tie_break " << tie_break << " include_self " << include_self);
            Options options;
            options.image_tie_break = tie_break;
            options.include_self = include_self;
            build(batch, 3.7, options);
            // offsets.back() is the total atom count, 9 for the mixed batch.
            const HostGraph host = download_graph(batch.offsets.back());
            expect_same_pair_set(host.pairs, reference_pairs(batch, 3.7, include_self, true));
            for (std::int64_t i = 0; i < batch.offsets.back(); ++i) {
                const std::vector<Pair> row = host.row(i);
                for (std::size_t k = 1; k < row.size(); ++k) {
                    EXPECT_LE(row[k - 1].squared_distance, row[k].squared_distance);
                }
                if (include_self) {
                    // Even an atom with no neighbor in range has its self entry, so a row can
                    // never be empty here.
                    ASSERT_FALSE(row.empty());
                    EXPECT_EQ(row[0].neighbor, i);
                    EXPECT_EQ(row[0].image, (Image{0, 0, 0}));
                    EXPECT_EQ(row[0].squared_distance, 0.0);
                }
            }
        }
    }
}

TEST_F(NeighborGraphTest, WrappedAtomGivesTheDistancesOfItsWrappedCopy) {
    HostBatch outside;
    // Atom 1 at (12.5, -7.5, 3) wraps to (2.5, 2.5, 3) and atom 2 at (-0.5, 9, 21) to (9.5, 9, 1),
    // the positions of the second batch.
    outside.periodic({{1.0, 2.0, 3.0}, {12.5, -7.5, 3.0}, {-0.5, 9.0, 21.0}}, cubic(10.0));
    HostBatch wrapped;
    wrapped.periodic({{1.0, 2.0, 3.0}, {2.5, 2.5, 3.0}, {9.5, 9.0, 1.0}}, cubic(10.0));

    Options options;
    options.wrap_positions = true;
    // Wrapping on for the outside batch and off for the wrapped one, so both builds should see the
    // same geometry.
    build(outside, 6.0, options);
    const HostGraph from_outside = download_graph(3);
    options.wrap_positions = false;
    build(wrapped, 6.0, options);
    const HostGraph from_wrapped = download_graph(3);

    // The reference comes from the wrapped positions, so the labels of the wrapping build are
    // images between the wrapped copies, not between the positions as given.
    expect_same_pair_set(from_outside.pairs, reference_pairs(wrapped, 6.0, false, true));
    ASSERT_EQ(from_outside.pairs.size(), from_wrapped.pairs.size());
    for (std::size_t k = 0; k < from_outside.pairs.size(); ++k) {
        // Rows must match pair for pair in order, labels included. Vectors only need agree to
        // 1e-12, since whole cells are taken off the given positions before subtracting.
        EXPECT_EQ(from_outside.pairs[k].key(), from_wrapped.pairs[k].key());
        for (int d = 0; d < 3; ++d) {
            EXPECT_NEAR(from_outside.pairs[k].vector[d], from_wrapped.pairs[k].vector[d], 1e-12);
        }
        EXPECT_NEAR(from_outside.pairs[k].squared_distance, from_wrapped.pairs[k].squared_distance, 1e-12);
    }
}

TEST_F(NeighborGraphTest, Float32VectorsAreTheFloat64VectorsRoundedOnce) {
    // The mixed batch, then a molecule alone and again in a periodic box of
    // 1e6 A, an atom at x = -0.24 (1e6 - 0.24 once wrapped, where float32
    // steps by 0.06): the box's rows are the molecule's, pair for pair.
    HostBatch batch = mixed_batch();
    const std::vector<Vec3> water = {{0.0, 0.0, 0.0}, {0.96, 0.0, 0.0}, {-0.24, 0.93, 0.0}};
    batch.molecule(water);
    batch.periodic(water, cubic(1e6));
    // With the mixed batch's three structures first, the water molecule starts at offsets[3] = 9
    // and the boxed copy at offsets[4] = 12.
    const std::int64_t molecule = batch.offsets[3];
    const std::int64_t box = batch.offsets[4];
    Options options;
    options.wrap_positions = true;
    build(batch, 3.7, options);
    const HostGraph exact = download_graph(batch.atoms());
    // Only float32_vectors changes between the two builds, so every difference between them comes
    // from the vector precision.
    options.float32_vectors = true;
    build(batch, 3.7, options);
    const HostGraph rounded = download_graph(batch.atoms());

    ASSERT_EQ(exact.pairs.size(), rounded.pairs.size());
    std::size_t changed = 0;
    for (std::size_t k = 0; k < exact.pairs.size(); ++k) {
        const Pair& pair = rounded.pairs[k];
        ASSERT_EQ(pair.key(), exact.pairs[k].key());
        // Squared distances stay float64 and bit-equal; only the stored vectors change precision.
        EXPECT_EQ(pair.squared_distance, exact.pairs[k].squared_distance);
        for (int d = 0; d < 3; ++d) {
            // Each component must be the float64 component cast to float once and widened back,
            // the same rounding dpa_rows applies.
            EXPECT_EQ(pair.vector[d], static_cast<double>(static_cast<float>(exact.pairs[k].vector[d])));
            changed += pair.vector[d] != exact.pairs[k].vector[d];
        }
    }
    // Counts components that rounding altered; at least one must change, or the comparison above
    // would pass trivially for float64 output.
    EXPECT_GT(changed, 0u);
    // Though wrapping puts the atom at x = -0.24 near 1e6, the boxed rows must equal the lone
    // molecule's exactly. The 1e6 box has no neighbors across its faces at cutoff 3.7, so only the
    // wrapped position could make them differ.
    for (std::int64_t i = 0; i < 3; ++i) {
        const std::vector<Pair> alone = rounded.row(molecule + i);
        const std::vector<Pair> boxed = rounded.row(box + i);
        ASSERT_EQ(alone.size(), boxed.size());
        for (std::size_t k = 0; k < alone.size(); ++k) {
            // Neighbor indices are compared relative to each structure's first atom, 12 for the
            // box and 9 for the molecule.
            EXPECT_EQ(boxed[k].neighbor - box, alone[k].neighbor - molecule);
            EXPECT_EQ(boxed[k].vector, alone[k].vector);
            EXPECT_EQ(boxed[k].squared_distance, alone[k].squared_distance);
        }
    }
}

// Every pair of a distance-sorted build within the cutoff, inclusive and
// with self-images, transcribed from the brute-force definition: every atom
// of the structure under every image n of a generous range, the vector
// p_j + n R - p_i of the positions as given (exact for inputs of few bits)
// and its squared distance in float64; with wrapping the label is the image
// between the positions wrapped into the cell, n + w_j - w_i for the whole
// cells w = floor(f) that wrapping takes off. Rows in no order.
HostGraph brute_force_dpa_candidates(const HostBatch& batch, double cutoff, bool wrap_positions) {
    HostGraph host;
    // One row per atom of the whole batch, in atom order; each row ends after every neighbor and
    // image of its centre has been tried.
    host.row_offsets.push_back(0);
    const double limit = cutoff * cutoff;
    for (std::int64_t s = 0; s < batch.structures(); ++s) {
        const double* cell = batch.cells.data() + 9 * s;
        // Only the first pbc flag is read. The builder rejects mixed flags, as
        // BadArgumentsFailWithTheirMessages shows.
        const bool periodic = batch.pbc[3 * s] == 1;
        // Left as the identity for molecules, so f is just the Cartesian position; the reach stays
        // 0 for them and only the zero image is visited.
        double inverse[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        if (periodic) {
            // invert3x3 reports failure for a singular cell; the batches used here all have
            // invertible cells.
            EXPECT_TRUE(invert3x3(cell, inverse));
        }
        std::vector<Vec3> positions;
        std::vector<Image> wraps;
        Vec3 low{0, 0, 0};
        Vec3 high{0, 0, 0};
        for (std::int64_t atom = batch.offsets[s]; atom < batch.offsets[s + 1]; ++atom) {
            const Vec3 p = batch.position(atom);
            Vec3 f{};
            Image wrap{0, 0, 0};
            for (int k = 0; k < 3; ++k) {
                // Row-vector convention: p = f * cell, so f = p * cell^-1, and component k sums
                // p[d] * inverse[3 * d + k].
                f[k] = p[0] * inverse[k] + p[1] * inverse[3 + k] + p[2] * inverse[6 + k];
                if (periodic && wrap_positions) {
                    // The whole cells that wrapping takes off. For example, f = 2.3 gives 2 and f
                    // = -0.05 gives -1; without wrapping it stays 0.
                    wrap[k] = static_cast<int>(std::floor(f[k]));
                }
                // The fractional extent of the structure's atoms, seeded by the first atom, so
                // that a reach covering the cutoff also covers atoms spread across or outside the
                // cell.
                low[k] = positions.empty() ? f[k] : std::min(low[k], f[k]);
                high[k] = positions.empty() ? f[k] : std::max(high[k], f[k]);
            }
            positions.push_back(p);
            wraps.push_back(wrap);
        }
        int reach[3] = {0, 0, 0};
        for (int d = 0; d < 3 && periodic; ++d) {
            // The length of column d of the inverse is the length of the d-th reciprocal vector,
            // so cutoff * reciprocal is the number of lattice-plane spacings along d that the
            // cutoff spans.
            const double reciprocal =
                std::sqrt(inverse[d] * inverse[d] + inverse[3 + d] * inverse[3 + d] + inverse[6 + d] * inverse[6 + d]);
            // Adds the fractional spread of the atoms and one more image. For one atom in a unit
            // cube at cutoff 1.5 this gives ceil(1.5 + 0) + 1 = 3, so images -3 to 3 per axis.
            reach[d] = static_cast<int>(std::ceil(cutoff * reciprocal + (high[d] - low[d]))) + 1;
        }
        const std::int64_t first = batch.offsets[s];
        for (std::size_t i = 0; i < positions.size(); ++i) {
            for (std::size_t j = 0; j < positions.size(); ++j) {
                for (int a = -reach[0]; a <= reach[0]; ++a) {
                    for (int b = -reach[1]; b <= reach[1]; ++b) {
                        for (int c = -reach[2]; c <= reach[2]; ++c) {
                            Vec3 vector{};
                            double squared_distance = 0.0;
                            for (int d = 0; d < 3; ++d) {
                                const double shift = static_cast<double>(a) * cell[d] +
                                                     static_cast<double>(b) * cell[3 + d] +
                                                     static_cast<double>(c) * cell[6 + d];
                                // Rows are later compared bit for bit, so the vector is formed in
                                // the stated order, (p_j + shift) - p_i. For few-bit positions and
                                // cells every step is exact, and for molecules the shift is 0,
                                // leaving one rounded subtraction.
                                vector[d] = (positions[j][d] + (periodic ? shift : 0.0)) - positions[i][d];
                                squared_distance += vector[d] * vector[d];
                            }
                            // Cuts at the inclusive limit and keeps self pairs; dpa_rows later
                            // applies the exclusive rule and the self rule per option set, so one
                            // candidate set serves every flag combination.
                            if (squared_distance > limit) {
                                continue;
                            }
                            // Label n + w_j - w_i. If atom j was wrapped by (1, 0, 0), atom i not
                            // at all, and the image is (-1, 0, 0), the label is (0, 0, 0): the
                            // pair lies in the zero image between the wrapped copies.
                            const Image label = {a + wraps[j][0] - wraps[i][0], b + wraps[j][1] - wraps[i][1],
                                                 c + wraps[j][2] - wraps[i][2]};
                            host.pairs.push_back({first + static_cast<std::int64_t>(i),
                                                  static_cast<std::int32_t>(first + static_cast<std::int64_t>(j)),
                                                  label, vector, squared_distance});
                        }
                    }
                }
            }
            // Closes row i after every neighbor j and every image has been tried.
            host.row_offsets.push_back(static_cast<std::int64_t>(host.pairs.size()));
        }
    }
    return host;
}

// The rows of a distance-sorted build from its candidates: the cutoff's and
// the self-image's rule applied, the float32 vector the float64 vector
// rounded once, rows sorted by the tie rule.
HostGraph dpa_rows(const HostGraph& candidates, double cutoff, const Options& options) {
    HostGraph host;
    host.row_offsets.push_back(0);
    const double limit = cutoff * cutoff;
    // One output row per candidate row, so the offsets keep their length and rows stay aligned
    // with atoms.
    for (std::size_t r = 0; r + 1 < candidates.row_offsets.size(); ++r) {
        std::vector<Pair> row;
        for (std::int64_t k = candidates.row_offsets[r]; k < candidates.row_offsets[r + 1]; ++k) {
            Pair pair = candidates.pairs[k];
            // The self pair is only the centre's own zero image; other images of the centre stay.
            const bool self = pair.neighbor == pair.centre && pair.image == Image{0, 0, 0};
            const bool kept = options.inclusive_cutoff ? pair.squared_distance <= limit : pair.squared_distance < limit;
            if (!kept || (self && !options.include_self)) {
                continue;
            }
            // Each component is rounded to float once and widened back; the squared distance keeps
            // its float64 value.
            if (options.float32_vectors) {
                for (double& x : pair.vector) {
                    x = static_cast<float>(x);
                }
            }
            row.push_back(pair);
        }
        // Sort key. With the image rule: distance, then squared image length, then image, then
        // neighbor. Without it, distance then neighbor, the zeros leaving those fields tied.
        const auto order = [&](const Pair& x) {
            const int length = x.image[0] * x.image[0] + x.image[1] * x.image[1] + x.image[2] * x.image[2];
            return options.image_tie_break ? std::make_tuple(x.squared_distance, length, x.image, x.neighbor)
                                           : std::make_tuple(x.squared_distance, 0, Image{}, x.neighbor);
        };
        // Without the image rule, equal distances of one neighbor go by image.
        std::sort(row.begin(), row.end(), [&](const Pair& x, const Pair& y) {
            // A centre, neighbor and image occur once per row, so no two entries have equal keys
            // and the unstable sort yields one order. In DpaTieRulesOrderEqualDistances, at the
            // image rule, (25, 0, (0, 0, 0), 1) precedes (25, 1, (-1, 0, 0), 0).
            return order(x) < order(y) || (order(x) == order(y) && x.image < y.image);
        });
        host.pairs.insert(host.pairs.end(), row.begin(), row.end());
        host.row_offsets.push_back(static_cast<std::int64_t>(host.pairs.size()));
    }
    return host;
}

// Candidates for this cutoff and wrap setting, filtered and sorted under the same options.
HostGraph brute_force_dpa_rows(const HostBatch& batch, double cutoff, const Options& options) {
    return dpa_rows(brute_force_dpa_candidates(batch, cutoff, options.wrap_positions), cutoff, options);
}

// Equal offsets mean equal row lengths. Every pair must then match in key, vector and squared
// distance bit for bit, and the first mismatch stops the test.
void expect_same_rows(const HostGraph& actual, const HostGraph& expected) {
    ASSERT_EQ(actual.row_offsets, expected.row_offsets);
    for (std::size_t k = 0; k < expected.pairs.size(); ++k) {
        const Pair& x = actual.pairs[k];
        const Pair& y = expected.pairs[k];
        ASSERT_EQ(x.key(), y.key()) << "pair " << k;
        ASSERT_EQ(x.vector, y.vector) << "pair " << k;
        ASSERT_EQ(x.squared_distance, y.squared_distance) << "pair " << k;
    }
}

// Deterministic points per seed from a 32-bit linear congruential generator; unsigned overflow
// wraps modulo 2^32.
std::vector<Vec3> random_points(std::uint32_t seed, int count, const Vec3& low, const Vec3& high) {
    std::uint32_t state = seed;
    const auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        // The top 24 bits of the state, scaled into [0, 1), so each coordinate falls in [low,
        // high).
        return (state >> 8) / 16777216.0;
    };
    std::vector<Vec3> points;
    for (int k = 0; k < count; ++k) {
        Vec3 p{};
        for (int d = 0; d < 3; ++d) {
            p[d] = low[d] + (high[d] - low[d]) * next();
        }
        points.push_back(p);
    }
    return points;
}

// The points on a grid of 2^-10 A: with cell entries of a few bits too, every
// sum of positions and lattice vectors of a structure below is exact.
std::vector<Vec3> grid_points(std::vector<Vec3> points) {
    for (Vec3& p : points) {
        for (double& x : p) {
            // Scales by 1024, rounds to an integer and scales back. For example, 0.3 becomes
            // 307.2, then 307, then 0.2998046875.
            x = std::ldexp(std::nearbyint(std::ldexp(x, 10)), -10);
        }
    }
    return points;
}

// Structures whose rows exercise every part of the search at cutoff 2.5; the
// crystals' positions and cells of few bits.
HostBatch search_batch() {
    HostBatch batch;
    // Molecules: a dense random cloud, one spread over many cutoffs with two
    // atoms on the same spot, and pairs exactly at the cutoff.
    batch.molecule(random_points(11, 60, {-2, -2, -2}, {2, 2, 2}));
    std::vector<Vec3> spread = random_points(12, 150, {-9, -1, 0}, {9, 14, 6});
    // A copy of point 7 gives two distinct atoms at distance 0, a zero-length pair that is not a
    // self pair.
    spread.push_back(spread[7]);
    batch.molecule(spread);
    // Atom 0 is exactly 2.5 from each of the others, (1.5, 2, 0), (1.5, -2, 0) and (-2.5, 0, 0),
    // all exact in binary; the inclusive and exclusive cutoffs must differ on them.
    batch.molecule({{0, 0, 0}, {1.5, 2.0, 0}, {1.5, -2.0, 0}, {-2.5, 0, 0}});
    // A periodic structure without atoms, taking no rows but sitting between structures that do.
    batch.periodic({}, cubic(2.0));
    // Small cells whose images repeat within the cutoff, with exact ties.
    batch.periodic({{0, 0, 0}}, cubic(1.0));
    batch.periodic({{0, 0, 0}, {0.5, 0.5, 0.5}}, cubic(1.5));
    // Triclinic and strongly skewed cells, some atoms outside the cell.
    batch.periodic(grid_points(random_points(13, 200, {-0.5, -0.5, -0.5}, {7.5, 7.5, 7.5})),
                   {7.0, 0, 0, 1.25, 6.625, 0, 0.625, 0.875, 6.125});
    batch.periodic(grid_points(random_points(14, 40, {0, 0, 0}, {4, 1.5, 3})),
                   {4.0, 0, 0, 3.75, 0.875, 0, 0.25, 0.375, 3.0});
    batch.molecule({});
    // A cell thinner than the cutoff along c.
    batch.periodic(grid_points(random_points(15, 30, {0, 0, 0}, {5, 5, 0.6875})), {5.0, 0, 0, 0, 5.0, 0, 0, 0, 0.6875});
    // Far outside its cell.
    batch.periodic({{0.5, 0.0, 0.0}, {29.0, 0.3, -12.0}, {3.0, 3.0, 3.0}}, cubic(4.0));
    // More cells than atoms, so cells share buckets: a cloud with a far
    // outlier, a sparse cloud with close pairs, and a sparse cell without wrapping.
    std::vector<Vec3> outlier = random_points(16, 50, {-2, -2, -2}, {2, 2, 2});
    // Two atoms 1.5 apart, hundreds of A from the cloud: one pair with a far empty region between.
    outlier.push_back({400.0, -250.0, 90.0});
    outlier.push_back({401.5, -250.0, 90.0});
    batch.molecule(outlier);
    std::vector<Vec3> sparse = random_points(17, 40, {0, 0, 0}, {60, 60, 60});
    for (int k = 0; k < 10; ++k) {
        // The first ten sparse points each get a partner at offset (0.8, -1.1, 0.4), about 1.42
        // away, inside the cutoff.
        sparse.push_back({sparse[k][0] + 0.8, sparse[k][1] - 1.1, sparse[k][2] + 0.4});
    }
    batch.molecule(sparse);
    batch.periodic(grid_points(random_points(18, 12, {-20, -20, -20}, {30, 30, 30})), cubic(3.0));
    // A cluster with a pair 1e8 away, and a crystal with one atom 1,000 cells away.
    std::vector<Vec3> far = random_points(19, 40, {0, 0, 0}, {6, 6, 6});
    // A pair of atoms about 1.58 apart, 1e8 away from the cluster.
    far.push_back({1e8, -7e7, 3e7});
    far.push_back({1e8 + 1.5, -7e7 + 0.5, 3e7});
    batch.molecule(far);
    std::vector<Vec3> stray = random_points(20, 4, {0, 0, 0}, {3, 3, 3});
    // At x = 3000.5 the atom is 1000 cubes of 3 away along x.
    stray.push_back({3000.5, 0.2, 1.1});
    batch.periodic(grid_points(stray), cubic(3.0));
    // A strongly sheared basis of a triclinic lattice, atoms inside and outside its cell.
    batch.periodic(grid_points(random_points(21, 8, {-1, -1, -1}, {5, 5, 5})),
                   {4.0, 0, 0, 1001.25, 3.75, 0, 0.625, 0.875, 3.375});
    return batch;
}

TEST_F(NeighborGraphTest, DpaRowsEqualTheBruteForceRowsExactly) {
    const HostBatch batch = search_batch();
    // Built once per wrap setting and filtered per flag combination by dpa_rows, since the
    // candidates keep the inclusive cutoff and self pairs.
    const HostGraph candidates[2] = {brute_force_dpa_candidates(batch, 2.5, false),
                                     brute_force_dpa_candidates(batch, 2.5, true)};
    // Bits 1, 2, 4, 8 and 16 select the five flags, so the loop covers all 32 combinations.
    for (int flags = 0; flags < 32; ++flags) {
        Options options;
        options.image_tie_break = flags & 1;
        options.include_self = flags & 2;
        options.wrap_positions = flags & 4;
        options.inclusive_cutoff = flags & 8;
        options.float32_vectors = flags & 16;
        SCOPED_TRACE(testing::Message() << "tie_break " << options.image_tie_break << " include_self "
                                        << options.include_self << " wrap " << options.wrap_positions << " inclusive "
                                        << options.inclusive_cutoff << " float32 " << options.float32_vectors);
        build(batch, 2.5, options);
        // Rows are checked against the candidates matching this build's wrap setting.
        expect_same_rows(download_graph(batch.atoms()), dpa_rows(candidates[options.wrap_positions], 2.5, options));
    }
}

TEST_F(NeighborGraphTest, LongRowsOfManyTiesEqualTheBruteForceRows) {
    // About 1,150 images of one atom in a unit cube, 24 or 48 at each
    // distance, rows of 2,300 pairs of two atoms in one, and rows of about
    // 1,000 of a dense crystal and short rows of a molecule beside them:
    // rows sorted by one thread each, and rows past its bound merged by a
    // thread per pair over 7 passes (ending in the records) and 8.
    HostBatch batch;
    // Atom 0 is alone in a unit cube, the molecule holds atoms 1 to 12, the two-atom cube atoms 13
    // and 14, and the last cube atoms 15 to 17.
    batch.periodic({{0.0, 0.0, 0.0}}, cubic(1.0));
    batch.molecule(random_points(23, 12, {0, 0, 0}, {4, 4, 4}));
    batch.periodic({{0.125, 0.25, 0.375}, {0.625, 0.5, 0.875}}, cubic(1.0));
    batch.periodic(random_points(22, 3, {0, 0, 0}, {1.5, 1.5, 1.5}), cubic(1.5));
    // Built with default options only to measure row lengths.
    const HostGraph reference = brute_force_dpa_rows(batch, 6.5, {});
    const auto length = [&](std::int64_t atom) { return reference.row(atom).size(); };
    // Pins each probed row to the size class named above, so a change of batch or cutoff that
    // moved a row across a bound fails here instead of testing less.
    ASSERT_GT(length(0), 1024u);
    ASSERT_LT(length(1), 16u);
    ASSERT_GT(length(13), 2048u);
    ASSERT_LE(length(15), 1024u);
    ASSERT_GT(length(15), 512u);
    // Two bits select the tie rule and self pairs; wrapping, the inclusive cutoff and float64
    // vectors stay at their defaults.
    for (int flags = 0; flags < 4; ++flags) {
        Options options;
        options.image_tie_break = flags & 1;
        options.include_self = flags & 2;
        SCOPED_TRACE(testing::Message() << "tie_break " << options.image_tie_break << " include_self "
                                        << options.include_self);
        build(batch, 6.5, options);
        expect_same_rows(download_graph(batch.atoms()), brute_force_dpa_rows(batch, 6.5, options));
    }
}

TEST_F(NeighborGraphTest, ShearedBasisFindsThePairsOfItsReducedBasis) {
    // Rows (4, 0, 0), (1e9, 4, 0), (0, 0, 4) span the cubic lattice of edge 4:
    // image (a, b, c) of the sheared basis is (a + 250,000,000 b, b, c) of the
    // cube, and integer coordinates keep every vector exact in both.
    const std::vector<Vec3> atoms = {{0, 0, 0}, {1, 2, 3}, {3, 1, 2}, {2, 3, 1}};
    HostBatch sheared;
    // b = (1e9, 4, 0) = 250,000,000 * (4, 0, 0) + (0, 4, 0), so both cells hold the same lattice.
    sheared.periodic(atoms, {4.0, 0, 0, 1e9, 4.0, 0, 0, 0, 4.0});
    HostBatch reduced;
    reduced.periodic(atoms, cubic(4.0));
    // Unwrapped, so that both place the atoms alike (the brute-force rows
    // cover a sheared cell with wrapping).
    for (const bool tie_break : {false, true}) {
        SCOPED_TRACE(tie_break);
        Options options;
        options.image_tie_break = tie_break;
        build(reduced, 6.0, options);
        HostGraph expected = download_graph(4);
        for (Pair& pair : expected.pairs) {
            // Converts cube labels to sheared ones: sheared a = cube a - 250,000,000 * b, the
            // inverse of the relation stated above.
            pair.image[0] -= 250000000 * pair.image[1];
        }
        build(sheared, 6.0, options);
        HostGraph actual = download_graph(4);
        // Equal offsets mean every atom has the same number of neighbors in both bases.
        ASSERT_EQ(actual.row_offsets, expected.row_offsets);
        // The labels differ, so do the tie orders: compare the pairs by key.
        const auto by_key = [](const Pair& x, const Pair& y) { return x.key() < y.key(); };
        std::sort(actual.pairs.begin(), actual.pairs.end(), by_key);
        std::sort(expected.pairs.begin(), expected.pairs.end(), by_key);
        for (std::size_t k = 0; k < expected.pairs.size(); ++k) {
            ASSERT_EQ(actual.pairs[k].key(), expected.pairs[k].key()) << k;
            ASSERT_EQ(actual.pairs[k].vector, expected.pairs[k].vector) << k;
            ASSERT_EQ(actual.pairs[k].squared_distance, expected.pairs[k].squared_distance) << k;
        }
    }
    // Shear 1e10 needs image labels beyond int32: refused where the labels
    // are returned; where the kernels alone read them, the pairs of the cube,
    // labelled by the images of the search frame (a reduced basis), so that
    // only an atom's own zero image has label 0.
    HostBatch beyond;
    // 2.5e9 * b exceeds the int32 maximum of about 2.147e9 for any b other than 0.
    beyond.periodic(atoms, {4.0, 0, 0, 1e10, 4.0, 0, 0, 0, 4.0});
    Options returned;
    returned.labels = GraphLabels::returned;
    VQ_EXPECT_ERROR(std::invalid_argument, build(beyond, 6.0, returned),
                    "CUDA DPA graph image labels exceed the int32 range");
    // Default internal labels with self pairs on: the build must succeed, and the self entries
    // test which label is zero.
    Options with_self;
    with_self.include_self = true;
    build(reduced, 6.0, with_self);
    HostGraph expected = download_graph(4);
    build(beyond, 6.0, with_self);
    HostGraph actual = download_graph(4);
    ASSERT_EQ(actual.row_offsets, expected.row_offsets);
    // Orders pairs by geometry alone, since the internal labels of the two cells differ.
    const auto geometry = [](const Pair& x) { return std::tuple(x.centre, x.neighbor, x.vector, x.squared_distance); };
    for (HostGraph* graph : {&actual, &expected}) {
        std::sort(graph->pairs.begin(), graph->pairs.end(),
                  [&](const Pair& x, const Pair& y) { return geometry(x) < geometry(y); });
    }
    for (std::size_t k = 0; k < expected.pairs.size(); ++k) {
        const Pair& pair = actual.pairs[k];
        ASSERT_EQ(geometry(pair), geometry(expected.pairs[k])) << k;
        // For an atom's own entries, label (0, 0, 0) must appear exactly on the zero-length entry.
        if (pair.neighbor == pair.centre) {
            EXPECT_EQ(pair.image == (Image{0, 0, 0}), pair.squared_distance == 0.0) << k;
        }
    }
    // One label per translate of a neighbor.
    std::vector<std::tuple<std::int64_t, std::int32_t, Image>> keys;
    for (const Pair& pair : actual.pairs) {
        keys.push_back(pair.key());
    }
    std::sort(keys.begin(), keys.end());
    // adjacent_find returns end only when no two sorted keys are equal, so no neighbor translate
    // carries two labels.
    EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());
}

// ---------------------------------------------------------------------------
// Both orderings

TEST_F(NeighborGraphTest, PairsExactlyAtTheCutoffNeedInclusiveCutoff) {
    HostBatch molecule;
    // Atom 0 lies 3 from atom 1 and 4 from atom 2, and atoms 1 and 2 lie 5 apart.
    molecule.molecule({{0.0, 0.0, 0.0}, {3.0, 0.0, 0.0}, {0.0, 4.0, 0.0}});
    HostBatch crystal;
    crystal.periodic({{1.0, 1.0, 1.0}}, cubic(4.0));
    struct Case {
        const HostBatch* batch;
        double cutoff;
        bool inclusive;
        std::size_t pairs;
    };
    // Cutoff 3 keeps the pair at 3 in both directions only when inclusive (2 or 0). Cutoff 5 keeps
    // all three pairs inclusively (6) but drops the pair at 5 exclusively (4). The cube atom's six
    // images at 4 appear only inclusively.
    const Case cases[] = {
        {&molecule, 3.0, true, 2},  {&molecule, 3.0, false, 0}, {&molecule, 5.0, true, 6},
        {&molecule, 5.0, false, 4}, {&crystal, 4.0, true, 6},   {&crystal, 4.0, false, 0},
    };
    for (const Case& c : cases) {
        for (const int ordering : {int(GraphOrdering::dpa), int(GraphOrdering::canonical)}) {
            SCOPED_TRACE(testing::Message()
                         << "cutoff " << c.cutoff << " inclusive " << c.inclusive << " ordering " << ordering);
            Options options;
            options.inclusive_cutoff = c.inclusive;
            options.ordering = ordering;
            build(*c.batch, c.cutoff, options);
            const HostGraph host = download_graph(c.batch->offsets.back());
            EXPECT_EQ(host.pairs.size(), c.pairs);
            expect_same_pair_set(host.pairs, reference_pairs(*c.batch, c.cutoff, false, c.inclusive));
        }
    }
}

TEST_F(NeighborGraphTest, BothOrderingsFindTheReferencePairs) {
    const HostBatch batch = mixed_batch();
    for (const bool include_self : {true, false}) {
        for (const bool inclusive : {true, false}) {
            // 7 is neither named ordering and must still build the reference set for every flag
            // combination.
            for (const int ordering : {int(GraphOrdering::dpa), int(GraphOrdering::canonical), 7}) {
                SCOPED_TRACE(testing::Message() << "include_self " << include_self << " inclusive " << inclusive
                                                << " ordering " << ordering);
                Options options;
                options.include_self = include_self;
                options.inclusive_cutoff = inclusive;
                options.ordering = ordering;
                build(batch, 3.7, options);
                const HostGraph host = download_graph(batch.offsets.back());
                expect_same_pair_set(host.pairs, reference_pairs(batch, 3.7, include_self, inclusive));
                for (const Pair& pair : host.pairs) {
                    // Neighbors stay in the centre's structure; the molecule only has the zero image.
                    const bool in_crystal = pair.centre < 5;
                    EXPECT_EQ(pair.neighbor < 5, in_crystal);
                    if (!in_crystal) {
                        EXPECT_EQ(pair.image, (Image{0, 0, 0}));
                    }
                }
            }
        }
    }
}

TEST_F(NeighborGraphTest, StructuresOfManyCellsKeepEveryPair) {
    // 300 atoms in three search cells per axis, neighbours across the cell faces.
    HostBatch batch;
    batch.periodic(random_points(12345, 300, {0, 0, 0}, {6, 6, 6}), cubic(6.0));
    for (const int ordering : {int(GraphOrdering::dpa), int(GraphOrdering::canonical)}) {
        SCOPED_TRACE(ordering);
        build(batch, 2.0, with_ordering({}, ordering));
        // Images out to 2 suffice for a 6 A cube at cutoff 2.
        expect_same_pair_set(download_graph(300).pairs, reference_pairs(batch, 2.0, false, true, 2));
    }
}

TEST_F(NeighborGraphTest, AtomsOutsideTheirCellKeepAllTheirPairs) {
    HostBatch batch;
    // Atom 1 at x = 29 is 2.9 cubes of 10 from the origin.
    batch.periodic({{0.5, 0.0, 0.0}, {29.0, 0.0, 0.0}}, cubic(10.0));
    for (const int ordering : {int(GraphOrdering::canonical), int(GraphOrdering::dpa)}) {
        SCOPED_TRACE(ordering);
        build(batch, 3.0, with_ordering({}, ordering));
        const HostGraph host = download_graph(2);
        expect_same_pair_set(host.pairs, reference_pairs(batch, 3.0, false, true));
        const std::vector<Pair> row = host.row(0);
        const auto found = std::find_if(row.begin(), row.end(), [](const Pair& p) { return p.neighbor == 1; });
        ASSERT_NE(found, row.end());
        // Its nearest translate to atom 0 is at 29 - 30 = -1, image -3, so the vector's x is -1.5
        // and the squared distance 2.25.
        EXPECT_EQ(found->image, (Image{-3, 0, 0}));
        EXPECT_NEAR(found->squared_distance, 2.25, 1e-12);
    }
}

// ---------------------------------------------------------------------------
// Canonical ordering

TEST_F(NeighborGraphTest, CanonicalRowsFollowTheCellScan) {
    // Along x the grid has two cells: [0, 2) holds atoms 1 and 2, [2, 4] holds
    // atoms 0, 3 and 4. Rows list the lower cell first, each cell by atom index.
    HostBatch batch;
    batch.molecule({{3.0, 0.0, 0.0}, {1.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, {4.0, 0.0, 0.0}, {2.4, 0.0, 0.0}});
    Options options = with_ordering({}, GraphOrdering::canonical);
    options.include_self = true;
    build(batch, 1.5, options);
    const HostGraph host = download_graph(5);
    // Atom 4 at 2.4 reaches atom 1 at 1 (1.4) in the lower cell, then atom 0 at 3 (0.6) and itself
    // in the upper one; atom 3 at 1.6 is outside, giving {1, 0, 4}.
    const std::vector<std::vector<std::int32_t>> expected = {{0, 3, 4}, {1, 2, 4}, {1, 2}, {0, 3}, {1, 0, 4}};
    for (std::int64_t i = 0; i < 5; ++i) {
        EXPECT_EQ(neighbors_of(host.row(i)), expected[i]) << "atom " << i;
    }
}

TEST_F(NeighborGraphTest, CanonicalImagesFollowTheCellScan) {
    // One atom in a unit cube with cutoff 1.5: entries span images -2 .. 2 per
    // axis in a grid of two cells per axis (images below 0 in the lower one).
    HostBatch batch;
    batch.periodic({{0.0, 0.0, 0.0}}, cubic(1.0));
    for (const bool include_self : {false, true}) {
        SCOPED_TRACE(include_self);
        Options options = with_ordering({}, GraphOrdering::canonical);
        options.include_self = include_self;
        build(batch, 1.5, options);
        const HostGraph host = download_graph(1);

        std::vector<Image> expected;
        for (int a = -2; a <= 2; ++a) {
            for (int b = -2; b <= 2; ++b) {
                for (int c = -2; c <= 2; ++c) {
                    const int length = a * a + b * b + c * c;
                    if (length <= 2 && (length > 0 || include_self)) {
                        expected.push_back({a, b, c});
                    }
                }
            }
        }
        // Ranks cells by the image signs, z first, then y, then x, and within a cell
        // lexicographically. The first cell with entries holds only (0, -1, -1), because all three
        // components negative would make the length at least 3.
        const auto scan_key = [](const Image& n) {
            return std::make_tuple(n[2] >= 0, n[1] >= 0, n[0] >= 0, n[0], n[1], n[2]);
        };
        std::sort(expected.begin(), expected.end(),
                  [&](const Image& x, const Image& y) { return scan_key(x) < scan_key(y); });
        std::vector<Image> images;
        for (const Pair& pair : host.pairs) {
            images.push_back(pair.image);
        }
        EXPECT_EQ(images, expected);
        if (include_self) {
            // Unlike a distance-sorted row, the self entry sits in the all-non-negative cell, not
            // at the front.
            EXPECT_NE(images.front(), (Image{0, 0, 0}));
        }
    }
}

TEST_F(NeighborGraphTest, CanonicalRowsRepeatExactly) {
    const HostBatch batch = mixed_batch();
    const Options canonical = with_ordering({}, GraphOrdering::canonical);
    build(batch, 3.7, canonical);
    const HostGraph first = download_graph(batch.offsets.back());
    // A dpa build at another cutoff in between rewrites the shared buffers before the canonical
    // rows are repeated.
    build(batch, 2.0, {});
    build(batch, 3.7, canonical);
    const HostGraph second = download_graph(batch.offsets.back());
    ASSERT_EQ(first.row_offsets, second.row_offsets);
    ASSERT_EQ(first.pairs.size(), second.pairs.size());
    for (std::size_t k = 0; k < first.pairs.size(); ++k) {
        EXPECT_EQ(first.pairs[k].key(), second.pairs[k].key());
        EXPECT_EQ(first.pairs[k].vector, second.pairs[k].vector);
    }
}

TEST_F(NeighborGraphTest, CanonicalRowsOfAFoldedFrameFollowItsCellScan) {
    // Rows (4, 0, 0), (1600, 4, 0), (1600, 1600, 4) span the cubic lattice of
    // edge 4, whose frame is searched: the atom's folded copy sits in the
    // middle cell of a grid of four 5 A cells per axis, its images at -4 and
    // +4 in the cells on either side. Labels are in the given basis; integer
    // coordinates keep every vector exact.
    HostBatch batch;
    batch.periodic({{0.0, 0.0, 0.0}}, {4.0, 0, 0, 1600, 4.0, 0, 1600, 1600, 4.0});
    const std::vector<Vec3> scan = {{0, 0, -4}, {0, -4, 0}, {-4, 0, 0}, {4, 0, 0}, {0, 4, 0}, {0, 0, 4}};
    // Labels in the given basis: (0, 4, 0) = b - 400 a gives (-400, 1, 0), and (0, 0, 4) = c - 400
    // b + 159,600 a gives (159600, -400, 1).
    const std::vector<Image> labels = {{-159600, 400, -1}, {400, -1, 0}, {-1, 0, 0},
                                       {1, 0, 0},          {-400, 1, 0}, {159600, -400, 1}};
    for (const bool include_self : {false, true}) {
        SCOPED_TRACE(include_self);
        Options options = with_ordering({}, GraphOrdering::canonical);
        options.include_self = include_self;
        build(batch, 4.5, options);
        const HostGraph first = download_graph(1);
        // A second build of the same batch must give the same rows bit for bit.
        build(batch, 4.5, options);
        const HostGraph second = download_graph(1);
        std::vector<Vec3> vectors;
        std::vector<Image> images;
        for (std::size_t k = 0; k < first.pairs.size(); ++k) {
            vectors.push_back(first.pairs[k].vector);
            images.push_back(first.pairs[k].image);
            EXPECT_EQ(first.pairs[k].key(), second.pairs[k].key());
            EXPECT_EQ(first.pairs[k].vector, second.pairs[k].vector);
        }
        std::vector<Vec3> expected_vectors = scan;
        std::vector<Image> expected_images = labels;
        if (include_self) {
            // The atom's own entry lies in the middle cell, between its images along x.
            expected_vectors.insert(expected_vectors.begin() + 3, Vec3{0, 0, 0});
            expected_images.insert(expected_images.begin() + 3, Image{0, 0, 0});
        }
        EXPECT_EQ(vectors, expected_vectors);
        EXPECT_EQ(images, expected_images);
    }
}

TEST_F(NeighborGraphTest, CanonicalUnwrappedAtomsKeepThePairsOfTheirWrappedCopies) {
    // The second atom 1000 cells away along each axis of a cube, and tens of
    // cells away in a triclinic cell: each pair is the wrapped pair, its label
    // moved by the atoms' offsets.
    struct Case {
        Cell cell;
        std::vector<Vec3> wrapped;
        Image offset;
        double cutoff;
    };
    const std::vector<Case> cases = {
        {cubic(4.0), {{0, 0, 0}, {1, 0, 0}}, {1000, 1000, 1000}, 4.5},
        {kTriclinic, {{0.2, 0.3, 0.1}, {2.1, 1.7, 2.5}, {3.0, 0.4, 1.2}}, {-30, 20, 10}, 3.9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset[0]);
        HostBatch wrapped;
        wrapped.periodic(c.wrapped, c.cell);
        std::vector<Vec3> unwrapped = c.wrapped;
        for (int d = 0; d < 3; ++d) {
            for (int k = 0; k < 3; ++k) {
                // Only atom 1 moves, by offset[k] lattice vectors along each k.
                unwrapped[1][d] += c.offset[k] * c.cell[3 * k + d];
            }
        }
        HostBatch batch;
        batch.periodic(unwrapped, c.cell);
        std::vector<Pair> expected = reference_pairs(wrapped, c.cutoff, false, true);
        for (Pair& pair : expected) {
            // +1 when only the neighbor is atom 1, -1 when only the centre is, 0 when both or
            // neither. In the cube, pair 0 to 1 at image (0, 0, 0) becomes (-1000, -1000, -1000).
            const int moved = (pair.neighbor == 1) - (pair.centre == 1);
            for (int k = 0; k < 3; ++k) {
                pair.image[k] -= moved * c.offset[k];
            }
        }
        build(batch, c.cutoff, with_ordering({}, GraphOrdering::canonical));
        const HostGraph host = download_graph(batch.atoms());
        expect_same_pair_set(host.pairs, expected);
        if (c.offset[0] == 1000) {
            // In the 4 A cube at 4.5 each atom sees its own six images at 4 and six translates of
            // the other atom: at 1, at 3, and four at about 4.12; 12 per row, 24 in all.
            EXPECT_EQ(host.pairs.size(), 24u);
        }
    }
}

TEST_F(NeighborGraphTest, CanonicalSparseGridsKeepTheirBucketsToTheirEntries) {
    // Two atoms 2000 A apart along each axis at cutoff 1 span 8e9 cells of one
    // cutoff; a cluster with a far atom as many. Their buckets are hashed, at
    // most four per entry, and every pair is still found.
    std::vector<Vec3> cluster = random_points(31, 40, {0, 0, 0}, {4, 4, 4});
    cluster.push_back({2000.0, -1500.0, 900.0});
    cluster.push_back({2000.5, -1500.0, 900.0});
    HostBatch batch;
    batch.molecule({{0, 0, 0}, {2000, 2000, 2000}});
    batch.molecule(cluster);
    for (const bool include_self : {false, true}) {
        SCOPED_TRACE(include_self);
        Options options = with_ordering({}, GraphOrdering::canonical);
        options.include_self = include_self;
        build(batch, 1.0, options);
        expect_same_pair_set(download_graph(batch.atoms()).pairs, reference_pairs(batch, 1.0, include_self, true));
        // The bucket table stays within four buckets per atom plus one, far below the cell count
        // of the grid.
        EXPECT_LE(graph.cell_counts.capacity(), 4 * batch.atoms() + 1);
    }
}

// ---------------------------------------------------------------------------
// Checks, errors and buffers

TEST_F(NeighborGraphTest, BatchWithoutAtomsBuildsNothing) {
    HostBatch batch;
    // periodic and molecule return the batch, so the calls chain: an empty cube, then an empty
    // molecule.
    batch.periodic({}, cubic(2.0)).molecule({});
    upload_structure_batch(device_batch, context, batch.view());
    const std::uint64_t allocations = standin::allocation_count();
    // Nonzero values show that a build without atoms resets the counts.
    graph.pair_count = 5;
    graph.max_row_length = 3;
    for (const int ordering : {int(GraphOrdering::dpa), int(GraphOrdering::canonical)}) {
        Options options = with_ordering({}, ordering);
        options.wrap_positions = true;  // checked only once there are atoms
        build_uploaded(batch, 2.5, options);
        EXPECT_EQ(graph.pair_count, 0);
        EXPECT_EQ(graph.max_row_length, 0);
    }
    // No allocation for either ordering, and row_offsets stays unallocated.
    EXPECT_EQ(standin::allocation_count(), allocations);
    EXPECT_EQ(graph.row_offsets.get(), nullptr);
    // The cutoff is still checked when there are no atoms.
    VQ_EXPECT_ERROR(std::invalid_argument, build_uploaded(batch, 0.0, {}), "CUDA DPA graph cutoff must be positive");
}

TEST_F(NeighborGraphTest, BadArgumentsFailWithTheirMessages) {
    HostBatch crystal;
    crystal.periodic({{0.0, 0.0, 0.0}, {0.5, 0.5, 0.5}}, cubic(2.0));
    // Zero, negative, infinite and NaN cutoffs all fail with one message.
    for (const double cutoff :
         {0.0, -1.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        SCOPED_TRACE(cutoff);
        VQ_EXPECT_ERROR(std::invalid_argument, build(crystal, cutoff), "CUDA DPA graph cutoff must be positive");
    }

    Options canonical_wrapped = with_ordering({}, GraphOrdering::canonical);
    canonical_wrapped.wrap_positions = true;
    VQ_EXPECT_ERROR(std::invalid_argument, build(crystal, 1.0, canonical_wrapped),
                    "canonical CUDA graph ordering requires unnormalized positions");

    // A view that does not describe the uploaded batch.
    HostBatch smaller;
    smaller.periodic({{0.0, 0.0, 0.0}}, cubic(2.0));
    // The uploaded crystal has two atoms and the view one, so the shapes disagree.
    upload_structure_batch(device_batch, context, crystal.view());
    VQ_EXPECT_ERROR(std::invalid_argument, build_uploaded(smaller, 1.0, {}),
                    "CUDA DPA host and device batches have different shapes");

    struct Case {
        HostBatch batch;
        double cutoff;
        int ordering;
        const char* message;
    };
    std::vector<Case> invalid;
    invalid.push_back({HostBatch().add({{0, 0, 0}}, cubic(2.0), {1, 1, 0}), 1.0, GraphOrdering::dpa,
                       "CUDA DPA supports all-zero or all-one pbc per structure"});
    // Rows (1, 0, 0) and (2, 0, 0) are parallel, so the second structure's cell is singular; the
    // molecule before it leaves that structure second.
    invalid.push_back({HostBatch().molecule({{0, 0, 0}}).periodic({{0, 0, 0}}, {1, 0, 0, 2, 0, 0, 0, 0, 1}), 1.0,
                       GraphOrdering::canonical, "cannot build a CUDA DPA graph from a singular cell"});
    invalid.push_back({HostBatch().periodic({{0, 0, 0}}, cubic(1e-3)), 1e7, GraphOrdering::dpa,
                       "CUDA DPA periodic image range is too large"});
    invalid.push_back({HostBatch().molecule({{0, 0, 0}, {1e12, 0, 0}}), 1e-3, GraphOrdering::canonical,
                       "CUDA canonical graph dimensions are too large"});
    for (Case& c : invalid) {
        SCOPED_TRACE(c.message);
        // Preset so the check below shows that a failed build leaves pair_count at 0.
        graph.pair_count = 9;
        VQ_EXPECT_ERROR(std::invalid_argument, build(c.batch, c.cutoff, with_ordering({}, c.ordering)), c.message);
        EXPECT_EQ(graph.pair_count, 0);
    }

    std::vector<Vec3> many_atoms;
    for (int k = 0; k < 2100; ++k) {
        // 2100 points in a unit cube on a 10 by 10 by 21 grid, spaced 0.1, 0.1 and 0.04.
        many_atoms.push_back({(k % 10) * 0.1, (k / 10 % 10) * 0.1, (k / 100) * 0.04});
    }
    std::vector<Case> oversized;
    // More than int32 images: more windows, or entries, than int32 counts.
    oversized.push_back(
        {HostBatch().periodic({{0, 0, 0}}, cubic(1.0)), 1000.0, GraphOrdering::dpa, "CUDA DPA graph is too large"});
    oversized.push_back({HostBatch().periodic({{0, 0, 0}}, cubic(1.0)), 1000.0, GraphOrdering::canonical,
                         "CUDA canonical graph is too large"});
    // 101^3 images of 2100 atoms exceed the int32 entry space.
    oversized.push_back({HostBatch().periodic(many_atoms, cubic(1.0)), 49.0, GraphOrdering::canonical,
                         "CUDA canonical graph is too large"});
    // Unwrapped over 1000 cells, folded into the cell: still 101^3 images of 2100 atoms.
    std::vector<Vec3> unwrapped = many_atoms;
    // The last atom moves 1000 cells along x; the expected error stays the same.
    unwrapped.back()[0] += 1000.0;
    oversized.push_back({HostBatch().periodic(unwrapped, cubic(1.0)), 49.0, GraphOrdering::canonical,
                         "CUDA canonical graph is too large"});
    // 1,200 atoms each alone in a unit cube walk 123^3 windows each, 2.2e9 in
    // all, with rows of 7.6e5 neighbors each.
    HostBatch lone_atoms;
    for (int k = 0; k < 1200; ++k) {
        lone_atoms.periodic({{0, 0, 0}}, cubic(1.0));
    }
    oversized.push_back({lone_atoms, 60.0, GraphOrdering::dpa, "CUDA DPA graph is too large"});
    // One such atom at a cutoff of 400 A surely has 2.6e8 neighbors.
    oversized.push_back({HostBatch().periodic({{0, 0, 0}}, cubic(1.0)), 400.0, GraphOrdering::dpa,
                         "CUDA DPA graph has an atom with more than 1048576 neighbors"});
    // 100 atoms of a 10 A cube: 1.9e8 windows, but surely 8e9 pairs.
    oversized.push_back({HostBatch().periodic(random_points(7, 100, {0, 0, 0}, {10, 10, 10}), cubic(10.0)), 600.0,
                         GraphOrdering::dpa, "CUDA DPA graph is too large"});
    for (Case& c : oversized) {
        SCOPED_TRACE(c.message);
        // Each case is uploaded first, so only the build's allocations are counted.
        upload_structure_batch(device_batch, context, c.batch.view());
        const std::uint64_t allocations = standin::allocation_count();
        // Size limits raise CudaOutOfMemory, not invalid_argument, and must be found before
        // anything is allocated.
        VQ_EXPECT_ERROR(CudaOutOfMemory, build_uploaded(c.batch, c.cutoff, with_ordering({}, c.ordering)), c.message);
        EXPECT_EQ(standin::allocation_count(), allocations) << "device work before the host checks";
    }
}

TEST_F(NeighborGraphTest, RepeatedBuildsReuseEveryBuffer) {
    const HostBatch batch = mixed_batch();
    HostBatch smaller;
    smaller.periodic({{0.1, 0.2, 0.3}, {1.0, 1.1, 1.2}}, kTriclinic);
    const Options canonical = with_ordering({}, GraphOrdering::canonical);
    // One build of each ordering grows every buffer; the builds after the count must not allocate.
    build(batch, 3.7, {});
    build(batch, 3.7, canonical);
    const std::uint64_t allocations = standin::allocation_count();
    build(batch, 3.7, {});
    build(batch, 3.7, canonical);
    build(smaller, 3.0, {});
    build(smaller, 3.0, canonical);
    EXPECT_EQ(standin::allocation_count(), allocations);
    // The last build was the two-atom canonical one, so the graph holds two rows.
    expect_same_pair_set(download_graph(2).pairs, reference_pairs(smaller, 3.0, false, true));
}

TEST_F(NeighborGraphTest, RepeatedBuildUploadsItsTablesInOneCopy) {
    HostBatch batch = mixed_batch();
    // One more cube beside the mixed batch, with two atoms.
    batch.periodic({{0.2, 0.1, 0.0}, {1.4, 1.5, 1.3}}, cubic(2.9));
    upload_structure_batch(device_batch, context, batch.view());
    for (const int ordering : {int(GraphOrdering::dpa), int(GraphOrdering::canonical)}) {
        SCOPED_TRACE(ordering);
        // A first build sizes the buffers, so the counted one can be compared against zero
        // allocations.
        build_uploaded(batch, 3.7, with_ordering({}, ordering));
        standin::reset_counters();
        standin::set_counting(true);
        build_uploaded(batch, 3.7, with_ordering({}, ordering));
        standin::set_counting(false);
        const standin::DeviceCounters counted = standin::counters();
        EXPECT_EQ(counted.host_to_device_copies, 1u);
        EXPECT_EQ(counted.allocations, 0u);
        EXPECT_EQ(counted.frees, 0u);
        // The row pass's pair count, overflow flag and longest row in one record, one copy.
        EXPECT_EQ(counted.device_to_host_copies, 1u);
        EXPECT_EQ(counted.host_waits, 1u);
        // The end of the last cell comes from the scan, not from the host.
        expect_same_pair_set(download_graph(batch.offsets.back()).pairs, reference_pairs(batch, 3.7, false, true));
    }
}

TEST_F(NeighborGraphTest, TablePackAlignsEveryTableAndUploadsThemTogether) {
    // Tables are laid out in the order they are added, each offset aligned to max_align_t, a
    // zero-length table included.
    TablePack pack;
    const PackedTable<std::int32_t> ints = pack.add<std::int32_t>(3);
    const PackedTable<double> doubles = pack.add<double>(5);
    const PackedTable<std::int32_t> none = pack.add<std::int32_t>(0);
    const PackedTable<std::int64_t> longs = pack.add<std::int64_t>(1);
    for (const std::size_t offset : {ints.offset, doubles.offset, none.offset, longs.offset}) {
        EXPECT_EQ(offset % alignof(std::max_align_t), 0u) << offset;
    }
    EXPECT_GE(doubles.offset, 3 * sizeof(std::int32_t));
    EXPECT_GE(longs.offset, doubles.offset + 5 * sizeof(double));
    // The pack ends right after its last table, with no trailing padding.
    EXPECT_EQ(pack.bytes(), static_cast<std::int64_t>(longs.offset + sizeof(std::int64_t)));
    EXPECT_EQ(pack.host(longs)[0], 0);  // tables start zeroed
    std::copy_n(std::vector<std::int32_t>{7, -8, 9}.begin(), 3, pack.host(ints));
    for (int k = 0; k < 5; ++k) {
        pack.host(doubles)[k] = 0.5 * k - 1.0;
    }
    pack.host(longs)[0] = std::int64_t{1} << 40;

    DeviceAllocation<std::byte> buffer;
    pack.upload(buffer, context.stream);
    context.synchronize();
    // The first upload sizes the buffer to exactly pack.bytes().
    EXPECT_EQ(buffer.capacity(), pack.bytes());
    EXPECT_EQ(download(pack.device(ints), 3), (std::vector<std::int32_t>{7, -8, 9}));
    EXPECT_EQ(download(pack.device(doubles), 5), (std::vector<double>{-1.0, -0.5, 0.0, 0.5, 1.0}));
    EXPECT_EQ(download(pack.device(longs), 1), (std::vector<std::int64_t>{std::int64_t{1} << 40}));

    // A smaller pack reuses the buffer.
    TablePack smaller;
    const PackedTable<double> pair = smaller.add<double>(2);
    smaller.host(pair)[1] = 3.25;
    const std::byte* const first = buffer.get();
    const std::uint64_t allocations = standin::allocation_count();
    smaller.upload(buffer, context.stream);
    context.synchronize();
    EXPECT_EQ(standin::allocation_count(), allocations);
    EXPECT_EQ(buffer.get(), first);
    // Entry 0 was never written and reads 0.0, so the smaller pack's zeroed host table replaces
    // the old contents instead of leaving them.
    EXPECT_EQ(download(smaller.device(pair), 2), (std::vector<double>{0.0, 3.25}));
}

TEST_F(NeighborGraphTest, FailedAllocationLeavesAGraphThatBuildsAgain) {
    const HostBatch batch = mixed_batch();
    upload_structure_batch(device_batch, context, batch.view());
    for (const int ordering : {int(GraphOrdering::dpa), int(GraphOrdering::canonical)}) {
        SCOPED_TRACE(ordering);
        // Released first so the build must allocate again and the third allocation can fail.
        graph.release();
        standin::fail_nth_allocation(3);
        VQ_EXPECT_ERROR(CudaOutOfMemory, build_uploaded(batch, 3.7, with_ordering({}, ordering)),
                        "could not allocate CUDA neighbor workspace: out of memory");
        EXPECT_EQ(graph.pair_count, 0);
        // cudaGetLastError also clears the error, so this checks that the failure left no pending
        // CUDA error.
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        build_uploaded(batch, 3.7, with_ordering({}, ordering));
        expect_same_pair_set(download_graph(batch.offsets.back()).pairs, reference_pairs(batch, 3.7, false, true));
    }
}

TEST_F(NeighborGraphTest, GrowthHelpersAndRelease) {
    const std::uint64_t bytes = standin::bytes_in_use();
    {
        DeviceAllocation<std::int32_t> ints;
        // A zero count leaves the buffer unallocated, with capacity 0.
        upload_graph_buffer<std::int32_t>(ints, nullptr, 0, context.stream);
        EXPECT_EQ(ints.get(), nullptr);
        EXPECT_EQ(ints.capacity(), 0);

        const std::vector<std::int32_t> values = {4, 5, 6};
        upload_graph_buffer(ints, values.data(), 3, context.stream);
        std::int32_t* const first = ints.get();
        reserve_graph_buffer(ints, 2);  // fits: kept with its contents
        EXPECT_EQ(ints.get(), first);
        context.synchronize();
        EXPECT_EQ(download(ints.get(), 3), values);
        // A larger request grows the buffer to exactly the requested capacity.
        reserve_graph_buffer(ints, 8);
        EXPECT_EQ(ints.capacity(), 8);
    }
    // Leaving the scope frees the buffer, bringing device memory back to the starting level.
    EXPECT_EQ(standin::bytes_in_use(), bytes);

    build(mixed_batch(), 3.7, with_ordering({}, GraphOrdering::canonical));
    EXPECT_GT(standin::bytes_in_use(), bytes);
    graph.release();
    // A second release is allowed and changes nothing.
    graph.release();
    EXPECT_EQ(graph.row_offsets.get(), nullptr);
    EXPECT_EQ(graph.entry_positions.get(), nullptr);
    EXPECT_EQ(graph.row_offsets.capacity(), 0);
    EXPECT_EQ(graph.pair_count, 0);
    device_batch.release();
    // With the graph and the device batch released, only the context's own algorithm storage
    // remains above the starting level.
    EXPECT_EQ(standin::bytes_in_use(), bytes + context.algorithm_storage.bytes());  // the context keeps its own
}

}  // namespace
}  // namespace velloquarin::cuda
