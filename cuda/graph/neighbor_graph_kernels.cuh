// Device code of the distance-sorted and canonical neighbor graph builders.
// Include only from neighbor_graph.cu.
#pragma once

#include <cuda_runtime.h>

#include <cmath>
#include <cstdint>

#include "cuda/core/batch_search.cuh"

namespace velloquarin::cuda {

// Threads per block of every graph kernel.
constexpr int kGraphThreads = 128;
// Largest row length an int32 neighbor count can hold.
constexpr std::int64_t kGraphCountLimit = 2147483647;

__device__ inline bool structure_is_periodic(const std::int32_t* pbc, int structure) {
    const std::int32_t* flags = pbc + 3 * static_cast<std::int64_t>(structure);
    return flags[0] == 1 && flags[1] == 1 && flags[2] == 1;
}

// a·A + b·B + c·C for the cell rows A, B, C of a row-major cell.
__device__ inline void image_shift(const double* cell, int a, int b, int c, double* shift) {
    for (int d = 0; d < 3; ++d) {
        shift[d] = static_cast<double>(a) * cell[d] + static_cast<double>(b) * cell[3 + d] +
                   static_cast<double>(c) * cell[6 + d];
    }
}

__device__ inline bool within_cutoff(double squared_distance, double cutoff_squared, bool inclusive_cutoff) {
    return inclusive_cutoff ? squared_distance <= cutoff_squared : squared_distance < cutoff_squared;
}

__device__ inline std::int64_t global_thread_index() {
    return static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
}

// ---------------------------------------------------------------------------
// Cell grids of both orderings

// Per structure, a box split into cells along x, y and z; a position outside
// the box counts to the nearest boundary cell.
struct CellGrid {
    const double* lower;               // 3 per structure
    const double* edge;                // 3 per structure
    const std::int32_t* descriptors;   // 4 per structure: cells along x, y, z and the cells or buckets
    const std::int32_t* cell_offsets;  // structures + 1
};

// Cell coordinate along one axis, clamped into the grid (clamped as a double,
// so that no out-of-range value is ever converted to int32). Non-decreasing in
// the position, which the distance-sorted search relies on.
__device__ inline int grid_coordinate(double position, double lower, double edge, int cells) {
    const double x = floor((position - lower) / edge);
    if (!(x > 0.0)) {
        return 0;
    }
    if (x >= static_cast<double>(cells - 1)) {
        return cells - 1;
    }
    return static_cast<int>(x);
}

// Cells along one axis of a grid: cell coordinates are int32. Beyond 2^31 - 1
// cell widths of spread along an axis (1e10 A at cutoff 5) the cells widen.
constexpr std::int64_t kMaxGridAxisCells = 2147483647;

// The cell's linear index x + nx (y + ny z), wrapped to 64 bits: exact (and
// the bucket) when the grid is not hashed, a hash input when it is.
__device__ inline std::uint64_t grid_cell_key(const std::int32_t* cells, int x, int y, int z) {
    return static_cast<std::uint64_t>(x) +
           static_cast<std::uint64_t>(cells[0]) *
               (static_cast<std::uint64_t>(y) + static_cast<std::uint64_t>(cells[1]) * static_cast<std::uint64_t>(z));
}

// A structure with more cells than buckets hashes its cells; a bucket then
// holds the items of several cells, told apart by their coordinates. The
// plane product stays below 2^62, and the whole product is formed only when
// it cannot exceed 2^62 either.
__host__ __device__ inline bool grid_cells_hashed(const std::int32_t* cells) {
    const std::int64_t plane = static_cast<std::int64_t>(cells[0]) * cells[1];
    return plane > cells[3] || plane * cells[2] != cells[3];
}

// The bucket of a cell; hashed buckets are a power of two.
__device__ inline int grid_bucket(const CellGrid& grid, int structure, std::uint64_t key) {
    const std::int32_t* cells = grid.descriptors + 4 * static_cast<std::int64_t>(structure);
    std::uint64_t bucket = key;
    if (grid_cells_hashed(cells)) {
        // splitmix64 finaliser: neighbouring cells land in unrelated buckets.
        bucket = (bucket ^ (bucket >> 30)) * 0xbf58476d1ce4e5b9ull;
        bucket = (bucket ^ (bucket >> 27)) * 0x94d049bb133111ebull;
        bucket = (bucket ^ (bucket >> 31)) & static_cast<std::uint64_t>(cells[3] - 1);
    }
    return grid.cell_offsets[structure] + static_cast<int>(bucket);
}

__device__ inline void grid_cell_coordinates(const CellGrid& grid, int structure, const double* p, int* coordinates) {
    const double* lower = grid.lower + 3 * static_cast<std::int64_t>(structure);
    const double* edge = grid.edge + 3 * static_cast<std::int64_t>(structure);
    const std::int32_t* cells = grid.descriptors + 4 * static_cast<std::int64_t>(structure);
    for (int d = 0; d < 3; ++d) {
        coordinates[d] = grid_coordinate(p[d], lower[d], edge[d], cells[d]);
    }
}

// ---------------------------------------------------------------------------
// Distance-sorted graph

// Image labels are integer combinations whose terms may pass int64 (a fold
// of 1e5 cells times a basis change of 2e7) while the label itself is small:
// they are summed modulo 2^64, which gives the label exactly whenever it fits
// int64, and only a label that fits int32 is stored.
using WrappedLabel = std::uint64_t;

__device__ inline WrappedLabel wrapped(std::int64_t x) { return static_cast<WrappedLabel>(x); }

// The given-basis label of reduced image n: n times the basis change.
__device__ inline void given_label(const std::int64_t* change, const std::int64_t* reduced, WrappedLabel* label) {
    for (int l = 0; l < 3; ++l) {
        label[l] = wrapped(reduced[0]) * wrapped(change[l]) + wrapped(reduced[1]) * wrapped(change[3 + l]) +
                   wrapped(reduced[2]) * wrapped(change[6 + l]);
    }
}

// The label as int32 images; false when it does not fit.
__device__ inline bool narrow_label(const WrappedLabel* label, int* image) {
    bool fits = true;
    for (int d = 0; d < 3; ++d) {
        const auto value = static_cast<std::int64_t>(label[d]);
        fits = fits && value >= INT32_MIN && value <= INT32_MAX;
        image[d] = static_cast<int>(value);
    }
    return fits;
}

// The search runs on the positions as given folded into a cell of the
// structure's frame (a reduced basis of its lattice, rows of the given cell
// combined by an integer basis change, or the given basis), images
// enumerated in that basis. A pair's vector is formed there, from the folded
// positions and the frame's rows, so that it carries only the rounding of
// positions and rows of the frame, whatever the basis it was given in or how
// far its atoms lie outside their cell. Its label is the image in the given
// basis of the position as given or, with wrapping, of the position wrapped
// into the given cell: n times the basis change plus the difference of the
// atoms' fold labels, exact integers.
struct DpaSearch {
    const double* positions;            // 3 per atom: folded into the frame's cell
    const std::int64_t* fold_labels;    // 3 per atom: given-basis label of the fold
    const double* frame_cells;          // 9 per structure: the rows of the frame
    const std::int64_t* basis_changes;  // 9 per structure: frame row k = sum_l change[k][l] cell row l
    const double* slacks;               // 1 per structure: rounding allowance of a search window
    const std::int32_t* pbc;
    const std::int32_t* structure_of_atom;
    const std::int32_t* image_ranges;  // 3 per structure, in the frame's basis
    CellGrid grid;
    const double* upper;                   // 3 per structure: no binned position lies above
    const std::int32_t* cell_starts;       // buckets + 1
    const std::int32_t* cell_atoms;        // atoms bucket by bucket
    const std::int32_t* cell_coordinates;  // 3 per bucket slot: the cell of the slot's atom
    const std::int32_t* home_images;       // 3 per atom: the frame image t of its fold
    double cutoff;
    double cutoff_squared;
    bool include_self;
    bool inclusive_cutoff;
    bool labels_returned;  // else a label beyond int32 is replaced by the frame's image
};

struct DpaCandidate {
    int neighbor;
    int image[3];
    double vector[3];
    double squared_distance;
    bool label_fits;  // the image label fits int32
};

// The cells along each axis that can hold a search position q_j with
// |q_j + shift - centre| <= cutoff; false when the window misses every binned
// position. A bound that is not a number comes from a non-finite centre or
// shift (the cutoff is finite): every candidate's distance is then NaN and
// none is kept, so there is no window either.
__device__ inline bool dpa_search_window(const DpaSearch& search, int structure, const double* centre,
                                         const double* shift, int* first, int* last) {
    const double* lower = search.grid.lower + 3 * static_cast<std::int64_t>(structure);
    const double* upper = search.upper + 3 * static_cast<std::int64_t>(structure);
    const double* edge = search.grid.edge + 3 * static_cast<std::int64_t>(structure);
    const std::int32_t* cells = search.grid.descriptors + 4 * static_cast<std::int64_t>(structure);
    const double reach = search.cutoff + search.slacks[structure];
    for (int d = 0; d < 3; ++d) {
        const double target = centre[d] - shift[d];
        const double low = target - reach;
        const double high = target + reach;
        if (!(low <= high) || high < lower[d] || low > upper[d]) {
            return false;
        }
        first[d] = grid_coordinate(low, lower[d], edge[d], cells[d]);
        last[d] = grid_coordinate(high, lower[d], edge[d], cells[d]);
    }
    return true;
}

// Calls visit(candidate) for every kept candidate of `atom`, once per
// neighbour and image, in no particular order (the sort orders the row
// totally); within an image of the frame only the atoms of the cells in reach
// of the search position.
template <class Visit>
__device__ void for_each_dpa_neighbor(const DpaSearch& search, int atom, Visit& visit) {
    const int structure = search.structure_of_atom[atom];
    const bool periodic = structure_is_periodic(search.pbc, structure);
    const std::int32_t* ranges = search.image_ranges + 3 * static_cast<std::int64_t>(structure);
    const int range_a = periodic ? ranges[0] : 0;
    const int range_b = periodic ? ranges[1] : 0;
    const int range_c = periodic ? ranges[2] : 0;
    const double* frame_cell = search.frame_cells + 9 * static_cast<std::int64_t>(structure);
    const std::int64_t* change = search.basis_changes + 9 * static_cast<std::int64_t>(structure);
    // Read once: the visit's stores (pair arrays) could alias them.
    const double* q = search.positions + 3 * static_cast<std::int64_t>(atom);
    const double centre[3] = {q[0], q[1], q[2]};
    const std::int64_t* own_fold = search.fold_labels + 3 * static_cast<std::int64_t>(atom);
    const WrappedLabel centre_fold[3] = {wrapped(own_fold[0]), wrapped(own_fold[1]), wrapped(own_fold[2])};
    const double cutoff_squared = search.cutoff_squared;
    const bool inclusive_cutoff = search.inclusive_cutoff;
    const bool include_self = search.include_self;
    const std::int32_t* cells = search.grid.descriptors + 4 * static_cast<std::int64_t>(structure);
    const bool hashed = grid_cells_hashed(cells);

    DpaCandidate candidate;
    for (int a = -range_a; a <= range_a; ++a) {
        for (int b = -range_b; b <= range_b; ++b) {
            for (int c = -range_c; c <= range_c; ++c) {
                double shift[3] = {0.0, 0.0, 0.0};
                if (periodic) {
                    image_shift(frame_cell, a, b, c, shift);
                }
                int first[3];
                int last[3];
                if (!dpa_search_window(search, structure, centre, shift, first, last)) {
                    continue;
                }
                const std::int64_t reduced[3] = {a, b, c};
                WrappedLabel image_label[3];
                given_label(change, reduced, image_label);
                const bool zero_image = a == 0 && b == 0 && c == 0;
                for (int z = first[2]; z <= last[2]; ++z) {
                    for (int y = first[1]; y <= last[1]; ++y) {
                        for (int x = first[0]; x <= last[0]; ++x) {
                            const int bin = grid_bucket(search.grid, structure, grid_cell_key(cells, x, y, z));
                            for (std::int32_t k = search.cell_starts[bin]; k < search.cell_starts[bin + 1]; ++k) {
                                const int j = search.cell_atoms[k];
                                const std::int32_t* own = search.cell_coordinates + 3 * static_cast<std::int64_t>(k);
                                if ((hashed && (own[0] != x || own[1] != y || own[2] != z)) ||
                                    (zero_image && j == atom && !include_self)) {
                                    continue;
                                }
                                const double* other = search.positions + 3 * static_cast<std::int64_t>(j);
                                // The atoms' difference first: an atom's own translate is then the
                                // shift itself, exact where the rows are, so a shell exactly at the
                                // cutoff is kept in every frame.
                                double vector[3];
                                for (int d = 0; d < 3; ++d) {
                                    vector[d] = (other[d] - centre[d]) + shift[d];
                                }
                                const double squared_distance =
                                    vector[0] * vector[0] + vector[1] * vector[1] + vector[2] * vector[2];
                                if (!within_cutoff(squared_distance, cutoff_squared, inclusive_cutoff)) {
                                    continue;
                                }
                                const std::int64_t* fold = search.fold_labels + 3 * static_cast<std::int64_t>(j);
                                WrappedLabel label[3];
                                for (int d = 0; d < 3; ++d) {
                                    label[d] = image_label[d] + centre_fold[d] - wrapped(fold[d]);
                                }
                                candidate.neighbor = j;
                                candidate.label_fits = narrow_label(label, candidate.image);
                                if (!candidate.label_fits && !search.labels_returned) {
                                    // Read by the kernels alone: the frame image n + t_i - t_j,
                                    // int32 by the frame's bounds.
                                    const std::int32_t* centre_home = search.home_images + 3 * std::int64_t{atom};
                                    const std::int32_t* home = search.home_images + 3 * static_cast<std::int64_t>(j);
                                    for (int d = 0; d < 3; ++d) {
                                        candidate.image[d] = static_cast<int>(reduced[d] + centre_home[d] - home[d]);
                                    }
                                    candidate.label_fits = true;
                                }
                                for (int d = 0; d < 3; ++d) {
                                    candidate.vector[d] = vector[d];
                                }
                                candidate.squared_distance = squared_distance;
                                visit(candidate);
                            }
                        }
                    }
                }
            }
        }
    }
}

__global__ void __launch_bounds__(kGraphThreads)
    assign_dpa_structures_kernel(std::int64_t n_atoms, int n_structures, const std::int64_t* offsets,
                                 std::int32_t* structure_of_atom) {
    const std::int64_t atom = global_thread_index();
    if (atom >= n_atoms) {
        return;
    }
    structure_of_atom[atom] = find_structure(offsets, n_structures, atom);
}

// Largest fold of a search position: int32 images.
constexpr double kMaxDpaFold = 2147483647.0;

// One thread per atom: the search position. A periodic structure's atom, as
// given, is folded into the frame's cell at the structure's fractional origin
// (the least fractional coordinates of its atoms, so that atoms within one
// cell of each other keep their positions bit for bit) by the whole image
// t = floor(f - origin) of the frame (0 where f is not finite, which makes no
// pair anyway); a molecule's atom stays where it is.
__global__ void __launch_bounds__(kGraphThreads)
    fold_dpa_positions_kernel(std::int64_t n_atoms, const double* positions, const std::int32_t* pbc,
                              const std::int32_t* structure_of_atom, const double* reduced_cells,
                              const double* reduced_inverses, const double* origins, double* search_positions,
                              std::int32_t* home_images) {
    const std::int64_t atom = global_thread_index();
    if (atom >= n_atoms) {
        return;
    }
    const int structure = structure_of_atom[atom];
    const double* p = positions + 3 * atom;
    double* q = search_positions + 3 * atom;
    std::int32_t* home = home_images + 3 * atom;
    int fold[3] = {0, 0, 0};
    if (structure_is_periodic(pbc, structure)) {
        const double* inv = reduced_inverses + 9 * static_cast<std::int64_t>(structure);
        const double* origin = origins + 3 * static_cast<std::int64_t>(structure);
        for (int k = 0; k < 3; ++k) {
            const double f = floor((p[0] * inv[k] + p[1] * inv[3 + k] + p[2] * inv[6 + k]) - origin[k]);
            fold[k] = fabs(f) <= kMaxDpaFold ? static_cast<int>(f) : 0;
        }
    }
    double shift[3] = {0.0, 0.0, 0.0};
    if (fold[0] != 0 || fold[1] != 0 || fold[2] != 0) {
        image_shift(reduced_cells + 9 * static_cast<std::int64_t>(structure), fold[0], fold[1], fold[2], shift);
    }
    for (int d = 0; d < 3; ++d) {
        q[d] = p[d] - shift[d];
        home[d] = fold[d];
    }
}

// Largest whole-cell offset of a position wrapped into its given cell: the
// offset is an exact integer of int64 (the host refuses fractional
// coordinates beyond it).
constexpr double kMaxWrapOffset = 4611686018427387904.0;  // 2^62

// One thread per atom: the given-basis label e = t C - w of its search
// position, for its fold t in the frame (basis change C) and, with wrapping,
// the whole cells w = floor(f) that wrapping into the given cell takes off its
// position as given (f its fractional coordinates in the given basis). A pair
// of image n in the frame has the label n C + e_i - e_j.
__global__ void __launch_bounds__(kGraphThreads)
    label_dpa_folds_kernel(std::int64_t n_atoms, bool wrap_positions, const double* positions, const std::int32_t* pbc,
                           const std::int32_t* structure_of_atom, const double* inverse_cells,
                           const std::int64_t* basis_changes, const std::int32_t* home_images,
                           std::int64_t* fold_labels) {
    const std::int64_t atom = global_thread_index();
    if (atom >= n_atoms) {
        return;
    }
    const int structure = structure_of_atom[atom];
    std::int64_t* label = fold_labels + 3 * atom;
    if (!structure_is_periodic(pbc, structure)) {
        label[0] = label[1] = label[2] = 0;
        return;
    }
    const std::int32_t* home = home_images + 3 * atom;
    const std::int64_t fold[3] = {home[0], home[1], home[2]};
    WrappedLabel sum[3];
    given_label(basis_changes + 9 * static_cast<std::int64_t>(structure), fold, sum);
    if (wrap_positions) {
        const double* p = positions + 3 * atom;
        const double* inv = inverse_cells + 9 * static_cast<std::int64_t>(structure);
        for (int k = 0; k < 3; ++k) {
            const double whole = floor(p[0] * inv[k] + p[1] * inv[3 + k] + p[2] * inv[6 + k]);
            sum[k] -= fabs(whole) <= kMaxWrapOffset ? wrapped(static_cast<std::int64_t>(whole)) : 0;
        }
    }
    for (int d = 0; d < 3; ++d) {
        label[d] = static_cast<std::int64_t>(sum[d]);
    }
}

// One thread per atom: its bucket, counted into the bucket's population.
__global__ void __launch_bounds__(kGraphThreads)
    bin_dpa_atoms_kernel(std::int64_t n_atoms, const double* search_positions, const std::int32_t* structure_of_atom,
                         CellGrid grid, std::int32_t* atom_cells, std::int32_t* cell_counts) {
    const std::int64_t atom = global_thread_index();
    if (atom >= n_atoms) {
        return;
    }
    const int structure = structure_of_atom[atom];
    const std::int32_t* cells = grid.descriptors + 4 * static_cast<std::int64_t>(structure);
    int coordinates[3];
    grid_cell_coordinates(grid, structure, search_positions + 3 * atom, coordinates);
    const int bucket =
        grid_bucket(grid, structure, grid_cell_key(cells, coordinates[0], coordinates[1], coordinates[2]));
    atom_cells[atom] = bucket;
    atomicAdd(&cell_counts[bucket], 1);
}

// One thread per bucket slot: the cell coordinates of the slot's atom, beside
// the slot, so that a search reads them in order with the bucket.
__global__ void __launch_bounds__(kGraphThreads)
    place_dpa_cell_coordinates_kernel(std::int64_t n_atoms, const double* search_positions,
                                      const std::int32_t* structure_of_atom, CellGrid grid,
                                      const std::int32_t* cell_atoms, std::int32_t* slot_coordinates) {
    const std::int64_t slot = global_thread_index();
    if (slot >= n_atoms) {
        return;
    }
    const std::int64_t atom = cell_atoms[slot];
    int coordinates[3];
    grid_cell_coordinates(grid, structure_of_atom[atom], search_positions + 3 * atom, coordinates);
    for (int d = 0; d < 3; ++d) {
        slot_coordinates[3 * slot + d] = coordinates[d];
    }
}

// What a count kernel raises, as atomic exchanges to 1 of the graph's two
// overflow flags.
enum GraphOverflow : int {
    row_overflow_flag = 0,    // a row longer than int32 counts
    label_overflow_flag = 1,  // a kept pair's image label beyond int32
};

__device__ inline void store_row_count(std::int64_t atom, std::int64_t count, std::int32_t* neighbor_counts,
                                       std::int32_t* overflow_flags) {
    if (count > kGraphCountLimit) {
        atomicExch(overflow_flags + row_overflow_flag, 1);
        neighbor_counts[atom] = static_cast<std::int32_t>(kGraphCountLimit);
    } else {
        neighbor_counts[atom] = static_cast<std::int32_t>(count);
    }
}

// Rows longer than this are sorted by merge passes, a thread per pair; a
// shorter row by its own thread: at 1,024 neighbors about 6,000 dependent
// steps (runs of 16, six merges), a few milliseconds at worst, where a row of
// 2^20 took one thread 16 merges of 2^20 steps over 24 MB of keys, seconds.
constexpr std::int64_t kLongRowLength = 1024;

// One thread per atom; a row longer than int32, or a label beyond it, raises
// its overflow flag. The row's length also goes to `long_row_lengths` when
// the merge passes sort it, else 0, and is added to `long_row_pairs` (few
// rows are that long: the atomics hardly meet).
__global__ void __launch_bounds__(kGraphThreads, 1)
    count_dpa_neighbors_kernel(std::int64_t n_atoms, DpaSearch search, std::int32_t* neighbor_counts,
                               std::int32_t* long_row_lengths, std::int32_t* overflow_flags,
                               unsigned long long* long_row_pairs) {
    const std::int64_t atom = global_thread_index();
    if (atom >= n_atoms) {
        return;
    }
    std::int64_t count = 0;
    bool labels_fit = true;
    auto visit = [&](const DpaCandidate& candidate) {
        ++count;
        labels_fit = labels_fit && candidate.label_fits;
    };
    for_each_dpa_neighbor(search, static_cast<int>(atom), visit);
    if (!labels_fit) {
        atomicExch(overflow_flags + label_overflow_flag, 1);
    }
    store_row_count(atom, count, neighbor_counts, overflow_flags);
    const bool long_row = count > kLongRowLength && count <= kGraphCountLimit;
    long_row_lengths[atom] = long_row ? static_cast<std::int32_t>(count) : 0;
    if (long_row) {
        atomicAdd(long_row_pairs, static_cast<unsigned long long>(count));
    }
}

// One thread per atom, writing its row in enumeration order for the sort.
// float32 vectors are the float64 vector rounded once: a difference of two
// rounded positions would carry the rounding of the positions' magnitude
// (0.03 A for an atom at 1e6 A), not of the vector's.
__global__ void __launch_bounds__(kGraphThreads, 1)
    fill_dpa_neighbors_kernel(std::int64_t n_atoms, DpaSearch search, bool float32_vectors,
                              const std::int64_t* row_offsets, std::int32_t* neighbors, std::int32_t* images,
                              double* vectors, double* squared_distances) {
    const std::int64_t atom = global_thread_index();
    if (atom >= n_atoms) {
        return;
    }
    std::int64_t slot = row_offsets[atom];
    const std::int64_t row_end = row_offsets[atom + 1];
    auto write = [&](const DpaCandidate& candidate) {
        // Bounded by the row, so a count that disagrees cannot reach another row.
        if (slot >= row_end) {
            return;
        }
        neighbors[slot] = candidate.neighbor;
        for (int d = 0; d < 3; ++d) {
            images[3 * slot + d] = candidate.image[d];
            vectors[3 * slot + d] =
                float32_vectors ? static_cast<double>(static_cast<float>(candidate.vector[d])) : candidate.vector[d];
        }
        squared_distances[slot] = candidate.squared_distance;
        ++slot;
    };
    for_each_dpa_neighbor(search, static_cast<int>(atom), write);
}

// What orders a row: squared distance, image, neighbour.
struct DpaKey {
    double squared_distance;
    std::int32_t image[3];
    std::int32_t neighbor;
};

struct DpaPair {
    DpaKey key;
    double vector[3];
};

// The pair arrays of the graph as the sort sees them.
struct DpaRows {
    const std::int64_t* row_offsets;
    std::int32_t* neighbors;
    std::int32_t* images;
    double* vectors;
    double* squared_distances;
};

__device__ inline DpaKey load_dpa_key(const DpaRows& rows, std::int64_t k) {
    DpaKey key;
    key.squared_distance = rows.squared_distances[k];
    for (int d = 0; d < 3; ++d) {
        key.image[d] = rows.images[3 * k + d];
    }
    key.neighbor = rows.neighbors[k];
    return key;
}

__device__ inline DpaPair load_dpa_pair(const DpaRows& rows, std::int64_t k) {
    DpaPair pair;
    pair.key = load_dpa_key(rows, k);
    for (int d = 0; d < 3; ++d) {
        pair.vector[d] = rows.vectors[3 * k + d];
    }
    return pair;
}

__device__ inline void store_dpa_pair(const DpaRows& rows, std::int64_t k, const DpaPair& pair) {
    rows.neighbors[k] = pair.key.neighbor;
    for (int d = 0; d < 3; ++d) {
        rows.images[3 * k + d] = pair.key.image[d];
        rows.vectors[3 * k + d] = pair.vector[d];
    }
    rows.squared_distances[k] = pair.key.squared_distance;
}

__device__ inline std::int64_t squared_image_length(const DpaKey& key) {
    std::int64_t length = 0;
    for (int d = 0; d < 3; ++d) {
        length += static_cast<std::int64_t>(key.image[d]) * key.image[d];
    }
    return length;
}

// Whether x goes in front of y: a total order, as no two pairs of a row share
// their neighbour and image.
__device__ inline bool dpa_precedes(const DpaKey& x, const DpaKey& y, bool image_tie_break) {
    if (x.squared_distance != y.squared_distance) {
        return x.squared_distance < y.squared_distance;
    }
    if (image_tie_break) {
        const std::int64_t length_x = squared_image_length(x);
        const std::int64_t length_y = squared_image_length(y);
        if (length_x != length_y) {
            return length_x < length_y;
        }
        for (int d = 0; d < 3; ++d) {
            if (x.image[d] != y.image[d]) {
                return x.image[d] < y.image[d];
            }
        }
    }
    if (x.neighbor != y.neighbor || image_tie_break) {
        return x.neighbor < y.neighbor;
    }
    // One neighbour's images at equal distance: in (a, b, c) order, whatever
    // order the search found them in.
    for (int d = 0; d < 3; ++d) {
        if (x.image[d] != y.image[d]) {
            return x.image[d] < y.image[d];
        }
    }
    return false;
}

// Rows up to this long are sorted in place by insertion (at most 120 record
// moves); longer rows by a merge sort of their pair indices, the records then
// moved once each.
constexpr std::int64_t kInsertionRowLength = 16;

__device__ inline void insertion_sort_row(const DpaRows& rows, std::int64_t start, std::int64_t end,
                                          bool image_tie_break) {
    for (std::int64_t k = start + 1; k < end; ++k) {
        const DpaPair held = load_dpa_pair(rows, k);
        std::int64_t position = k;
        while (position > start) {
            const DpaPair before = load_dpa_pair(rows, position - 1);
            if (!dpa_precedes(held.key, before.key, image_tie_break)) {
                break;
            }
            store_dpa_pair(rows, position, before);
            --position;
        }
        if (position != k) {
            store_dpa_pair(rows, position, held);
        }
    }
}

// Indices 0 .. length - 1 of the row starting at `start`, in runs of
// kInsertionRowLength sorted by insertion, the held key in registers.
__device__ inline void sorted_index_runs(const DpaRows& rows, std::int64_t start, int length, bool image_tie_break,
                                         std::int32_t* order) {
    for (int run = 0; run < length; run += static_cast<int>(kInsertionRowLength)) {
        const int run_end = length - run < kInsertionRowLength ? length : run + static_cast<int>(kInsertionRowLength);
        for (int k = run; k < run_end; ++k) {
            const DpaKey held = load_dpa_key(rows, start + k);
            int position = k;
            while (position > run &&
                   dpa_precedes(held, load_dpa_key(rows, start + order[position - 1]), image_tie_break)) {
                order[position] = order[position - 1];
                --position;
            }
            order[position] = k;
        }
    }
}

// Merges the sorted index runs [first, middle) and [middle, last) of `from`
// into `to`, the keys of the two heads held in registers; ties take the left.
__device__ inline void merge_index_runs(const DpaRows& rows, std::int64_t start, const std::int32_t* from,
                                        std::int32_t* to, int first, int middle, int last, bool image_tie_break) {
    int left = first;
    int right = middle;
    DpaKey left_key{};
    DpaKey right_key{};
    if (left < middle) {
        left_key = load_dpa_key(rows, start + from[left]);
    }
    if (right < last) {
        right_key = load_dpa_key(rows, start + from[right]);
    }
    for (int out = first; out < last; ++out) {
        const bool take_right = left >= middle || (right < last && dpa_precedes(right_key, left_key, image_tie_break));
        if (take_right) {
            to[out] = from[right++];
            if (right < last) {
                right_key = load_dpa_key(rows, start + from[right]);
            }
        } else {
            to[out] = from[left++];
            if (left < middle) {
                left_key = load_dpa_key(rows, start + from[left]);
            }
        }
    }
}

// Moves every record of the row to its sorted place once, cycle by cycle:
// place k takes the record at order[k]. Visited places are marked by
// complementing their entry.
__device__ inline void permute_row(const DpaRows& rows, std::int64_t start, int length, std::int32_t* order) {
    for (int first = 0; first < length; ++first) {
        if (order[first] < 0 || order[first] == first) {
            continue;
        }
        const DpaPair held = load_dpa_pair(rows, start + first);
        int place = first;
        while (true) {
            const int source = order[place];
            order[place] = ~source;
            if (source == first) {
                store_dpa_pair(rows, start + place, held);
                break;
            }
            store_dpa_pair(rows, start + place, load_dpa_pair(rows, start + source));
            place = source;
        }
    }
}

// One thread per row up to kLongRowLength: the shortest by insertion, the
// others by a merge sort of their indices through the two halves of `order`
// (2 per pair: the row at its offset in each half), O(k log k), each record
// moved once.
__global__ void __launch_bounds__(kGraphThreads, 1)
    sort_dpa_neighbors_kernel(std::int64_t n_atoms, bool image_tie_break, DpaRows rows, std::int32_t* order,
                              std::int64_t pair_count) {
    const std::int64_t atom = global_thread_index();
    if (atom >= n_atoms) {
        return;
    }
    const std::int64_t start = rows.row_offsets[atom];
    const std::int64_t end = rows.row_offsets[atom + 1];
    if (end - start > kLongRowLength) {
        return;  // sorted by the merge passes
    }
    if (end - start <= kInsertionRowLength) {
        insertion_sort_row(rows, start, end, image_tie_break);
        return;
    }
    // A row holds at most 2^31 - 1 pairs.
    const int length = static_cast<int>(end - start);
    std::int32_t* from = order + start;
    std::int32_t* to = order + pair_count + start;
    sorted_index_runs(rows, start, length, image_tie_break, from);
    for (std::int64_t width = kInsertionRowLength; width < length; width *= 2) {
        for (std::int64_t first = 0; first < length; first += 2 * width) {
            const std::int64_t middle = first + width < length ? first + width : length;
            const std::int64_t last = first + 2 * width < length ? first + 2 * width : length;
            merge_index_runs(rows, start, from, to, static_cast<int>(first), static_cast<int>(middle),
                             static_cast<int>(last), image_tie_break);
        }
        std::int32_t* merged = to;
        to = from;
        from = merged;
    }
    permute_row(rows, start, length, from);
}

// ---------------------------------------------------------------------------
// Long distance-sorted rows: merge passes, a thread per pair

// The rows longer than kLongRowLength and their records: pair k of the row of
// atom i lies at row_offsets[i] + k in the pair arrays and at
// long_row_offsets[i] + k in the records.
struct LongDpaRows {
    DpaRows rows;
    const std::int64_t* long_row_offsets;  // atoms + 1: prefix sums of the long rows' lengths
    DpaPair* records;
    std::int64_t n_atoms;
    std::int64_t pair_count;  // long_row_offsets[n_atoms]
    bool image_tie_break;
};

// A thread's pair of the long rows: its row and its place in it.
struct LongRowPair {
    std::int64_t start;   // of the row in the pair arrays
    std::int64_t base;    // of the row in the records
    std::int64_t length;  // of the row
    std::int64_t place;   // of the pair in the row
};

__device__ inline bool long_row_pair(const LongDpaRows& long_rows, LongRowPair& pair) {
    const std::int64_t t = global_thread_index();
    if (t >= long_rows.pair_count) {
        return false;
    }
    // Rows that the passes do not sort are empty ranges, never found.
    const std::int64_t atom = find_range(long_rows.long_row_offsets, long_rows.n_atoms, t);
    pair.start = long_rows.rows.row_offsets[atom];
    pair.base = long_rows.long_row_offsets[atom];
    pair.length = long_rows.rows.row_offsets[atom + 1] - pair.start;
    pair.place = t - pair.base;
    return true;
}

// A long row in the graph's pair arrays, and in the records.
struct RowColumns {
    DpaRows rows;
    std::int64_t start;

    __device__ double squared_distance(std::int64_t k) const { return rows.squared_distances[start + k]; }
    __device__ DpaKey key(std::int64_t k) const { return load_dpa_key(rows, start + k); }
    __device__ DpaPair pair(std::int64_t k) const { return load_dpa_pair(rows, start + k); }
    __device__ void store(std::int64_t k, const DpaPair& pair) const { store_dpa_pair(rows, start + k, pair); }
};

struct RowRecords {
    DpaPair* records;  // the row's first

    __device__ double squared_distance(std::int64_t k) const { return records[k].key.squared_distance; }
    __device__ DpaKey key(std::int64_t k) const { return records[k].key; }
    __device__ DpaPair pair(std::int64_t k) const { return records[k]; }
    __device__ void store(std::int64_t k, const DpaPair& pair) const { records[k] = pair; }
};

// Whether the pair at k of `view` goes in front of `key` (before_key) or
// `key` in front of it (otherwise). The squared distances decide all but
// ties, so a probe of the pair arrays mostly reads one of their three key
// arrays.
template <class View>
__device__ inline bool probe_order(const View& view, std::int64_t k, const DpaKey& key, bool before_key,
                                   bool image_tie_break) {
    const double squared_distance = view.squared_distance(k);
    if (squared_distance != key.squared_distance) {
        return before_key ? squared_distance < key.squared_distance : key.squared_distance < squared_distance;
    }
    return before_key ? dpa_precedes(view.key(k), key, image_tie_break)
                      : dpa_precedes(key, view.key(k), image_tie_break);
}

// Pairs of the sorted run [first, last) of `view` that go in front of `key`
// in the merge: for a key of the left run those that precede it (lower
// bound), for a key of the right run those that it does not precede (upper
// bound), so that equal keys keep the left run first.
template <class View>
__device__ inline std::int64_t merge_rank(const View& view, std::int64_t first, std::int64_t last, const DpaKey& key,
                                          bool key_from_left, bool image_tie_break) {
    std::int64_t low = first;
    std::int64_t high = last;
    while (low < high) {
        const std::int64_t middle = low + (high - low) / 2;
        const bool in_front = key_from_left ? probe_order(view, middle, key, /*before_key=*/true, image_tie_break)
                                            : !probe_order(view, middle, key, /*before_key=*/false, image_tie_break);
        if (in_front) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low - first;
}

// Moves pair `place` of a row of `length` from `from` to its place in `to`
// after the merge of its run of `width` with the partner run: its rank in its
// own run plus its rank in the partner's.
template <class From, class To>
__device__ inline void place_merged_pair(const From& from, const To& to, std::int64_t place, std::int64_t length,
                                         std::int64_t width, bool image_tie_break) {
    const std::int64_t first = place - place % (2 * width);
    const std::int64_t middle = first + width < length ? first + width : length;
    const std::int64_t last = first + 2 * width < length ? first + 2 * width : length;
    const DpaPair pair = from.pair(place);
    const bool left = place < middle;
    const std::int64_t rank = left ? place - first + merge_rank(from, middle, last, pair.key, true, image_tie_break)
                                   : place - middle + merge_rank(from, first, middle, pair.key, false, image_tie_break);
    to.store(first + rank, pair);
}

// Merge passes a long row takes: one per doubling of its runs from
// kInsertionRowLength until one run holds the row.
__host__ __device__ inline int long_row_passes(std::int64_t length) {
    int passes = 0;
    for (std::int64_t width = kInsertionRowLength; width < length; width *= 2) {
        ++passes;
    }
    return passes;
}

// One thread per pair of the long rows: the first of each run of
// kInsertionRowLength sorts the run in place by insertion.
__global__ void __launch_bounds__(kGraphThreads) sort_long_row_runs_kernel(const LongDpaRows long_rows) {
    LongRowPair pair;
    if (!long_row_pair(long_rows, pair) || pair.place % kInsertionRowLength != 0) {
        return;
    }
    const std::int64_t end =
        pair.place + kInsertionRowLength < pair.length ? pair.place + kInsertionRowLength : pair.length;
    insertion_sort_row(long_rows.rows, pair.start + pair.place, pair.start + end, long_rows.image_tie_break);
}

// One thread per pair of the long rows: the merge of runs of `width` into
// runs of twice that, from the pair arrays into the records or back. A row
// of at most `width` pairs is one sorted run already, and stays where its
// last pass left it. One resident block is stated enough, so that ptxas
// need not trade registers for more: without it, it spilled 8 bytes on sm_90.
template <bool IntoRecords>
__global__ void __launch_bounds__(kGraphThreads, 1)
    merge_long_row_runs_kernel(const LongDpaRows long_rows, std::int64_t width) {
    LongRowPair pair;
    if (!long_row_pair(long_rows, pair) || pair.length <= width) {
        return;
    }
    const RowColumns columns{long_rows.rows, pair.start};
    const RowRecords records{long_rows.records + pair.base};
    if constexpr (IntoRecords) {
        place_merged_pair(columns, records, pair.place, pair.length, width, long_rows.image_tie_break);
    } else {
        place_merged_pair(records, columns, pair.place, pair.length, width, long_rows.image_tie_break);
    }
}

// One thread per pair of the long rows: a row whose passes were odd in
// number ended in the records, and is copied back.
__global__ void __launch_bounds__(kGraphThreads) settle_long_rows_kernel(const LongDpaRows long_rows) {
    LongRowPair pair;
    if (!long_row_pair(long_rows, pair) || long_row_passes(pair.length) % 2 == 0) {
        return;
    }
    store_dpa_pair(long_rows.rows, pair.start + pair.place, long_rows.records[pair.base + pair.place]);
}

// ---------------------------------------------------------------------------
// Canonical graph

// A structure is expanded in its frame: the given basis with the positions as
// given, or, where the structure's `folded` flag is set, a reduced basis with
// the positions folded into its cell (the search positions and home images of
// fold_dpa_positions_kernel). An entry is an atom under an image m of the
// frame. A folded entry keeps m - t_j for the atom's home image t_j (int32:
// the host bounds it); a pair with a centre folded by t_i has the frame image
// m - t_j + t_i, which the basis change turns into its label in the given
// basis.
struct CanonicalFrames {
    const std::int32_t* folded;         // 1 per structure
    const double* search_positions;     // 3 per atom
    const std::int32_t* home_images;    // 3 per atom, in the frame's basis
    const double* frame_cells;          // 9 per structure: the rows of the frame
    const std::int64_t* basis_changes;  // 9 per structure: frame row k = sum_l change[k][l] cell row l
};

__device__ inline bool structure_is_folded(const CanonicalFrames& frames, int structure) {
    return frames.folded[structure] != 0;
}

struct ExpandCanonicalGraphEntriesParams {
    std::int64_t entry_count;
    int n_structures;
    const std::int64_t* entry_offsets;
    const std::int64_t* atom_offsets;
    const double* positions;
    const double* cells;
    const std::int32_t* pbc;
    const std::int32_t* image_ranges;  // 3 per structure, in the frame's basis
    CanonicalFrames frames;
    std::int32_t* entry_atoms;
    std::int32_t* entry_images;  // 3 per entry: the image, or m - t_j where folded
    double* entry_positions;     // 3 per entry: where it is binned
};

__global__ void __launch_bounds__(kGraphThreads)
    expand_canonical_graph_entries_kernel(const ExpandCanonicalGraphEntriesParams params) {
    const std::int64_t entry = global_thread_index();
    if (entry >= params.entry_count) {
        return;
    }
    const int structure = find_structure(params.entry_offsets, params.n_structures, entry);
    const std::int64_t first_atom = params.atom_offsets[structure];
    const std::int64_t atom_count = params.atom_offsets[structure + 1] - first_atom;
    const std::int64_t local = entry - params.entry_offsets[structure];
    const std::int64_t image_index = local / atom_count;
    const std::int64_t atom = first_atom + local % atom_count;
    const std::int32_t* ranges = params.image_ranges + 3 * static_cast<std::int64_t>(structure);
    const std::int64_t width_b = 2 * static_cast<std::int64_t>(ranges[1]) + 1;
    const std::int64_t width_c = 2 * static_cast<std::int64_t>(ranges[2]) + 1;
    const int a = static_cast<int>(image_index / (width_b * width_c) - ranges[0]);
    const int b = static_cast<int>((image_index % (width_b * width_c)) / width_c - ranges[1]);
    const int c = static_cast<int>(image_index % width_c - ranges[2]);
    int label[3] = {a, b, c};
    const double* p = params.positions + 3 * atom;
    double shift[3] = {0.0, 0.0, 0.0};
    if (structure_is_folded(params.frames, structure)) {
        const std::int32_t* home = params.frames.home_images + 3 * atom;
        for (int d = 0; d < 3; ++d) {
            label[d] -= home[d];
        }
        image_shift(params.frames.frame_cells + 9 * static_cast<std::int64_t>(structure), a, b, c, shift);
        p = params.frames.search_positions + 3 * atom;
    } else if (structure_is_periodic(params.pbc, structure)) {
        image_shift(params.cells + 9 * static_cast<std::int64_t>(structure), a, b, c, shift);
    }
    params.entry_atoms[entry] = static_cast<std::int32_t>(atom);
    for (int d = 0; d < 3; ++d) {
        params.entry_images[3 * entry + d] = label[d];
        params.entry_positions[3 * entry + d] = p[d] + shift[d];
    }
}

// One thread per entry: its bucket, counted into the bucket's population,
// and where the structure's cells are hashed, the entry's cell, which tells
// the cells of a bucket apart.
__global__ void __launch_bounds__(kGraphThreads)
    assign_canonical_graph_cells_kernel(std::int64_t entry_count, int n_structures, const std::int64_t* entry_offsets,
                                        const double* entry_positions, CellGrid grid, std::int32_t* entry_buckets,
                                        std::int32_t* entry_cells, std::int32_t* cell_counts) {
    const std::int64_t entry = global_thread_index();
    if (entry >= entry_count) {
        return;
    }
    const int structure = find_structure(entry_offsets, n_structures, entry);
    const std::int32_t* cells = grid.descriptors + 4 * static_cast<std::int64_t>(structure);
    int coordinates[3];
    grid_cell_coordinates(grid, structure, entry_positions + 3 * entry, coordinates);
    const int bucket =
        grid_bucket(grid, structure, grid_cell_key(cells, coordinates[0], coordinates[1], coordinates[2]));
    if (grid_cells_hashed(cells)) {
        for (int d = 0; d < 3; ++d) {
            entry_cells[3 * entry + d] = coordinates[d];
        }
    }
    entry_buckets[entry] = bucket;
    atomicAdd(&cell_counts[bucket], 1);
}

struct CanonicalSearch {
    const double* positions;  // as given, 3 per atom
    const std::int32_t* structure_of_atom;
    CanonicalFrames frames;
    CellGrid grid;
    const std::int32_t* cell_starts;     // buckets + 1
    const std::int32_t* sorted_entries;  // entries bucket by bucket
    const std::int32_t* entry_atoms;
    const std::int32_t* entry_images;
    const double* entry_positions;
    const std::int32_t* entry_cells;  // 3 per entry where the cells are hashed
    double cutoff_squared;
    bool include_self;
    bool inclusive_cutoff;
    bool labels_returned;  // else a label beyond int32 is replaced by the frame's image
};

// Where the scan of `atom` is centred: its position as given, or folded into
// the frame's cell by the frame image t_i (`fold`), which adds to the frame
// images of the entries it finds.
template <bool Folded>
__device__ inline const double* canonical_centre(const CanonicalSearch& search, int atom, std::int64_t* fold) {
    if constexpr (Folded) {
        const std::int32_t* home = search.frames.home_images + 3 * static_cast<std::int64_t>(atom);
        for (int d = 0; d < 3; ++d) {
            fold[d] = home[d];
        }
        return search.frames.search_positions + 3 * static_cast<std::int64_t>(atom);
    } else {
        fold[0] = fold[1] = fold[2] = 0;
        return search.positions + 3 * static_cast<std::int64_t>(atom);
    }
}

// Calls visit(neighbor, image, vector, squared_distance, label_fits) for
// every kept entry around `atom`, cells z', y', x' ascending (x' innermost),
// each cell's entries in sorted order. Cells are not wrapped: the entries
// carry the periodicity. The vector is the entry's position less the
// centre's, both in the structure's frame; in a folded frame the image is
// the pair's label in the given basis, which fits int32 unless `label_fits`
// says otherwise.
template <bool Folded, class Visit>
__device__ void for_each_canonical_neighbor(const CanonicalSearch& search, int atom, int structure, Visit& visit) {
    const std::int32_t* cells = search.grid.descriptors + 4 * static_cast<std::int64_t>(structure);
    const bool hashed = grid_cells_hashed(cells);
    std::int64_t fold[3];
    // Read once: the visit's stores (pair arrays) could alias the positions.
    const double* p = canonical_centre<Folded>(search, atom, fold);
    const double centre[3] = {p[0], p[1], p[2]};
    int home[3];
    grid_cell_coordinates(search.grid, structure, centre, home);
    const int z_first = home[2] > 0 ? home[2] - 1 : 0;
    const int z_last = home[2] + 1 < cells[2] ? home[2] + 1 : cells[2] - 1;
    const int y_first = home[1] > 0 ? home[1] - 1 : 0;
    const int y_last = home[1] + 1 < cells[1] ? home[1] + 1 : cells[1] - 1;
    const int x_first = home[0] > 0 ? home[0] - 1 : 0;
    const int x_last = home[0] + 1 < cells[0] ? home[0] + 1 : cells[0] - 1;
    for (int z = z_first; z <= z_last; ++z) {
        for (int y = y_first; y <= y_last; ++y) {
            for (int x = x_first; x <= x_last; ++x) {
                const int bucket = grid_bucket(search.grid, structure, grid_cell_key(cells, x, y, z));
                for (std::int32_t k = search.cell_starts[bucket]; k < search.cell_starts[bucket + 1]; ++k) {
                    const std::int64_t entry = search.sorted_entries[k];
                    if (hashed) {
                        const std::int32_t* own = search.entry_cells + 3 * entry;
                        if (own[0] != x || own[1] != y || own[2] != z) {
                            continue;
                        }
                    }
                    const int neighbor = search.entry_atoms[entry];
                    const std::int32_t* label = search.entry_images + 3 * entry;
                    // The pair's image in the frame (the given basis unless folded).
                    const std::int64_t frame_image[3] = {label[0] + fold[0], label[1] + fold[1], label[2] + fold[2]};
                    const bool own_entry =
                        neighbor == atom && frame_image[0] == 0 && frame_image[1] == 0 && frame_image[2] == 0;
                    if (own_entry && !search.include_self) {
                        continue;
                    }
                    const double* binned = search.entry_positions + 3 * entry;
                    double vector[3];
                    for (int d = 0; d < 3; ++d) {
                        vector[d] = binned[d] - centre[d];
                    }
                    const double squared_distance =
                        vector[0] * vector[0] + vector[1] * vector[1] + vector[2] * vector[2];
                    if (!within_cutoff(squared_distance, search.cutoff_squared, search.inclusive_cutoff)) {
                        continue;
                    }
                    int image[3] = {label[0], label[1], label[2]};
                    bool label_fits = true;
                    if constexpr (Folded) {
                        WrappedLabel given[3];
                        given_label(search.frames.basis_changes + 9 * static_cast<std::int64_t>(structure), frame_image,
                                    given);
                        label_fits = narrow_label(given, image);
                        if (!label_fits && !search.labels_returned) {
                            // Read by the kernels alone: the frame image, int32 by the frame's bounds.
                            for (int d = 0; d < 3; ++d) {
                                image[d] = static_cast<int>(frame_image[d]);
                            }
                            label_fits = true;
                        }
                    }
                    visit(neighbor, image, vector, squared_distance, label_fits);
                }
            }
        }
    }
}

// The count and fill kernels have one instance for the atoms of structures
// searched in their given basis and one for folded ones, each leaving the
// other's atoms alone: the labels of a folded frame take 21 more registers
// per thread (80 against 59 on sm_90), which the common scan need not hold.
template <bool Folded>
__device__ inline bool canonical_atom_of_instance(const CanonicalSearch& search, std::int64_t atom,
                                                  std::int64_t n_atoms, int* structure) {
    if (atom >= n_atoms) {
        return false;
    }
    *structure = search.structure_of_atom[atom];
    return structure_is_folded(search.frames, *structure) == Folded;
}

template <bool Folded>
__global__ void __launch_bounds__(kGraphThreads, 1)
    count_canonical_graph_neighbors_kernel(std::int64_t n_atoms, CanonicalSearch search, std::int32_t* neighbor_counts,
                                           std::int32_t* overflow_flags) {
    const std::int64_t atom = global_thread_index();
    int structure = 0;
    if (!canonical_atom_of_instance<Folded>(search, atom, n_atoms, &structure)) {
        return;
    }
    std::int64_t count = 0;
    bool labels_fit = true;
    auto visit = [&](int, const int*, const double*, double, bool label_fits) {
        ++count;
        labels_fit = labels_fit && label_fits;
    };
    for_each_canonical_neighbor<Folded>(search, static_cast<int>(atom), structure, visit);
    if (!labels_fit) {
        atomicExch(overflow_flags + label_overflow_flag, 1);
    }
    store_row_count(atom, count, neighbor_counts, overflow_flags);
}

template <bool Folded>
__global__ void __launch_bounds__(kGraphThreads, 1)
    fill_canonical_graph_neighbors_kernel(std::int64_t n_atoms, CanonicalSearch search, const std::int64_t* row_offsets,
                                          std::int32_t* neighbors, std::int32_t* images, double* vectors,
                                          double* squared_distances) {
    const std::int64_t atom = global_thread_index();
    int structure = 0;
    if (!canonical_atom_of_instance<Folded>(search, atom, n_atoms, &structure)) {
        return;
    }
    std::int64_t slot = row_offsets[atom];
    const std::int64_t row_end = row_offsets[atom + 1];
    auto write = [&](int neighbor, const int* image, const double* vector, double squared_distance, bool) {
        // Bounded by the row, so a count that disagrees cannot reach another row.
        if (slot >= row_end) {
            return;
        }
        neighbors[slot] = neighbor;
        for (int d = 0; d < 3; ++d) {
            images[3 * slot + d] = image[d];
            vectors[3 * slot + d] = vector[d];
        }
        squared_distances[slot] = squared_distance;
        ++slot;
    };
    for_each_canonical_neighbor<Folded>(search, static_cast<int>(atom), structure, write);
}

}  // namespace velloquarin::cuda
