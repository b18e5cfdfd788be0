// Host drivers of the distance-sorted and canonical neighbor graphs: checks,
// the host pass over the structures, then the device pipeline.
#include "cuda/graph/neighbor_graph.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "cuda/core/cell_volume.cuh"
#include "cuda/core/device_algorithms.h"
#include "cuda/core/lattice_reduction.h"
#include "cuda/core/launch.h"
#include "cuda/graph/neighbor_graph_kernels.cuh"

namespace velloquarin::cuda {

namespace {

// Counts and indices of the graph kernels are int32.
constexpr std::int64_t kInt32Max = 2147483647;
// 2^64 / 3 rounded down: three components per pair must stay countable.
constexpr std::int64_t kMaxPairCount = 6148914691236517205;
// Cells with a smaller |determinant| are treated as singular.
constexpr double kSingularDeterminant = 1e-12;
// Keeps the extreme entries strictly inside the canonical grid.
constexpr double kGridMargin = 1e-10;

constexpr const char* kGraphReleaseMessage = "could not release the CUDA neighbor graph";
constexpr const char* kGraphAllocateMessage = "could not allocate the CUDA neighbor graph";
constexpr const char* kGraphUploadMessage = "could not upload the CUDA neighbor graph";
constexpr const char* kWorkspaceReleaseMessage = "could not release CUDA neighbor workspace";
constexpr const char* kWorkspaceAllocateMessage = "could not allocate CUDA neighbor workspace";

// ---------------------------------------------------------------------------
// Grow-only buffers

// An oversized graph buffer is refused like a failed allocation.
constexpr GrowthMessages kGraphGrowth{kGraphReleaseMessage, kGraphAllocateMessage, nullptr};
constexpr GrowthMessages kWorkspaceGrowth{kWorkspaceReleaseMessage, kWorkspaceAllocateMessage, nullptr};

template <class T>
void clear_device(const DeviceAllocation<T>& buffer, std::int64_t count, cudaStream_t stream, const char* message) {
    check_cuda(cudaMemsetAsync(buffer.get(), 0, static_cast<std::size_t>(count) * sizeof(T), stream), message);
}

// The value is valid once the stream has been synchronised.
template <class T>
void queue_download(T& value, const std::common_type_t<T>* source, cudaStream_t stream, const char* message) {
    check_cuda(cudaMemcpyAsync(&value, source, sizeof(T), cudaMemcpyDeviceToHost, stream), message);
}

// ---------------------------------------------------------------------------
// Argument checks and the host pass

void check_batch_shapes(const DeviceBatch& device_batch, const StructureBatch& batch) {
    const bool counts_match = batch.n_structures == device_batch.n_structures &&
                              batch.n_atoms == device_batch.n_atoms && batch.n_structures >= 0 && batch.n_atoms >= 0;
    // The host pass reads every array below, so each must be there and the
    // offsets must partition the atoms.
    const bool arrays_present = batch.offsets != nullptr &&
                                (batch.n_structures == 0 || (batch.cells != nullptr && batch.pbc != nullptr)) &&
                                (batch.n_atoms == 0 || batch.positions != nullptr);
    if (!counts_match || !arrays_present || !offsets_partition_atoms(batch)) {
        throw std::invalid_argument("CUDA DPA host and device batches have different shapes");
    }
}

void check_cutoff(double cutoff) {
    if (!std::isfinite(cutoff) || !(cutoff > 0.0)) {
        throw std::invalid_argument("CUDA DPA graph cutoff must be positive");
    }
}

void check_index_types(const StructureBatch& batch) {
    if (batch.n_structures > kInt32Max || batch.n_atoms > kInt32Max) {
        throw CudaOutOfMemory("CUDA DPA batch is too large for graph index types");
    }
}

enum class Periodicity { none, full };

Periodicity structure_periodicity(const StructureBatch& batch, std::int64_t s) {
    const std::int32_t* flags = batch.pbc + 3 * s;
    if (flags[0] == 1 && flags[1] == 1 && flags[2] == 1) {
        return Periodicity::full;
    }
    if (flags[0] == 0 && flags[1] == 0 && flags[2] == 0) {
        return Periodicity::none;
    }
    throw std::invalid_argument("CUDA DPA supports all-zero or all-one pbc per structure");
}

// Why the images or the grid of a structure cannot be laid out.
enum class FrameError {
    none,
    singular,
    range,  // an image range or fold beyond what int32 images and float64 windows hold
    count,  // more than int32 images: more entries or windows than int32 counts
    dimensions,
    labels,  // a returned given-basis label could pass int32
};

// Each graph's own messages for what is too large for it.
struct GraphLimits {
    const char* too_large;    // CudaOutOfMemory: entries or windows beyond int32
    const char* label_range;  // ValueError: returned labels beyond int32
};

constexpr GraphLimits kDpaLimits{"CUDA DPA graph is too large", "CUDA DPA graph image labels exceed the int32 range"};
constexpr GraphLimits kCanonicalLimits{"CUDA canonical graph is too large",
                                       "CUDA canonical graph image labels exceed the int32 range"};

[[noreturn]] void throw_frame_error(FrameError error, const GraphLimits& limits) {
    switch (error) {
        case FrameError::count:
            // An entry or window per image and atom: more images than int32 counts are more of those.
            throw CudaOutOfMemory(limits.too_large);
        case FrameError::labels:
            throw std::invalid_argument(limits.label_range);
        case FrameError::singular:
            throw std::invalid_argument("cannot build a CUDA DPA graph from a singular cell");
        case FrameError::dimensions:
            throw std::invalid_argument("CUDA canonical graph dimensions are too large");
        case FrameError::none:
        case FrameError::range:
            break;
    }
    throw std::invalid_argument("CUDA DPA periodic image range is too large");
}

// Per axis, bounds of the fractional coordinates (under `inverse`) of the
// structure's positions as given (NaN left out: it makes no pair).
void fractional_bounds(const StructureBatch& batch, std::int64_t s, const double* inverse, double* low, double* high) {
    for (int k = 0; k < 3; ++k) {
        low[k] = std::numeric_limits<double>::infinity();
        high[k] = -std::numeric_limits<double>::infinity();
    }
    for (std::int64_t atom = batch.offsets[s]; atom < batch.offsets[s + 1]; ++atom) {
        const double* p = batch.positions + 3 * atom;
        for (int k = 0; k < 3; ++k) {
            const double f = p[0] * inverse[k] + p[1] * inverse[3 + k] + p[2] * inverse[6 + k];
            if (!std::isnan(f)) {
                low[k] = std::min(low[k], f);
                high[k] = std::max(high[k], f);
            }
        }
    }
    for (int k = 0; k < 3; ++k) {
        if (low[k] > high[k]) {
            low[k] = high[k] = 0.0;
        }
    }
}

// Image ranges of a periodic structure of the canonical ordering in its given
// basis. The plane spacing alone only bounds the images for positions inside
// the cell; the positions are searched as given (not wrapped), so atoms spread
// over more than one cell need the extra images that the spread of the
// fractional coordinates adds.
FrameError periodic_image_ranges(const StructureBatch& batch, std::int64_t s, double cutoff, const double* inverse,
                                 std::int32_t* ranges) {
    double low[3];
    double high[3];
    fractional_bounds(batch, s, inverse, low, high);
    double spread[3];
    for (int d = 0; d < 3; ++d) {
        spread[d] = high[d] - low[d];
    }
    std::int64_t image_count = 1;
    for (int d = 0; d < 3; ++d) {
        const double reciprocal =
            std::sqrt(inverse[d] * inverse[d] + inverse[3 + d] * inverse[3 + d] + inverse[6 + d] * inverse[6 + d]);
        const double reach = cutoff * reciprocal + std::max(1.0, spread[d]);
        if (!std::isfinite(reach) || reach < 0.0 || reach > static_cast<double>(kInt32Max)) {
            return FrameError::range;
        }
        const std::int64_t range = static_cast<std::int64_t>(std::floor(reach));
        const std::int64_t width = 2 * range + 1;
        if (kInt32Max / width < image_count) {
            return FrameError::count;
        }
        image_count *= width;
        ranges[d] = static_cast<std::int32_t>(range);
    }
    return FrameError::none;
}

// Cartesian grid of cells at least one cutoff wide that holds every entry of
// the structure expanded in its given basis from the positions as given.
FrameError canonical_cell_grid(const StructureBatch& batch, std::int64_t s, double cutoff, const std::int32_t* ranges,
                               double* lower, double* edge, std::int32_t* cells) {
    const std::int64_t first = batch.offsets[s];
    const std::int64_t last = batch.offsets[s + 1];
    if (first == last) {
        for (int d = 0; d < 3; ++d) {
            lower[d] = 0.0;
            edge[d] = cutoff;
            cells[d] = 1;
        }
        return FrameError::none;
    }
    const double* cell = batch.cells + 9 * s;
    for (int d = 0; d < 3; ++d) {
        double low = batch.positions[3 * first + d];
        double high = low;
        for (std::int64_t atom = first + 1; atom < last; ++atom) {
            low = std::min(low, batch.positions[3 * atom + d]);
            high = std::max(high, batch.positions[3 * atom + d]);
        }
        const double extent =
            std::fabs(cell[d]) * ranges[0] + std::fabs(cell[3 + d]) * ranges[1] + std::fabs(cell[6 + d]) * ranges[2];
        lower[d] = low - extent - kGridMargin;
        const double length = (high + extent + kGridMargin) - lower[d];
        const double quotient = length / cutoff;
        if (!std::isfinite(quotient) || quotient > static_cast<double>(kInt32Max)) {
            return FrameError::dimensions;
        }
        cells[d] = std::max<std::int32_t>(1, static_cast<std::int32_t>(quotient));
        edge[d] = std::max(length / cells[d], cutoff);
    }
    return FrameError::none;
}

// ---------------------------------------------------------------------------
// Search frames

// Relative rounding allowance of the search: far above the few roundings
// between a folded position, a window and the pair vector computed from them
// (about 1e-15 of the magnitudes involved), far below anything that widens a
// window noticeably.
constexpr double kSearchWindowSlack = 1e-12;
// The slack depends on the ranges it widens, barely: two passes settle it.
constexpr int kMaxSlackPasses = 8;
// A folded position is a combination of frame rows with fractions in [0, 1],
// rounded a few times; this much of the cell's size covers that.
constexpr double kFoldedBoundsMargin = 1e-9;
// Relative allowance for the rounding of a given basis's inverse and of the
// fractional coordinates through it, in the bound of a pair's label. A cell
// inverted worse than this (a nearly singular or enormously skewed basis) is
// caught where the labels are formed: the count kernels check each one.
constexpr double kLabelRounding = 1e-9;

// Where the search of a structure runs: its positions as given folded into a
// cell of its frame, a reduced basis of its lattice or the given basis,
// images enumerated in that basis.
struct SearchFrame {
    double reduced[9];       // rows: the cell rows combined by `change`
    double inverse[9];       // of `reduced`
    std::int64_t change[9];  // reduced row k = sum_l change[3k + l] * cell row l
    std::int32_t ranges[3];  // image ranges in the frame's basis
    double origin[3];        // fractional origin of the folded positions: their least coordinates
    double slack = 0.0;      // rounding allowance of a search window
    std::int64_t image_count = 1;
};

double row_sum(const double* row) { return std::fabs(row[0]) + std::fabs(row[1]) + std::fabs(row[2]); }

double column_length(const double* m, int k) {
    return std::sqrt(m[k] * m[k] + m[3 + k] * m[3 + k] + m[6 + k] * m[6 + k]);
}

double row_length(const double* row) { return std::sqrt(row[0] * row[0] + row[1] * row[1] + row[2] * row[2]); }

// Bound of sum_d |p_d| over the positions as given of a structure (finite
// coordinates only).
double position_magnitude(const StructureBatch& batch, std::int64_t s) {
    double magnitude = 0.0;
    for (std::int64_t atom = batch.offsets[s]; atom < batch.offsets[s + 1]; ++atom) {
        double sum = 0.0;
        for (int d = 0; d < 3; ++d) {
            const double x = batch.positions[3 * atom + d];
            sum += std::isfinite(x) ? std::fabs(x) : 0.0;
        }
        magnitude = std::max(magnitude, sum);
    }
    return magnitude;
}

// Image ranges of the frame for a search reach of `reach` (the cutoff and
// the slack): folded positions differ by less than one cell of the frame
// (plus rounding), so r_k = floor(reach |reciprocal_k| + 1). Checked like the
// given-basis ranges, axis by axis.
FrameError frame_image_ranges(SearchFrame& frame, double reach) {
    frame.image_count = 1;
    for (int k = 0; k < 3; ++k) {
        const double fractions = std::fabs(frame.origin[k]) + 1.0;
        const double extent = reach * column_length(frame.inverse, k) + 1.0 + kSearchWindowSlack * (fractions + 1.0);
        if (!std::isfinite(extent) || extent < 0.0 || extent > static_cast<double>(kInt32Max)) {
            return FrameError::range;
        }
        const std::int64_t range = static_cast<std::int64_t>(std::floor(extent));
        const std::int64_t width = 2 * range + 1;
        if (kInt32Max / width < frame.image_count) {
            return FrameError::count;
        }
        frame.image_count *= width;
        frame.ranges[k] = static_cast<std::int32_t>(range);
    }
    return FrameError::none;
}

// The frame of a periodic structure under a basis change: its ranges, the
// origin of the folded positions, and a slack that covers every magnitude
// that enters a search window or a pair vector: folded positions and the
// shifts of the frame's images. Folds and the frame images of a canonical
// entry, m - t_j, must fit int32.
FrameError plan_search_frame(const StructureBatch& batch, std::int64_t s, double cutoff, SearchFrame& frame) {
    if (!combine_rows(batch.cells + 9 * s, frame.change, frame.reduced)) {
        return FrameError::range;
    }
    if (!invert3x3(frame.reduced, frame.inverse)) {
        return FrameError::singular;
    }
    double low[3];
    double high[3];
    double spread[3];
    fractional_bounds(batch, s, frame.inverse, low, high);
    double positions = 0.0;
    for (int k = 0; k < 3; ++k) {
        spread[k] = high[k] - low[k];
        if (!std::isfinite(spread[k]) || spread[k] + 2.0 > static_cast<double>(kInt32Max)) {
            return FrameError::range;
        }
        frame.origin[k] = low[k];
        positions += (std::fabs(low[k]) + 1.0) * row_sum(frame.reduced + 3 * k);
    }
    frame.slack = 0.0;
    for (int pass = 0; pass < kMaxSlackPasses; ++pass) {
        const FrameError error = frame_image_ranges(frame, cutoff + frame.slack);
        if (error != FrameError::none) {
            return error;
        }
        double magnitude = positions + cutoff;
        for (int k = 0; k < 3; ++k) {
            if (frame.ranges[k] + spread[k] + 2.0 > static_cast<double>(kInt32Max)) {
                return FrameError::range;
            }
            magnitude += frame.ranges[k] * row_sum(frame.reduced + 3 * k);
        }
        const double needed = kSearchWindowSlack * magnitude;
        if (!std::isfinite(needed)) {
            return FrameError::range;
        }
        if (needed <= frame.slack) {
            return FrameError::none;
        }
        frame.slack = 2.0 * needed;
    }
    return FrameError::range;
}

// A periodic structure's frame: the reduced basis when it is sound (see
// reduced_lattice_frame) and enumerates fewer images than the given one, else
// the given basis (and its error when it cannot be planned either).
FrameError choose_search_frame(const StructureBatch& batch, std::int64_t s, double cutoff, SearchFrame& frame) {
    SearchFrame given;
    std::fill(given.change, given.change + 9, 0);
    given.change[0] = given.change[4] = given.change[8] = 1;
    const FrameError given_error = plan_search_frame(batch, s, cutoff, given);
    SearchFrame reduced;
    LatticeFrame lattice;
    const bool sound = reduced_lattice_frame(batch.cells + 9 * s, lattice);
    std::copy(lattice.change, lattice.change + 9, reduced.change);
    if (sound && !is_identity_change(reduced.change)) {
        const FrameError reduced_error = plan_search_frame(batch, s, cutoff, reduced);
        if (reduced_error == FrameError::none &&
            (given_error != FrameError::none || reduced.image_count < given.image_count)) {
            frame = reduced;
            return FrameError::none;
        }
    }
    frame = given;
    return given_error;
}

// Whether every given-basis label of a pair within `reach` fits int32. A
// pair's label is its vector's fractional coordinates in the given basis
// (`inverse`) less the difference of its atoms' (within [0, 1] once wrapped
// into the given cell, within their spread as given otherwise), so
// |label_k| <= reach |reciprocal_k| + span_k; the whole cells that wrapping
// takes off a position must be an int64 too.
bool labels_fit_int32(const StructureBatch& batch, std::int64_t s, const double* inverse, double reach, bool wrapped) {
    double low[3];
    double high[3];
    fractional_bounds(batch, s, inverse, low, high);
    for (int k = 0; k < 3; ++k) {
        if (wrapped && !(std::max(std::fabs(low[k]), std::fabs(high[k])) <= kMaxWrapOffset)) {
            return false;
        }
        const double span = wrapped ? 1.0 : high[k] - low[k];
        const double bound = (reach * column_length(inverse, k) + span) * (1.0 + kLabelRounding) + 2.0;
        if (!(bound <= static_cast<double>(kInt32Max))) {
            return false;
        }
    }
    return true;
}

// The frame of a periodic structure, and whether its pairs are labelled in
// the given basis (`inverse`; wrapped into the given cell or as given): where
// those labels could pass int32, a result that returns them is refused, and
// the labels the kernels alone read are the frame's images.
SearchFrame periodic_search_frame(const StructureBatch& batch, std::int64_t s, double cutoff, const double* inverse,
                                  bool wrapped, GraphLabels labels, bool& given_labels) {
    SearchFrame frame;
    const FrameError error = choose_search_frame(batch, s, cutoff, frame);
    if (error != FrameError::none) {
        throw_frame_error(error, kDpaLimits);
    }
    given_labels = labels_fit_int32(batch, s, inverse, cutoff + frame.slack, wrapped);
    if (!given_labels && labels == GraphLabels::returned) {
        throw_frame_error(FrameError::labels, kDpaLimits);
    }
    return frame;
}

// Labels of a structure's pairs in its search frame: the kernels read the
// basis change only to label pairs, and with the identity a pair of frame
// image n and folds t_i, t_j gets n + t_i - t_j.
void label_in_search_frame(std::int64_t* change) {
    std::fill(change, change + 9, 0);
    change[0] = change[4] = change[8] = 1;
}

// A molecule's frame: the zero image, positions as given.
SearchFrame molecule_search_frame(const StructureBatch& batch, std::int64_t s, double cutoff) {
    SearchFrame frame;
    std::fill(frame.reduced, frame.reduced + 9, 0.0);
    std::fill(frame.inverse, frame.inverse + 9, 0.0);
    std::fill(frame.change, frame.change + 9, 0);
    frame.inverse[0] = frame.inverse[4] = frame.inverse[8] = 1.0;
    frame.change[0] = frame.change[4] = frame.change[8] = 1;
    std::fill(frame.ranges, frame.ranges + 3, 0);
    std::fill(frame.origin, frame.origin + 3, 0.0);
    frame.slack = kSearchWindowSlack * (position_magnitude(batch, s) + cutoff);
    return frame;
}

// Per axis, bounds of the folded positions of a periodic structure: the
// reduced cell at the frame's origin, widened by the rounding of the fold.
void folded_position_bounds(const SearchFrame& frame, double* low, double* high) {
    for (int d = 0; d < 3; ++d) {
        double corner = 0.0;
        double size = 0.0;
        low[d] = 0.0;
        high[d] = 0.0;
        for (int k = 0; k < 3; ++k) {
            const double v = frame.reduced[3 * k + d];
            corner += frame.origin[k] * v;
            low[d] += std::min(0.0, v);
            high[d] += std::max(0.0, v);
            size += std::fabs(v);
        }
        const double margin = kFoldedBoundsMargin * size + frame.slack;
        low[d] += corner - margin;
        high[d] += corner + margin;
    }
}

// Per axis, bounds of a molecule's positions as given (coordinates that are
// not finite left out: they make no pair).
void molecule_position_bounds(const StructureBatch& batch, std::int64_t s, double* low, double* high) {
    for (int d = 0; d < 3; ++d) {
        low[d] = std::numeric_limits<double>::infinity();
        high[d] = -std::numeric_limits<double>::infinity();
    }
    for (std::int64_t atom = batch.offsets[s]; atom < batch.offsets[s + 1]; ++atom) {
        for (int d = 0; d < 3; ++d) {
            const double x = batch.positions[3 * atom + d];
            if (!std::isfinite(x)) {
                continue;
            }
            low[d] = std::min(low[d], x);
            high[d] = std::max(high[d], x);
        }
    }
    for (int d = 0; d < 3; ++d) {
        if (low[d] > high[d]) {
            low[d] = high[d] = 0.0;
        }
    }
}

// Hashed buckets per binned atom or entry: occupied cells rarely share a
// bucket (about one in eight for a dense cluster with a far outlier), where
// one bucket per atom made them share one in two and cost 1.5 times the
// search without the outlier.
constexpr std::int64_t kHashedBucketsPerItem = 4;

// Buckets per atom a hashed structure of the batch may use: the batch's
// buckets are counted in int32.
std::int64_t hashed_buckets_per_atom(const StructureBatch& batch) {
    return batch.n_atoms <= kInt32Max / kHashedBucketsPerItem ? kHashedBucketsPerItem : 1;
}

// Cells of at least `width` along each axis of the bounds, at most
// kMaxGridAxisCells along one axis, each as wide as the bounds spread over
// the cells.
void grid_geometry(const double* low, const double* high, double width, double* edge, std::int32_t* cells) {
    for (int d = 0; d < 3; ++d) {
        const double quotient = (high[d] - low[d]) / width;
        const double count = std::isfinite(quotient) && quotient >= 1.0
                                 ? std::min(std::floor(quotient), static_cast<double>(kMaxGridAxisCells))
                                 : 1.0;
        cells[d] = static_cast<std::int32_t>(count);
        edge[d] = std::max((high[d] - low[d]) / count, width);
    }
}

// Buckets of a grid of `cells` for `items` binned positions. When there are
// no more cells than items (or one), each cell is a bucket of its own;
// otherwise the cells are hashed into the largest power of two of buckets not
// above `buckets_per_item` times the item count, so that a sparse structure
// (a far outlier, say) keeps cells of one cutoff with memory in proportion to
// its items.
std::int64_t grid_buckets(const std::int32_t* cells, std::int64_t items, std::int64_t buckets_per_item) {
    const std::int64_t limit = std::max<std::int64_t>(items, 1);
    std::int64_t product = 1;
    for (int d = 0; d < 3; ++d) {
        if (product > limit / cells[d]) {
            std::int64_t buckets = 1;
            while (2 * buckets <= buckets_per_item * limit) {
                buckets *= 2;
            }
            return buckets;
        }
        product *= cells[d];
    }
    return product;
}

// What the host pass gives the device pipelines: the tables the device reads,
// per structure (per atom for structure_of_atom), in one pack, and what only
// the host needs.
struct StructurePlan {
    TablePack tables;
    PackedTable<std::int32_t> image_ranges;      // 3 each
    PackedTable<double> grid_lower;              // 3 each
    PackedTable<double> grid_edge;               // 3 each
    PackedTable<std::int32_t> grid_descriptors;  // 4 each: cells along x, y, z and the cells or buckets
    PackedTable<std::int32_t> cell_offsets;      // structures + 1
    // Search frames: of every structure (distance-sorted), of the folded
    // ones (canonical, when there are any).
    PackedTable<double> reduced_cells;        // 9 each
    PackedTable<double> reduced_inverses;     // 9 each
    PackedTable<std::int64_t> basis_changes;  // 9 each
    PackedTable<double> search_origins;       // 3 each
    // Distance-sorted only.
    PackedTable<double> inverse_cells;  // 9 each
    PackedTable<double> grid_upper;     // 3 each
    PackedTable<double> search_slacks;  // 1 each
    // Canonical only.
    PackedTable<std::int64_t> entry_offsets;      // structures + 1
    PackedTable<std::int32_t> structure_of_atom;  // 1 per atom
    PackedTable<std::int32_t> folded_frames;      // 1 each: 1 where the atoms are folded into the frame's cell
    // Host only.
    std::vector<std::int32_t> grid_cells;                      // 3 each
    std::vector<std::int64_t> grid_buckets;                    // 1 each (distance-sorted)
    std::vector<std::int64_t> entry_counts;                    // 1 each (canonical)
    std::vector<std::pair<std::int64_t, SearchFrame>> folded;  // canonical: structure and frame
    std::int64_t entry_count = 0;                              // canonical
    bool any_folded = false;                                   // canonical
    bool any_hashed = false;                                   // canonical
    std::int64_t search_windows = 0;                           // distance-sorted: atoms times images
    double fewest_pairs = 0.0;                                 // distance-sorted: pairs there surely are
    std::int64_t cell_count = 0;
};

void add_search_frame_tables(StructurePlan& plan, std::int64_t structures) {
    plan.reduced_cells = plan.tables.add<double>(9 * structures);
    plan.reduced_inverses = plan.tables.add<double>(9 * structures);
    plan.basis_changes = plan.tables.add<std::int64_t>(9 * structures);
    plan.search_origins = plan.tables.add<double>(3 * structures);
}

// The frame tables of structure s (the rows of the frame, their inverse, the
// basis change and the origin of the folded positions).
void record_search_frame(const SearchFrame& frame, std::int64_t s, StructurePlan& plan) {
    TablePack& tables = plan.tables;
    std::copy(frame.ranges, frame.ranges + 3, tables.host(plan.image_ranges) + 3 * s);
    std::copy(frame.reduced, frame.reduced + 9, tables.host(plan.reduced_cells) + 9 * s);
    std::copy(frame.inverse, frame.inverse + 9, tables.host(plan.reduced_inverses) + 9 * s);
    std::copy(frame.change, frame.change + 9, tables.host(plan.basis_changes) + 9 * s);
    std::copy(frame.origin, frame.origin + 3, tables.host(plan.search_origins) + 3 * s);
}

// The search walks one window per atom and image of its frame. Like the
// canonical graph's entries (atoms times images), the windows of a batch stay
// countable in int32, which also keeps every row within int32: a window
// holds at most the structure's atoms. Two water molecules in 8 A boxes at a
// cutoff of 3,725 A would walk 4.9e9 windows for 7.6e9 pairs.
constexpr std::int64_t kMaxSearchWindows = kInt32Max;
// A batch that surely holds more pairs than int32 counts (48 bytes each on
// the device: 100 GB) is refused before its search runs, however few windows
// it walks: 100 atoms in a 10 A cube at a cutoff of 600 A walk 1.9e8 windows
// of 100 atoms each for 9e9 pairs.
constexpr double kMaxSurePairs = static_cast<double>(kInt32Max);
// The cutoff of a sure pair stays below the float64 test's by far more than
// its rounding.
constexpr double kSurePairCutoff = 1.0 - 1e-9;
constexpr double kUnitSphereVolume = 4.1887902047863905;  // 4 pi / 3
// A row longer than kMaxDpaRowLength is refused, from the lattice before any
// device work where it surely holds that many, else once the rows are counted.
constexpr const char* kDpaLongRowMessage = "CUDA DPA graph has an atom with more than 1048576 neighbors";

// Neighbors every atom of a periodic structure surely has: for each pair of
// atoms, the translates of a lattice within a distance rc of a point are at
// least as many as the cells (each within its diameter D of its translate)
// that fill the sphere of radius rc - D, so each row holds at least atoms x
// volume(rc - D) / cell volume pairs, less its own zero-image pair.
double fewest_periodic_neighbors(const SearchFrame& frame, std::int64_t atoms, double cutoff) {
    const double* rows = frame.reduced;
    const double diameter = row_length(rows) + row_length(rows + 3) + row_length(rows + 6);
    const double radius = cutoff * kSurePairCutoff - diameter;
    if (!(radius > 0.0)) {
        return 0.0;
    }
    const double translates = kUnitSphereVolume * radius * radius * radius / cell_volume(rows);
    return std::max(0.0, static_cast<double>(atoms) * translates - 1.0);
}

// Adds structure s's windows and sure pairs to the batch's and refuses the
// batch once either passes its bound.
void count_dpa_work(const SearchFrame& frame, std::int64_t atoms, double cutoff, bool periodic, StructurePlan& plan) {
    // Within int64: both factors are int32.
    plan.search_windows += atoms * frame.image_count;
    const double neighbors = periodic ? fewest_periodic_neighbors(frame, atoms, cutoff) : 0.0;
    plan.fewest_pairs += static_cast<double>(atoms) * neighbors;
    if (plan.search_windows > kMaxSearchWindows || !(plan.fewest_pairs <= kMaxSurePairs)) {
        throw CudaOutOfMemory("CUDA DPA graph is too large");
    }
    if (!(neighbors <= static_cast<double>(kMaxDpaRowLength))) {
        throw CudaOutOfMemory(kDpaLongRowMessage);
    }
}

// The distance-sorted search of structure s: its frame (pairs labelled in
// the given basis, `inverse`), the grid over its search positions.
void plan_dpa_structure(const StructureBatch& batch, std::int64_t s, double cutoff, bool periodic, bool wrap_positions,
                        GraphLabels labels, double* inverse, StructurePlan& plan) {
    TablePack& tables = plan.tables;
    bool given_labels = true;
    const SearchFrame frame =
        periodic ? periodic_search_frame(batch, s, cutoff, inverse, wrap_positions, labels, given_labels)
                 : molecule_search_frame(batch, s, cutoff);
    count_dpa_work(frame, batch.offsets[s + 1] - batch.offsets[s], cutoff, periodic, plan);
    record_search_frame(frame, s, plan);
    if (!given_labels) {
        label_in_search_frame(tables.host(plan.basis_changes) + 9 * s);
        // The device reads the given inverse only for the labels' wrapping offsets: none.
        std::fill(inverse, inverse + 9, 0.0);
    }
    tables.host(plan.search_slacks)[s] = frame.slack;
    double* lower = tables.host(plan.grid_lower) + 3 * s;
    double* upper = tables.host(plan.grid_upper) + 3 * s;
    if (periodic) {
        folded_position_bounds(frame, lower, upper);
    } else {
        molecule_position_bounds(batch, s, lower, upper);
    }
    std::int32_t* cells = plan.grid_cells.data() + 3 * s;
    grid_geometry(lower, upper, cutoff, tables.host(plan.grid_edge) + 3 * s, cells);
    plan.grid_buckets[s] = grid_buckets(cells, batch.offsets[s + 1] - batch.offsets[s], hashed_buckets_per_atom(batch));
}

// A canonical structure's entries are its atoms under the images of its
// frame. A molecule, and a crystal whose given basis and positions as given
// enumerate at most kGivenBasisEntryFactor times the entries of the folded
// frame, keep that expansion and the rows it has always given; beyond, the
// positions are folded into the cell of a reduced basis, whose images grow
// neither with the spread of unwrapped positions nor with the skew of the
// given basis. The factor bounds what keeping the rows may cost against the
// folded search.
constexpr std::int64_t kGivenBasisEntryFactor = 8;
// A folded frame enumerates at least one image either way along each axis
// (folded positions differ by up to a cell), so a given basis of at most
// kGivenBasisEntryFactor times as many images is kept without planning it.
constexpr std::uint64_t kFewestFoldedImages = 27;

// The given-basis layout of structure s, straight into the plan: its image
// ranges and grid.
FrameError plan_given_basis_entries(const StructureBatch& batch, std::int64_t s, double cutoff, bool periodic,
                                    const double* inverse, StructurePlan& plan) {
    TablePack& tables = plan.tables;
    std::int32_t* ranges = tables.host(plan.image_ranges) + 3 * s;
    std::fill(ranges, ranges + 3, 0);
    if (periodic) {
        const FrameError error = periodic_image_ranges(batch, s, cutoff, inverse, ranges);
        if (error != FrameError::none) {
            return error;
        }
    }
    return canonical_cell_grid(batch, s, cutoff, ranges, tables.host(plan.grid_lower) + 3 * s,
                               tables.host(plan.grid_edge) + 3 * s, plan.grid_cells.data() + 3 * s);
}

// Grid of a folded structure: the folded positions' bounds widened by the
// extent of the frame's images, with cells as wide as the cutoff and twice
// the frame's slack, so that every entry within the cutoff of an atom (by
// the vector between folded positions, whose rounding the slack covers) lies
// in the 27 cells around it.
void folded_canonical_grid(const SearchFrame& frame, double cutoff, double* lower, double* edge, std::int32_t* cells) {
    double low[3];
    double high[3];
    folded_position_bounds(frame, low, high);
    for (int d = 0; d < 3; ++d) {
        double extent = 0.0;
        for (int k = 0; k < 3; ++k) {
            extent += std::fabs(frame.reduced[3 * k + d]) * frame.ranges[k];
        }
        low[d] -= extent;
        high[d] += extent;
        lower[d] = low[d];
    }
    grid_geometry(low, high, cutoff + 2.0 * frame.slack, edge, cells);
}

// Entries of structure s: atoms times the images of ranges (below 2^62: each
// factor is int32).
std::uint64_t structure_entries(const StructureBatch& batch, std::int64_t s, const std::int32_t* ranges) {
    std::uint64_t images = 1;
    for (int d = 0; d < 3; ++d) {
        images *= 2 * static_cast<std::uint64_t>(ranges[d]) + 1;
    }
    const std::uint64_t atoms = static_cast<std::uint64_t>(batch.offsets[s + 1] - batch.offsets[s]);
    if (atoms != 0 && images > std::numeric_limits<std::uint64_t>::max() / atoms) {
        throw CudaOutOfMemory("CUDA canonical graph image expansion is too large");
    }
    return images * atoms;
}

// The canonical layout of structure s: given basis or folded frame, and the
// structure's entry count.
void plan_canonical_structure(const StructureBatch& batch, std::int64_t s, double cutoff, bool periodic,
                              GraphLabels labels, const double* inverse, StructurePlan& plan) {
    const FrameError given_error = plan_given_basis_entries(batch, s, cutoff, periodic, inverse, plan);
    const std::uint64_t given_entries =
        given_error == FrameError::none ? structure_entries(batch, s, plan.tables.host(plan.image_ranges) + 3 * s) : 0;
    const std::uint64_t atoms = static_cast<std::uint64_t>(batch.offsets[s + 1] - batch.offsets[s]);
    FrameError folded_error = FrameError::none;
    if (periodic &&
        (given_error != FrameError::none ||
         given_entries > static_cast<std::uint64_t>(kGivenBasisEntryFactor) * kFewestFoldedImages * atoms)) {
        SearchFrame frame;
        folded_error = choose_search_frame(batch, s, cutoff, frame);
        // Labels in the given basis where they surely fit int32; where not,
        // a result that returns them keeps the given basis (whose labels are
        // its int32 images) or is refused, and the kernels alone read the
        // frame's images.
        const bool given_labels = folded_error == FrameError::none &&
                                  labels_fit_int32(batch, s, inverse, cutoff + frame.slack, /*wrapped=*/false);
        if (folded_error == FrameError::none && !given_labels && labels == GraphLabels::returned) {
            folded_error = FrameError::labels;
        }
        const std::uint64_t folded_entries =
            folded_error == FrameError::none ? structure_entries(batch, s, frame.ranges) : 0;
        if (folded_error == FrameError::none &&
            (given_error != FrameError::none ||
             given_entries > static_cast<std::uint64_t>(kGivenBasisEntryFactor) * folded_entries)) {
            if (!given_labels) {
                label_in_search_frame(frame.change);
            }
            std::copy(frame.ranges, frame.ranges + 3, plan.tables.host(plan.image_ranges) + 3 * s);
            plan.tables.host(plan.folded_frames)[s] = 1;
            plan.folded.emplace_back(s, frame);
            plan.any_folded = true;
            folded_canonical_grid(frame, cutoff, plan.tables.host(plan.grid_lower) + 3 * s,
                                  plan.tables.host(plan.grid_edge) + 3 * s, plan.grid_cells.data() + 3 * s);
            plan.entry_counts[s] = static_cast<std::int64_t>(folded_entries);
            return;
        }
    }
    if (given_error != FrameError::none) {
        // A frame that only its labels kept from serving is refused for them.
        throw_frame_error(folded_error == FrameError::labels ? folded_error : given_error, kCanonicalLimits);
    }
    plan.entry_counts[s] = static_cast<std::int64_t>(given_entries);
}

StructurePlan plan_structures(const StructureBatch& batch, double cutoff, bool canonical, bool wrap_positions,
                              GraphLabels labels) {
    const std::int64_t structures = batch.n_structures;
    StructurePlan plan;
    TablePack& tables = plan.tables;
    plan.image_ranges = tables.add<std::int32_t>(3 * structures);
    plan.grid_lower = tables.add<double>(3 * structures);
    plan.grid_edge = tables.add<double>(3 * structures);
    plan.grid_descriptors = tables.add<std::int32_t>(4 * structures);
    plan.cell_offsets = tables.add<std::int32_t>(structures + 1);
    plan.grid_cells.assign(3 * structures, 0);
    if (canonical) {
        plan.entry_offsets = tables.add<std::int64_t>(structures + 1);
        plan.structure_of_atom = tables.add<std::int32_t>(batch.n_atoms);
        plan.folded_frames = tables.add<std::int32_t>(structures);
        plan.entry_counts.assign(structures, 0);
    } else {
        plan.inverse_cells = tables.add<double>(9 * structures);
        plan.grid_upper = tables.add<double>(3 * structures);
        add_search_frame_tables(plan, structures);
        plan.search_slacks = tables.add<double>(structures);
        plan.grid_buckets.assign(structures, 0);
    }
    for (std::int64_t s = 0; s < structures; ++s) {
        // The canonical device pipeline does not read the inverse.
        double canonical_inverse[9] = {};
        double* inverse = canonical ? canonical_inverse : tables.host(plan.inverse_cells) + 9 * s;
        const bool periodic = structure_periodicity(batch, s) == Periodicity::full;
        if (periodic) {
            if (!invert3x3(batch.cells + 9 * s, inverse)) {
                throw std::invalid_argument("cannot build a CUDA DPA graph from a singular cell");
            }
        } else {
            inverse[0] = inverse[4] = inverse[8] = 1.0;
        }
        if (canonical) {
            plan_canonical_structure(batch, s, cutoff, periodic, labels, inverse, plan);
        } else {
            plan_dpa_structure(batch, s, cutoff, periodic, wrap_positions, labels, inverse, plan);
        }
    }
    if (!plan.folded.empty()) {
        // Only a batch with folded structures uploads their frames.
        add_search_frame_tables(plan, structures);
        for (const auto& [s, frame] : plan.folded) {
            record_search_frame(frame, s, plan);
        }
    }
    return plan;
}

// ---------------------------------------------------------------------------
// Distance-sorted device pipeline

struct DpaOptions {
    double cutoff;
    double cutoff_squared;
    bool image_tie_break;
    bool float32_vectors;
    bool include_self;
    bool wrap_positions;
    bool inclusive_cutoff;
    bool labels_returned;
};

void check_pair_count(std::int64_t pairs, bool overflow, const char* overflow_message, const char* negative_message,
                      const char* storage_message) {
    if (overflow) {
        throw CudaOutOfMemory(overflow_message);
    }
    if (pairs < 0) {
        throw std::runtime_error(negative_message);
    }
    if (pairs > kMaxPairCount) {
        throw CudaOutOfMemory(storage_message);
    }
}

void reserve_pair_arrays(NeighborGraph& graph, std::int64_t pairs) {
    reserve_graph_buffer(graph.neighbors, pairs);
    reserve_graph_buffer(graph.images, 3 * pairs);
    reserve_graph_buffer(graph.vectors, 3 * pairs);
    reserve_graph_buffer(graph.squared_distances, pairs);
}

// How the row pass of an ordering reports its failures, and the longest row
// it takes.
struct RowPassMessages {
    const char* clear_offset_zero;
    const char* download_pairs;
    const char* download_overflow;
    const char* overflow;  // a row longer than int32 counts
    const char* negative;
    const char* storage;
    std::int64_t longest_row;  // 0: rows are bounded by int32 only
    const char* long_row;      // a row longer than longest_row
    const char* label_range;   // a returned label beyond int32
};

constexpr RowPassMessages kDpaRowMessages{
    "could not clear CUDA DPA graph offset zero",
    "could not download CUDA DPA graph pair count",
    "could not download CUDA DPA graph overflow",
    "CUDA DPA graph neighbor count exceeds int32 capacity",
    "CUDA DPA graph pair count is negative",
    "CUDA DPA graph storage is too large",
    kMaxDpaRowLength,
    kDpaLongRowMessage,
    kDpaLimits.label_range,
};
constexpr RowPassMessages kCanonicalRowMessages{
    "could not clear CUDA canonical graph offset zero",
    "could not download CUDA canonical graph pair count",
    "could not download CUDA canonical graph overflow",
    "CUDA canonical graph neighbor count exceeds int32 capacity",
    "CUDA canonical graph pair count is negative",
    "CUDA canonical graph storage is too large",
    0,
    nullptr,
    kCanonicalLimits.label_range,
};

// Both overflow flags of a count kernel, cleared before it runs.
constexpr std::int64_t kOverflowFlags = 2;

// Row offsets from the neighbor counts, then the build's one wait: the pair
// count, the overflow flags, the longest row and, with `counts_long_rows`,
// the pairs of the distance-sorted rows that the passes sort (which the
// count kernel added into the record), gathered into one record on the
// device and copied in one download. Checks the count and sizes the pair
// arrays for it.
GraphRowTotals count_graph_rows(NeighborGraph& graph, CudaContext& context, std::int64_t n,
                                const RowPassMessages& messages, bool counts_long_rows) {
    cudaStream_t stream = context.stream;
    reserve_graph_buffer(graph.row_totals, 1);
    auto* record = reinterpret_cast<std::byte*>(graph.row_totals.get());
    clear_device(graph.row_offsets, 1, stream, messages.clear_offset_zero);
    inclusive_scan(graph.neighbor_counts, graph.row_offsets + 1, n, context);
    maximum_on_device(graph.neighbor_counts, n, 0,
                      reinterpret_cast<std::int32_t*>(record + offsetof(GraphRowTotals, longest_row)), context);
    check_cuda(cudaMemcpyAsync(record + offsetof(GraphRowTotals, pairs), graph.row_offsets + n, sizeof(std::int64_t),
                               cudaMemcpyDeviceToDevice, stream),
               messages.download_pairs);
    static_assert(offsetof(GraphRowTotals, label_overflow) ==
                  offsetof(GraphRowTotals, overflow) + label_overflow_flag * sizeof(std::int32_t));
    check_cuda(cudaMemcpyAsync(record + offsetof(GraphRowTotals, overflow), graph.overflow_flag,
                               kOverflowFlags * sizeof(std::int32_t), cudaMemcpyDeviceToDevice, stream),
               messages.download_overflow);

    GraphRowTotals totals{};
    const QueuedDownloads queued(context);
    queue_download(totals, graph.row_totals.get(), stream, messages.download_pairs);
    context.synchronize();
    check_pair_count(totals.pairs, totals.overflow != 0, messages.overflow, messages.negative, messages.storage);
    if (totals.label_overflow != 0) {
        // A returned label beyond int32 that the host's bound let through (a cell inverted poorly).
        throw std::invalid_argument(messages.label_range);
    }
    if (messages.longest_row > 0 && totals.longest_row > messages.longest_row) {
        throw CudaOutOfMemory(messages.long_row);
    }
    if (!counts_long_rows) {
        totals.long_row_pairs = 0;
    }
    reserve_pair_arrays(graph, totals.pairs);
    return totals;
}

// Buckets of the distance-sorted search, structure after structure; a
// structure without atoms has none. At most hashed_buckets_per_atom buckets
// per atom in all, so the count fits int32.
void plan_dpa_cells(const StructureBatch& batch, StructurePlan& plan) {
    std::int32_t* descriptors = plan.tables.host(plan.grid_descriptors);
    std::int32_t* cell_offsets = plan.tables.host(plan.cell_offsets);
    std::int64_t cells = 0;
    for (std::int64_t s = 0; s < batch.n_structures; ++s) {
        const std::int32_t* axis_cells = plan.grid_cells.data() + 3 * s;
        const std::int64_t structure_buckets = batch.offsets[s + 1] > batch.offsets[s] ? plan.grid_buckets[s] : 0;
        for (int d = 0; d < 3; ++d) {
            descriptors[4 * s + d] = axis_cells[d];
        }
        descriptors[4 * s + 3] = static_cast<std::int32_t>(structure_buckets);
        cells += structure_buckets;
        cell_offsets[s + 1] = static_cast<std::int32_t>(cells);
    }
    plan.cell_count = cells;
}

// Bins the search positions: cell starts and the atoms cell by cell, each
// cell's atoms in ascending order.
void bin_dpa_atoms(NeighborGraph& graph, CudaContext& context, std::int64_t h, std::int64_t n, const CellGrid& grid) {
    cudaStream_t stream = context.stream;
    // One word more than cells, so that the scan also gives the end of the last cell.
    clear_device(graph.cell_counts, h + 1, stream, "could not clear CUDA DPA graph cell counts");
    launch_checked("CUDA DPA graph cell assignment failed", bin_dpa_atoms_kernel, dim3(blocks_for(n, kGraphThreads)),
                   dim3(kGraphThreads), stream, n, static_cast<const double*>(graph.search_positions),
                   static_cast<const std::int32_t*>(graph.structure_of_atom), grid, graph.item_cells,
                   graph.cell_counts);
    exclusive_scan(graph.cell_counts, graph.cell_starts, h + 1, context);
    sequence(graph.sort_values, n, context);
    copy(graph.item_cells, graph.sort_keys, n, context);
    stable_sort_by_key(graph.sort_keys, graph.sort_values, n, h, context);
    launch_checked("CUDA DPA graph cell assignment failed", place_dpa_cell_coordinates_kernel,
                   dim3(blocks_for(n, kGraphThreads)), dim3(kGraphThreads), stream, n,
                   static_cast<const double*>(graph.search_positions),
                   static_cast<const std::int32_t*>(graph.structure_of_atom), grid,
                   static_cast<const std::int32_t*>(graph.sort_values), graph.cell_coordinates);
}

// Rows longer than kLongRowLength, sorted by every thread of a launch, a
// thread per pair: where their pairs lie among them (a scan of their
// lengths), their runs of kInsertionRowLength by insertion, then one
// merge pass per doubling of the run width up to the longest row, each pass
// between the graph's pair arrays and the records (a row whose runs are
// already one skips the passes after), and last the rows whose final pass
// left them in the records copied back. log2(longest / 16) + 2 launches, no
// wait.
void sort_long_dpa_rows(NeighborGraph& graph, CudaContext& context, const DpaRows& rows, std::int64_t n,
                        std::int64_t long_row_pairs, std::int64_t longest_row, bool image_tie_break) {
    cudaStream_t stream = context.stream;
    clear_device(graph.long_row_offsets, 1, stream, "could not clear CUDA DPA graph long row offset zero");
    inclusive_scan(graph.long_row_lengths, graph.long_row_offsets + 1, n, context);
    graph.long_row_records.ensure(sizeof(DpaPair) * static_cast<std::uint64_t>(long_row_pairs), kWorkspaceGrowth);
    const LongDpaRows long_rows{
        rows, graph.long_row_offsets, reinterpret_cast<DpaPair*>(graph.long_row_records.get()),
        n,    long_row_pairs,         image_tie_break,
    };
    // A thread per pair of those rows, and at least one per atom of the batch.
    const dim3 grid(blocks_for(std::max(long_row_pairs, n), kGraphThreads));
    launch_checked("CUDA DPA graph ordering failed", sort_long_row_runs_kernel, grid, dim3(kGraphThreads), stream,
                   long_rows);
    bool in_records = false;
    for (std::int64_t width = kInsertionRowLength; width < longest_row; width *= 2) {
        launch_checked("CUDA DPA graph ordering failed",
                       in_records ? merge_long_row_runs_kernel<false> : merge_long_row_runs_kernel<true>, grid,
                       dim3(kGraphThreads), stream, long_rows, width);
        in_records = !in_records;
    }
    launch_checked("CUDA DPA graph ordering failed", settle_long_rows_kernel, grid, dim3(kGraphThreads), stream,
                   long_rows);
}

void build_dpa_graph(NeighborGraph& graph, CudaContext& context, const DeviceBatch& device_batch,
                     const StructureBatch& batch, StructurePlan& plan, const DpaOptions& options) {
    const std::int64_t n = batch.n_atoms;
    const std::int64_t structures = batch.n_structures;
    const std::int64_t h = plan.cell_count;
    cudaStream_t stream = context.stream;
    // Reported as a plain runtime error, unlike the canonical builder's check.
    select_device_plainly(context.device, "could not select the CUDA device for DPA graph construction");

    reserve_graph_buffer(graph.structure_of_atom, n);
    reserve_graph_buffer(graph.fold_labels, 3 * n);
    reserve_graph_buffer(graph.tables, plan.tables.bytes());
    reserve_graph_buffer(graph.cell_counts, h + 1);
    reserve_graph_buffer(graph.cell_starts, h + 1);
    reserve_graph_buffer(graph.item_cells, n);
    reserve_graph_buffer(graph.cell_coordinates, 3 * n);
    reserve_graph_buffer(graph.search_positions, 3 * n);
    reserve_graph_buffer(graph.home_images, 3 * n);
    reserve_graph_buffer(graph.sort_keys, n);
    reserve_graph_buffer(graph.sort_values, n);
    reserve_graph_buffer(graph.neighbor_counts, n);
    reserve_graph_buffer(graph.long_row_lengths, n);
    reserve_graph_buffer(graph.long_row_offsets, n + 1);
    reserve_graph_buffer(graph.overflow_flag, kOverflowFlags);
    reserve_graph_buffer(graph.row_offsets, n + 1);
    plan.tables.upload(graph.tables, stream);
    const TablePack& tables = plan.tables;
    clear_device(graph.overflow_flag, kOverflowFlags, stream, "could not clear CUDA DPA graph overflow");
    // The count kernel adds the pairs of the long rows into the row pass's record.
    reserve_graph_buffer(graph.row_totals, 1);
    auto* long_row_pairs = reinterpret_cast<unsigned long long*>(reinterpret_cast<std::byte*>(graph.row_totals.get()) +
                                                                 offsetof(GraphRowTotals, long_row_pairs));
    static_assert(sizeof(unsigned long long) == sizeof(GraphRowTotals::long_row_pairs));
    check_cuda(cudaMemsetAsync(long_row_pairs, 0, sizeof(unsigned long long), stream),
               "could not clear CUDA DPA graph long row pairs");

    const unsigned int atom_blocks = blocks_for(n, kGraphThreads);
    launch_checked("CUDA DPA structure mapping failed", assign_dpa_structures_kernel, dim3(atom_blocks),
                   dim3(kGraphThreads), stream, n, static_cast<int>(structures),
                   static_cast<const std::int64_t*>(device_batch.offsets), graph.structure_of_atom);
    launch_checked("CUDA DPA position folding failed", fold_dpa_positions_kernel, dim3(atom_blocks),
                   dim3(kGraphThreads), stream, n, static_cast<const double*>(device_batch.positions),
                   static_cast<const std::int32_t*>(device_batch.pbc),
                   static_cast<const std::int32_t*>(graph.structure_of_atom), tables.device(plan.reduced_cells),
                   tables.device(plan.reduced_inverses), tables.device(plan.search_origins), graph.search_positions,
                   graph.home_images);
    launch_checked("CUDA DPA fold labelling failed", label_dpa_folds_kernel, dim3(atom_blocks), dim3(kGraphThreads),
                   stream, n, options.wrap_positions, static_cast<const double*>(device_batch.positions),
                   static_cast<const std::int32_t*>(device_batch.pbc),
                   static_cast<const std::int32_t*>(graph.structure_of_atom), tables.device(plan.inverse_cells),
                   tables.device(plan.basis_changes), static_cast<const std::int32_t*>(graph.home_images),
                   graph.fold_labels);
    const CellGrid grid{tables.device(plan.grid_lower), tables.device(plan.grid_edge),
                        tables.device(plan.grid_descriptors), tables.device(plan.cell_offsets)};
    bin_dpa_atoms(graph, context, h, n, grid);

    DpaSearch search{};
    search.positions = graph.search_positions;
    search.fold_labels = graph.fold_labels;
    search.frame_cells = tables.device(plan.reduced_cells);
    search.basis_changes = tables.device(plan.basis_changes);
    search.slacks = tables.device(plan.search_slacks);
    search.pbc = device_batch.pbc;
    search.structure_of_atom = graph.structure_of_atom;
    search.image_ranges = tables.device(plan.image_ranges);
    search.grid = grid;
    search.upper = tables.device(plan.grid_upper);
    search.cell_starts = graph.cell_starts;
    search.cell_atoms = graph.sort_values;
    search.cell_coordinates = graph.cell_coordinates;
    search.cutoff = options.cutoff;
    search.cutoff_squared = options.cutoff_squared;
    search.home_images = graph.home_images;
    search.include_self = options.include_self;
    search.inclusive_cutoff = options.inclusive_cutoff;
    search.labels_returned = options.labels_returned;
    launch_checked("CUDA DPA graph neighbor count failed", count_dpa_neighbors_kernel, dim3(atom_blocks),
                   dim3(kGraphThreads), stream, n, search, graph.neighbor_counts, graph.long_row_lengths,
                   graph.overflow_flag, long_row_pairs);

    const GraphRowTotals totals = count_graph_rows(graph, context, n, kDpaRowMessages, /*counts_long_rows=*/true);
    const std::int64_t pairs = totals.pairs;
    const std::int32_t longest_row = totals.longest_row;
    if (pairs > 0) {
        launch_checked("CUDA DPA graph neighbor fill failed", fill_dpa_neighbors_kernel, dim3(atom_blocks),
                       dim3(kGraphThreads), stream, n, search, options.float32_vectors,
                       static_cast<const std::int64_t*>(graph.row_offsets), graph.neighbors, graph.images,
                       graph.vectors, graph.squared_distances);
    }
    // Only long rows need the index workspace of the sort.
    if (longest_row > kInsertionRowLength) {
        graph.sort_order.ensure(2 * static_cast<std::uint64_t>(pairs), kWorkspaceGrowth);
    }
    const DpaRows rows{graph.row_offsets, graph.neighbors, graph.images, graph.vectors, graph.squared_distances};
    launch_checked("CUDA DPA graph ordering failed", sort_dpa_neighbors_kernel, dim3(atom_blocks), dim3(kGraphThreads),
                   stream, n, options.image_tie_break, rows, static_cast<std::int32_t*>(graph.sort_order), pairs);
    if (totals.long_row_pairs > 0) {
        sort_long_dpa_rows(graph, context, rows, n, totals.long_row_pairs, longest_row, options.image_tie_break);
    }

    graph.pair_count = pairs;
    graph.max_row_length = longest_row;
}

// ---------------------------------------------------------------------------
// Canonical host pass

// Entry and cell layout of a canonical build. A grid has one bucket per cell
// while it has no more cells than entries, else hashed buckets, at most
// kHashedBucketsPerItem per entry while the batch's entries leave room for
// them in int32: a sparse structure (a molecule with a far atom, a large
// cell with few atoms) costs memory and scan time in proportion to its
// entries, and the rows do not depend on the hashing.
void plan_canonical_graph(const StructureBatch& batch, StructurePlan& plan) {
    const std::int64_t structures = batch.n_structures;
    TablePack& tables = plan.tables;
    std::int64_t* entry_offsets = tables.host(plan.entry_offsets);
    std::int32_t* cell_offsets = tables.host(plan.cell_offsets);
    std::int32_t* grid_descriptors = tables.host(plan.grid_descriptors);
    std::int32_t* structure_of_atom = tables.host(plan.structure_of_atom);
    std::int64_t entries = 0;
    for (std::int64_t s = 0; s < structures; ++s) {
        if (plan.entry_counts[s] > kInt32Max - entries) {
            throw CudaOutOfMemory("CUDA canonical graph is too large");
        }
        entries += plan.entry_counts[s];
        entry_offsets[s + 1] = entries;
    }
    const std::int64_t buckets_per_entry = entries <= kInt32Max / kHashedBucketsPerItem ? kHashedBucketsPerItem : 1;
    std::int64_t cells = 0;
    for (std::int64_t s = 0; s < structures; ++s) {
        const std::int32_t* axis_cells = plan.grid_cells.data() + 3 * s;
        const std::int64_t structure_cells = grid_buckets(axis_cells, plan.entry_counts[s], buckets_per_entry);
        if (structure_cells > kInt32Max - cells) {
            throw CudaOutOfMemory("CUDA canonical graph cell-list index space is too large");
        }
        cells += structure_cells;
        cell_offsets[s + 1] = static_cast<std::int32_t>(cells);
        for (int d = 0; d < 3; ++d) {
            grid_descriptors[4 * s + d] = axis_cells[d];
        }
        grid_descriptors[4 * s + 3] = static_cast<std::int32_t>(structure_cells);
        plan.any_hashed = plan.any_hashed || grid_cells_hashed(grid_descriptors + 4 * s);
        for (std::int64_t atom = batch.offsets[s]; atom < batch.offsets[s + 1]; ++atom) {
            structure_of_atom[atom] = static_cast<std::int32_t>(s);
        }
    }
    plan.entry_count = entries;
    plan.cell_count = cells;
}

void build_canonical_graph(NeighborGraph& graph, CudaContext& context, const DeviceBatch& device_batch,
                           const StructureBatch& batch, double cutoff, bool include_self, bool inclusive_cutoff,
                           GraphLabels labels, StructurePlan& plan) {
    const std::int64_t n = batch.n_atoms;
    const std::int64_t structures = batch.n_structures;
    const std::int64_t m = plan.entry_count;
    const std::int64_t h = plan.cell_count;
    cudaStream_t stream = context.stream;
    check_cuda(cudaSetDevice(context.device), "could not select the CUDA device for canonical graph construction");

    reserve_graph_buffer(graph.tables, plan.tables.bytes());
    if (plan.any_folded) {
        reserve_graph_buffer(graph.search_positions, 3 * n);
        reserve_graph_buffer(graph.home_images, 3 * n);
    }
    reserve_graph_buffer(graph.entry_atoms, m);
    reserve_graph_buffer(graph.entry_images, 3 * m);
    reserve_graph_buffer(graph.entry_positions, 3 * m);
    reserve_graph_buffer(graph.cell_counts, h + 1);
    reserve_graph_buffer(graph.cell_starts, h + 1);
    reserve_graph_buffer(graph.sort_values, m);
    reserve_graph_buffer(graph.sort_keys, m);
    reserve_graph_buffer(graph.item_cells, m);
    if (plan.any_hashed) {
        reserve_graph_buffer(graph.cell_coordinates, 3 * m);
    }
    reserve_graph_buffer(graph.neighbor_counts, n);
    reserve_graph_buffer(graph.overflow_flag, kOverflowFlags);
    reserve_graph_buffer(graph.row_offsets, n + 1);
    plan.tables.upload(graph.tables, stream);
    const TablePack& tables = plan.tables;
    // One word more than cells, so that the scan also gives the end of the last cell.
    clear_device(graph.cell_counts, h + 1, stream, "could not clear CUDA canonical graph cell counts");
    clear_device(graph.overflow_flag, kOverflowFlags, stream, "could not clear CUDA canonical graph overflow");

    const std::int32_t* structure_of_atom = tables.device(plan.structure_of_atom);
    const unsigned int atom_blocks = blocks_for(n, kGraphThreads);
    if (plan.any_folded) {
        // Structures searched in their given basis have zero frame tables: folded by image 0, never read.
        launch_checked("CUDA canonical graph position folding failed", fold_dpa_positions_kernel, dim3(atom_blocks),
                       dim3(kGraphThreads), stream, n, static_cast<const double*>(device_batch.positions),
                       static_cast<const std::int32_t*>(device_batch.pbc), structure_of_atom,
                       tables.device(plan.reduced_cells), tables.device(plan.reduced_inverses),
                       tables.device(plan.search_origins), graph.search_positions, graph.home_images);
    }
    // Without folded structures the frames are neither uploaded nor read.
    const CanonicalFrames frames{tables.device(plan.folded_frames),
                                 plan.any_folded ? graph.search_positions.get() : nullptr,
                                 plan.any_folded ? graph.home_images.get() : nullptr,
                                 plan.any_folded ? tables.device(plan.reduced_cells) : nullptr,
                                 plan.any_folded ? tables.device(plan.basis_changes) : nullptr};

    const CellGrid grid{tables.device(plan.grid_lower), tables.device(plan.grid_edge),
                        tables.device(plan.grid_descriptors), tables.device(plan.cell_offsets)};
    const std::int64_t* entry_offsets = tables.device(plan.entry_offsets);
    const unsigned int entry_blocks = blocks_for(m, kGraphThreads);
    ExpandCanonicalGraphEntriesParams expand_canonical_graph_entries_params{};
    expand_canonical_graph_entries_params.entry_count = m;
    expand_canonical_graph_entries_params.n_structures = static_cast<int>(structures);
    expand_canonical_graph_entries_params.entry_offsets = entry_offsets;
    expand_canonical_graph_entries_params.atom_offsets = static_cast<const std::int64_t*>(device_batch.offsets);
    expand_canonical_graph_entries_params.positions = static_cast<const double*>(device_batch.positions);
    expand_canonical_graph_entries_params.cells = static_cast<const double*>(device_batch.cells);
    expand_canonical_graph_entries_params.pbc = static_cast<const std::int32_t*>(device_batch.pbc);
    expand_canonical_graph_entries_params.image_ranges = tables.device(plan.image_ranges);
    expand_canonical_graph_entries_params.frames = frames;
    expand_canonical_graph_entries_params.entry_atoms = graph.entry_atoms;
    expand_canonical_graph_entries_params.entry_images = graph.entry_images;
    expand_canonical_graph_entries_params.entry_positions = graph.entry_positions;
    launch_checked("CUDA canonical graph expansion failed", expand_canonical_graph_entries_kernel, dim3(entry_blocks),
                   dim3(kGraphThreads), stream, expand_canonical_graph_entries_params);
    launch_checked("CUDA canonical graph cell assignment failed", assign_canonical_graph_cells_kernel,
                   dim3(entry_blocks), dim3(kGraphThreads), stream, m, static_cast<int>(structures), entry_offsets,
                   static_cast<const double*>(graph.entry_positions), grid, graph.item_cells, graph.cell_coordinates,
                   graph.cell_counts);
    exclusive_scan(graph.cell_counts, graph.cell_starts, h + 1, context);

    // Entries cell by cell; the stable sort keeps ascending entry order within a cell.
    sequence(graph.sort_values, m, context);
    copy(graph.item_cells, graph.sort_keys, m, context);
    stable_sort_by_key(graph.sort_keys, graph.sort_values, m, h, context);

    const CanonicalSearch search{device_batch.positions,
                                 structure_of_atom,
                                 frames,
                                 grid,
                                 graph.cell_starts,
                                 graph.sort_values,
                                 graph.entry_atoms,
                                 graph.entry_images,
                                 graph.entry_positions,
                                 graph.cell_coordinates,
                                 cutoff * cutoff,
                                 include_self,
                                 inclusive_cutoff,
                                 labels == GraphLabels::returned};
    launch_checked("CUDA canonical graph neighbor count failed", count_canonical_graph_neighbors_kernel<false>,
                   dim3(atom_blocks), dim3(kGraphThreads), stream, n, search, graph.neighbor_counts,
                   graph.overflow_flag);
    if (plan.any_folded) {
        launch_checked("CUDA canonical graph neighbor count failed", count_canonical_graph_neighbors_kernel<true>,
                       dim3(atom_blocks), dim3(kGraphThreads), stream, n, search, graph.neighbor_counts,
                       graph.overflow_flag);
    }

    const GraphRowTotals totals =
        count_graph_rows(graph, context, n, kCanonicalRowMessages, /*counts_long_rows=*/false);
    const std::int64_t pairs = totals.pairs;
    if (pairs > 0) {
        const std::int64_t* row_offsets = graph.row_offsets;
        launch_checked("CUDA canonical graph neighbor fill failed", fill_canonical_graph_neighbors_kernel<false>,
                       dim3(atom_blocks), dim3(kGraphThreads), stream, n, search, row_offsets, graph.neighbors,
                       graph.images, graph.vectors, graph.squared_distances);
        if (plan.any_folded) {
            launch_checked("CUDA canonical graph neighbor fill failed", fill_canonical_graph_neighbors_kernel<true>,
                           dim3(atom_blocks), dim3(kGraphThreads), stream, n, search, row_offsets, graph.neighbors,
                           graph.images, graph.vectors, graph.squared_distances);
        }
    }

    graph.pair_count = pairs;
    graph.max_row_length = totals.longest_row;
    graph.fixed_stride = false;
    graph.stride = 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Public helpers

template <class Element>
void upload_graph_buffer(DeviceAllocation<Element>& buffer, const Element* host, std::int64_t count,
                         cudaStream_t stream) {
    upload_into(buffer, host, count, stream, kGraphGrowth, kGraphUploadMessage);
}

template <class Element>
void reserve_graph_buffer(DeviceAllocation<Element>& buffer, std::int64_t count) {
    buffer.ensure(count, kWorkspaceGrowth);
}

template void upload_graph_buffer(DeviceAllocation<std::int32_t>&, const std::int32_t*, std::int64_t, cudaStream_t);
template void upload_graph_buffer(DeviceAllocation<std::int64_t>&, const std::int64_t*, std::int64_t, cudaStream_t);
template void upload_graph_buffer(DeviceAllocation<double>&, const double*, std::int64_t, cudaStream_t);
template void upload_graph_buffer(DeviceAllocation<std::byte>&, const std::byte*, std::int64_t, cudaStream_t);
template void reserve_graph_buffer(DeviceAllocation<std::int32_t>&, std::int64_t);
template void reserve_graph_buffer(DeviceAllocation<std::int64_t>&, std::int64_t);
template void reserve_graph_buffer(DeviceAllocation<double>&, std::int64_t);
template void reserve_graph_buffer(DeviceAllocation<std::byte>&, std::int64_t);

void TablePack::upload(DeviceAllocation<std::byte>& buffer, cudaStream_t stream) {
    upload_graph_buffer(buffer, staging_.data(), bytes(), stream);
    device_ = buffer.get();
}

bool invert3x3(const double* m, double* inverse) {
    const double det =
        m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[6] * m[5]) + m[2] * (m[3] * m[7] - m[6] * m[4]);
    if (!std::isfinite(det) || std::fabs(det) <= kSingularDeterminant) {
        return false;
    }
    const double scale = 1.0 / det;
    const double adjugate[9] = {
        m[4] * m[8] - m[5] * m[7], m[2] * m[7] - m[1] * m[8], m[1] * m[5] - m[2] * m[4],
        m[5] * m[6] - m[3] * m[8], m[0] * m[8] - m[2] * m[6], m[2] * m[3] - m[0] * m[5],
        m[3] * m[7] - m[4] * m[6], m[1] * m[6] - m[0] * m[7], m[0] * m[4] - m[1] * m[3],
    };
    for (int k = 0; k < 9; ++k) {
        inverse[k] = adjugate[k] * scale;
    }
    return true;
}

// ---------------------------------------------------------------------------
// NeighborGraph

NeighborGraph::~NeighborGraph() { release(); }

void NeighborGraph::release() {
    row_offsets.release();
    neighbors.release();
    images.release();
    vectors.release();
    squared_distances.release();
    tables.release();
    neighbor_counts.release();
    fold_labels.release();
    entry_atoms.release();
    entry_images.release();
    entry_positions.release();
    structure_of_atom.release();
    cell_counts.release();
    cell_starts.release();
    sort_values.release();
    sort_keys.release();
    item_cells.release();
    cell_coordinates.release();
    search_positions.release();
    home_images.release();
    sort_order.release();
    long_row_lengths.release();
    long_row_offsets.release();
    long_row_records.release();
    overflow_flag.release();
    row_totals.release();
    pair_count = 0;
    max_row_length = 0;
    fixed_stride = false;
    stride = 0;
}

// ---------------------------------------------------------------------------
// Entry point

void build_neighbor_graph(NeighborGraph& graph, CudaContext& context, const DeviceBatch& device_batch,
                          const StructureBatch& batch, double cutoff, bool image_tie_break, bool float32_vectors,
                          bool include_self, bool wrap_positions, bool inclusive_cutoff, int ordering,
                          GraphLabels labels) {
    check_batch_shapes(device_batch, batch);
    check_cutoff(cutoff);
    check_index_types(batch);
    graph.pair_count = 0;
    graph.max_row_length = 0;
    graph.fixed_stride = false;
    graph.stride = 0;
    if (batch.n_atoms == 0) {
        return;
    }
    const bool canonical = ordering == GraphOrdering::canonical;
    if (canonical && wrap_positions) {
        throw std::invalid_argument("canonical CUDA graph ordering requires unnormalized positions");
    }

    // The plan holds the staging of the tables' upload until the build's wait.
    StructurePlan plan = plan_structures(batch, cutoff, canonical, wrap_positions, labels);
    if (canonical) {
        plan_canonical_graph(batch, plan);
        build_canonical_graph(graph, context, device_batch, batch, cutoff, include_self, inclusive_cutoff, labels,
                              plan);
        return;
    }
    plan_dpa_cells(batch, plan);
    const DpaOptions options{cutoff,       cutoff * cutoff, image_tie_break,  float32_vectors,
                             include_self, wrap_positions,  inclusive_cutoff, labels == GraphLabels::returned};
    build_dpa_graph(graph, context, device_batch, batch, plan, options);
}

}  // namespace velloquarin::cuda
