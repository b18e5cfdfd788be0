// The neighbor graph a backend keeps between builds, its two builders, and the
// grow-only device buffer helpers and table pack that every graph builder uses.
#pragma once

#include <cuda_runtime.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "cuda/core/batch.h"
#include "cuda/core/context.h"
#include "cuda/core/device_allocation.h"
#include "cuda/core/structure_batch.h"
#include "cuda/graph/pair_graph_view.h"

namespace velloquarin::cuda {

// The families on the distance-sorted graph walk a row in one thread (a
// sorted-distance row, a SOAP or ACSF centre): 2^20 neighbors, 1,500 times the
// row of an atom of water at a 10 A cutoff, are about a millisecond of one GPU
// thread per pass over them, so no row holds more.
constexpr std::int64_t kMaxDpaRowLength = std::int64_t{1} << 20;

// Row order of a build. The `ordering` argument of `build_neighbor_graph` is
// an int: 1 is canonical, every other value is dpa.
enum GraphOrdering : int {
    dpa = 0,        // rows sorted by squared distance
    canonical = 1,  // rows in a fixed cell-scan order
};

// What a build's image labels are for. Only a result that returns them
// ("NeighborList"'s pair records, "SphericalExpansionByPair"'s) needs them in
// the given basis, and so refuses a structure whose labels there could pass
// int32; elsewhere they only order ties and tell an atom's own zero image
// apart, and a structure whose given-basis labels could pass int32 is
// labelled by the images of its search frame instead (int32 by the frame's
// bounds).
enum class GraphLabels {
    internal,  // read by the kernels only
    returned,  // part of the result
};

// What the host reads of a build's row pass, gathered on the device so that
// it comes back in one copy (each copy into pageable memory is a wait).
struct GraphRowTotals {
    std::int64_t pairs;
    std::int32_t overflow;        // a row longer than int32 counts
    std::int32_t label_overflow;  // an image label beyond int32 (right after `overflow`: one copy fills both)
    std::int32_t longest_row;
    std::int64_t long_row_pairs;  // distance-sorted: pairs of the rows the passes sort
};

// Device arrays of the pairs of the last build, and the builders' workspace.
// Buffers only grow (DeviceAllocation::ensure); capacities count elements, not bytes.
struct NeighborGraph {
    DeviceAllocation<std::int64_t> row_offsets;  // n_atoms + 1
    DeviceAllocation<std::int32_t> neighbors;    // one per pair: global atom index
    DeviceAllocation<std::int32_t> images;       // three per pair: a, b, c
    DeviceAllocation<double> vectors;            // three per pair
    DeviceAllocation<double> squared_distances;  // one per pair
    std::int64_t pair_count = 0;
    std::int64_t max_row_length = 0;
    bool fixed_stride = false;  // NEP slot layout: row i at [i * stride, i * stride + neighbor_counts[i])
    std::int64_t stride = 0;

    // Workspace, read by the builders only (except neighbor_counts).
    DeviceAllocation<std::byte> tables;                // the last build's TablePack
    DeviceAllocation<std::int32_t> neighbor_counts;    // one per atom
    DeviceAllocation<std::int64_t> fold_labels;        // 3 per atom: given-basis label of its fold (distance-sorted)
    DeviceAllocation<std::int32_t> entry_atoms;        // 1 per entry
    DeviceAllocation<std::int32_t> entry_images;       // 3 per entry
    DeviceAllocation<double> entry_positions;          // 3 per entry
    DeviceAllocation<std::int32_t> structure_of_atom;  // 1 per atom (distance-sorted)
    DeviceAllocation<std::int32_t> cell_counts;        // cells + 1: the last stays 0
    DeviceAllocation<std::int32_t> cell_starts;        // cells + 1
    DeviceAllocation<std::int32_t> sort_values;        // 1 per entry or atom
    DeviceAllocation<std::int32_t> sort_keys;          // 1 per entry or atom
    DeviceAllocation<std::int32_t> item_cells;         // cell of each entry or atom
    DeviceAllocation<std::int32_t> cell_coordinates;   // 3 per bucket slot or hashed entry: its cell
    DeviceAllocation<double> search_positions;         // 3 per atom: folded into the frame's cell
    DeviceAllocation<std::int32_t> home_images;        // 3 per atom: frame image of that fold
    DeviceAllocation<std::int32_t> sort_order;         // 2 per pair when a row is long (distance-sorted)
    DeviceAllocation<std::int32_t> long_row_lengths;   // 1 per atom: its row's length where the passes sort it, else 0
    DeviceAllocation<std::int64_t> long_row_offsets;   // atoms + 1: prefix sums of long_row_lengths
    DeviceAllocation<std::byte> long_row_records;      // one pair record per pair of those rows
    DeviceAllocation<std::int32_t> overflow_flag;      // 2: a row beyond int32, a label beyond int32
    DeviceAllocation<GraphRowTotals> row_totals;       // 1

    NeighborGraph() = default;
    ~NeighborGraph();
    NeighborGraph(const NeighborGraph&) = delete;
    NeighborGraph& operator=(const NeighborGraph&) = delete;

    // Frees every buffer (errors ignored) and zeroes every pointer, count and capacity.
    void release();
};

// What kernels read of the last build of `graph` over `device_batch`.
inline PairGraphView pair_graph_view(const DeviceBatch& device_batch, const NeighborGraph& graph) {
    return PairGraphView{
        device_batch.numbers, graph.row_offsets, graph.neighbors, graph.images, graph.vectors, graph.squared_distances,
    };
}

void build_neighbor_graph(NeighborGraph& graph, CudaContext& context, const DeviceBatch& device_batch,
                          const StructureBatch& batch, double cutoff, bool image_tie_break, bool float32_vectors,
                          bool include_self, bool wrap_positions, bool inclusive_cutoff, int ordering,
                          GraphLabels labels = GraphLabels::internal);

// The NEP list: for every atom each other atom of its structure within
// `cutoff` (strictly), once, by the minimum image, with float32 vectors; in
// the fixed-stride slot layout when it fits, else in CSR form. Periodic cells
// must be at least two cutoffs thick (see expand_nep_batch).
void build_nep_neighbor_list(NeighborGraph& graph, CudaContext& context, DeviceBatch& device_batch,
                             const StructureBatch& batch, double cutoff);

// Cells along each axis of a periodic structure's NEP grid, each at least one
// cutoff thick and together at most max(atom_count, 1); also gives the cell
// matrix (lattice vectors as columns) and its inverse, row-major.
std::array<std::int32_t, 3> nep_cell_counts(const double* cell, double cutoff, std::int64_t atom_count, double* matrix,
                                            double* inverse);

// Row-major 3 x 3 inverse by cofactors; false when the determinant is not
// finite or its magnitude is at most 1e-12 (then `inverse` is untouched).
bool invert3x3(const double* matrix, double* inverse);

// Grow-only buffers: keep the buffer when it holds `count` elements, else free
// it and allocate exactly `count`, with the graph's messages. The upload form
// then copies `count` host elements on the stream (nothing for 0); the host
// data must stay alive until the stream has passed the copy.
template <class Element>
void upload_graph_buffer(DeviceAllocation<Element>& buffer, const Element* host, std::int64_t count,
                         cudaStream_t stream);
template <class Element>
void reserve_graph_buffer(DeviceAllocation<Element>& buffer, std::int64_t count);

// Where a table of elements of type Element starts in a TablePack.
template <class Element>
struct PackedTable {
    std::size_t offset = 0;  // bytes
};

// The per-structure tables of one build, laid out in one host staging buffer
// so that they reach the device in one copy, into one grow-only buffer: on a
// GPU each copy from pageable host memory costs the host several
// microseconds, and a build had a dozen tables. Lay out every table before
// taking a view of any: `add` may move the staging.
class TablePack {
public:
    // Both the staging (from operator new) and a device allocation start at
    // least this aligned, so every table is aligned for its elements.
    static constexpr std::size_t kAlignment = alignof(std::max_align_t);

    // A zero-filled table of `count` elements after the ones before.
    template <class Element>
    PackedTable<Element> add(std::int64_t count) {
        static_assert(std::is_trivially_copyable_v<Element> && alignof(Element) <= kAlignment);
        const std::size_t offset = (staging_.size() + kAlignment - 1) / kAlignment * kAlignment;
        staging_.resize(offset + static_cast<std::size_t>(count) * sizeof(Element));
        return {offset};
    }

    template <class Element>
    Element* host(PackedTable<Element> table) {
        return reinterpret_cast<Element*>(staging_.data() + table.offset);
    }

    std::int64_t bytes() const { return static_cast<std::int64_t>(staging_.size()); }

    // Queues the copy of the packed bytes into `buffer` by upload_graph_buffer;
    // the pack must stay alive until the stream has passed it.
    void upload(DeviceAllocation<std::byte>& buffer, cudaStream_t stream);

    // The table in the device copy of the last upload.
    template <class Element>
    const Element* device(PackedTable<Element> table) const {
        return reinterpret_cast<const Element*>(device_ + table.offset);
    }

private:
    std::vector<std::byte> staging_;
    const std::byte* device_ = nullptr;
};

}  // namespace velloquarin::cuda
