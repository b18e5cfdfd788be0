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
    const std::int32_t* descriptors;   // 4 per structure: cells along x, y, z and their product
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

__device__ inline int grid_cell(const CellGrid& grid, int structure, int x, int y, int z) {
    const std::int32_t* cells = grid.descriptors + 4 * static_cast<std::int64_t>(structure);
    return grid.cell_offsets[structure] + x + cells[0] * (y + cells[1] * z);
}

__device__ inline int grid_cell_of(const CellGrid& grid, int structure, const double* p) {
    const double* lower = grid.lower + 3 * static_cast<std::int64_t>(structure);
    const double* edge = grid.edge + 3 * static_cast<std::int64_t>(structure);
    const std::int32_t* cells = grid.descriptors + 4 * static_cast<std::int64_t>(structure);
    return grid_cell(grid, structure, grid_coordinate(p[0], lower[0], edge[0], cells[0]),
                     grid_coordinate(p[1], lower[1], edge[1], cells[1]),
                     grid_coordinate(p[2], lower[2], edge[2], cells[2]));
}

// ---------------------------------------------------------------------------
// Distance-sorted graph

// Cells along one axis of a distance-sorted grid: keys x + nx (y + ny z) stay below 2^60.
constexpr std::int64_t kMaxDpaAxisCells = std::int64_t{1} << 20;

__device__ inline std::int64_t dpa_cell_key(const std::int32_t* cells, int x, int y, int z) {
    return x + static_cast<std::int64_t>(cells[0]) * (y + static_cast<std::int64_t>(cells[1]) * z);
}

// A structure with more cells than buckets hashes its cells; a bucket then
// holds the atoms of several cells, told apart by their keys.
__device__ inline bool dpa_cells_hashed(const std::int32_t* cells) {
    return static_cast<std::int64_t>(cells[0]) * cells[1] * cells[2] != cells[3];
}

// The bucket of a cell; hashed buckets are a power of two.
__device__ inline int dpa_bucket(const CellGrid& grid, int structure, std::int64_t key) {
    const std::int32_t* cells = grid.descriptors + 4 * static_cast<std::int64_t>(structure);
    std::uint64_t bucket = static_cast<std::uint64_t>(key);
    if (dpa_cells_hashed(cells)) {
        // splitmix64 finaliser: neighbouring cells land in unrelated buckets.
        bucket = (bucket ^ (bucket >> 30)) * 0xbf58476d1ce4e5b9ull;
        bucket = (bucket ^ (bucket >> 27)) * 0x94d049bb133111ebull;
        bucket = (bucket ^ (bucket >> 31)) & static_cast<std::uint64_t>(cells[3] - 1);
    }
    return grid.cell_offsets[structure] + static_cast<int>(bucket);
}

// Relative slack of a search window: far above the few roundings between a
// kept candidate's stored vector and the window bounds (about 1e-15 of the
// magnitudes involved), far below anything that widens the window noticeably.
constexpr double kSearchWindowSlack = 1e-12;

struct DpaSearch {
    const double* positions;  // normalised, 3 per atom
    const double* cells;
    const std::int32_t* pbc;
    const std::int32_t* structure_of_atom;
    const std::int32_t* image_ranges;
    CellGrid grid;
    const double* upper;              // 3 per structure: no binned position lies above
    const std::int32_t* cell_starts;  // buckets + 1
    const std::int32_t* cell_atoms;   // atoms bucket by bucket
    const std::int64_t* cell_keys;    // 1 per atom: the key of its cell
    double cutoff;
    double cutoff_squared;
    bool include_self;
    bool inclusive_cutoff;
};

struct DpaCandidate {
    int neighbor;
    int image[3];
    double shifted[3];  // neighbor position + image shift
    double vector[3];
    double squared_distance;
};

// The cells along each axis that can hold a neighbour p_j with
// |p_j + shift - centre| <= cutoff; false when the window misses every binned
// position. A bound that is not a number comes from a non-finite centre or
// shift (the cutoff is finite): every candidate's distance is then NaN and
// none is kept, so there is no window either.
__device__ inline bool dpa_search_window(const DpaSearch& search, int structure, const double* centre,
                                         const double* shift, int* first, int* last) {
    const double* lower = search.grid.lower + 3 * static_cast<std::int64_t>(structure);
    const double* upper = search.upper + 3 * static_cast<std::int64_t>(structure);
    const double* edge = search.grid.edge + 3 * static_cast<std::int64_t>(structure);
    const std::int32_t* cells = search.grid.descriptors + 4 * static_cast<std::int64_t>(structure);
    for (int d = 0; d < 3; ++d) {
        const double target = centre[d] - shift[d];
        const double reach = search.cutoff + kSearchWindowSlack * (fabs(centre[d]) + fabs(shift[d]) + search.cutoff);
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

// Calls visit(candidate) for every kept candidate of `atom`: images (a, b, c)
// outermost, so that the candidates of one neighbour come in image order;
// within an image only the atoms of the cells in reach.
template <class Visit>
__device__ void for_each_dpa_neighbor(const DpaSearch& search, int atom, Visit& visit) {
    const int structure = search.structure_of_atom[atom];
    const bool periodic = structure_is_periodic(search.pbc, structure);
    const std::int32_t* ranges = search.image_ranges + 3 * static_cast<std::int64_t>(structure);
    const int range_a = periodic ? ranges[0] : 0;
    const int range_b = periodic ? ranges[1] : 0;
    const int range_c = periodic ? ranges[2] : 0;
    const double* cell = search.cells + 9 * static_cast<std::int64_t>(structure);
    const double* centre = search.positions + 3 * static_cast<std::int64_t>(atom);
    const std::int32_t* cells = search.grid.descriptors + 4 * static_cast<std::int64_t>(structure);
    const bool hashed = dpa_cells_hashed(cells);

    DpaCandidate candidate;
    for (int a = -range_a; a <= range_a; ++a) {
        for (int b = -range_b; b <= range_b; ++b) {
            for (int c = -range_c; c <= range_c; ++c) {
                double shift[3] = {0.0, 0.0, 0.0};
                if (periodic) {
                    image_shift(cell, a, b, c, shift);
                }
                int first[3];
                int last[3];
                if (!dpa_search_window(search, structure, centre, shift, first, last)) {
                    continue;
                }
                const bool zero_image = a == 0 && b == 0 && c == 0;
                for (int z = first[2]; z <= last[2]; ++z) {
                    for (int y = first[1]; y <= last[1]; ++y) {
                        for (int x = first[0]; x <= last[0]; ++x) {
                            const std::int64_t key = dpa_cell_key(cells, x, y, z);
                            const int bin = dpa_bucket(search.grid, structure, key);
                            for (std::int32_t k = search.cell_starts[bin]; k < search.cell_starts[bin + 1]; ++k) {
                                const int j = search.cell_atoms[k];
                                if ((hashed && search.cell_keys[j] != key) ||
                                    (zero_image && j == atom && !search.include_self)) {
                                    continue;
                                }
                                const double* other = search.positions + 3 * static_cast<std::int64_t>(j);
                                for (int d = 0; d < 3; ++d) {
                                    candidate.shifted[d] = other[d] + shift[d];
                                    candidate.vector[d] = candidate.shifted[d] - centre[d];
                                }
                                candidate.squared_distance = candidate.vector[0] * candidate.vector[0] +
                                                             candidate.vector[1] * candidate.vector[1] +
                                                             candidate.vector[2] * candidate.vector[2];
                                if (!within_cutoff(candidate.squared_distance, search.cutoff_squared,
                                                   search.inclusive_cutoff)) {
                                    continue;
                                }
                                candidate.neighbor = j;
                                candidate.image[0] = a;
                                candidate.image[1] = b;
                                candidate.image[2] = c;
                                visit(candidate);
                            }
                        }
                    }
                }
            }
        }
    }
}

__global__ void __launch_bounds__(kGraphThreads, 1)
    assign_dpa_structures_kernel(std::int64_t n_atoms, int n_structures, const std::int64_t* offsets,
                                 std::int32_t* structure_of_atom) {
    const std::int64_t atom = global_thread_index();
    if (atom >= n_atoms) {
        return;
    }
    structure_of_atom[atom] = find_structure(offsets, n_structures, atom);
}

__global__ void __launch_bounds__(kGraphThreads, 1)
    normalize_dpa_positions_kernel(std::int64_t n_atoms, bool wrap_positions, const double* positions,
                                   const double* cells, const std::int32_t* pbc, const double* inverse_cells,
                                   const std::int32_t* structure_of_atom, double* normalized) {
    const std::int64_t atom = global_thread_index();
    if (atom >= n_atoms) {
        return;
    }
    const int structure = structure_of_atom[atom];
    const double* p = positions + 3 * atom;
    double* out = normalized + 3 * atom;
    if (!wrap_positions || !structure_is_periodic(pbc, structure)) {
        for (int d = 0; d < 3; ++d) {
            out[d] = p[d];
        }
        return;
    }
    const double* inv = inverse_cells + 9 * static_cast<std::int64_t>(structure);
    const double* cell = cells + 9 * static_cast<std::int64_t>(structure);
    double f[3];
    for (int k = 0; k < 3; ++k) {
        f[k] = p[0] * inv[k] + p[1] * inv[3 + k] + p[2] * inv[6 + k];
        f[k] = f[k] - floor(f[k]);
    }
    for (int d = 0; d < 3; ++d) {
        out[d] = f[0] * cell[d] + f[1] * cell[3 + d] + f[2] * cell[6 + d];
    }
}

// One thread per atom: the key of its cell, and its bucket counted into the
// bucket's population.
__global__ void __launch_bounds__(kGraphThreads, 1)
    bin_dpa_atoms_kernel(std::int64_t n_atoms, const double* normalized, const std::int32_t* structure_of_atom,
                         CellGrid grid, std::int64_t* cell_keys, std::int32_t* atom_cells, std::int32_t* cell_counts) {
    const std::int64_t atom = global_thread_index();
    if (atom >= n_atoms) {
        return;
    }
    const int structure = structure_of_atom[atom];
    const double* p = normalized + 3 * atom;
    const double* lower = grid.lower + 3 * static_cast<std::int64_t>(structure);
    const double* edge = grid.edge + 3 * static_cast<std::int64_t>(structure);
    const std::int32_t* cells = grid.descriptors + 4 * static_cast<std::int64_t>(structure);
    const std::int64_t key = dpa_cell_key(cells, grid_coordinate(p[0], lower[0], edge[0], cells[0]),
                                          grid_coordinate(p[1], lower[1], edge[1], cells[1]),
                                          grid_coordinate(p[2], lower[2], edge[2], cells[2]));
    const int bucket = dpa_bucket(grid, structure, key);
    cell_keys[atom] = key;
    atom_cells[atom] = bucket;
    atomicAdd(&cell_counts[bucket], 1);
}

// One thread per atom; a row longer than int32 raises the overflow flag.
__global__ void __launch_bounds__(kGraphThreads, 1)
    count_dpa_neighbors_kernel(std::int64_t n_atoms, DpaSearch search, std::int32_t* neighbor_counts,
                               std::int32_t* overflow_flag) {
    const std::int64_t atom = global_thread_index();
    if (atom >= n_atoms) {
        return;
    }
    std::int64_t count = 0;
    auto visit = [&](const DpaCandidate&) { ++count; };
    for_each_dpa_neighbor(search, static_cast<int>(atom), visit);
    if (count > kGraphCountLimit) {
        atomicExch(overflow_flag, 1);
        neighbor_counts[atom] = static_cast<std::int32_t>(kGraphCountLimit);
    } else {
        neighbor_counts[atom] = static_cast<std::int32_t>(count);
    }
}

// One thread per atom, writing its row in enumeration order for the sort.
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
    const double* centre = search.positions + 3 * atom;
    auto write = [&](const DpaCandidate& candidate) {
        // Bounded by the row, so a count that disagrees cannot reach another row.
        if (slot >= row_end) {
            return;
        }
        neighbors[slot] = candidate.neighbor;
        for (int d = 0; d < 3; ++d) {
            images[3 * slot + d] = candidate.image[d];
            vectors[3 * slot + d] =
                float32_vectors
                    ? static_cast<double>(static_cast<float>(candidate.shifted[d]) - static_cast<float>(centre[d]))
                    : candidate.vector[d];
        }
        squared_distances[slot] = candidate.squared_distance;
        ++slot;
    };
    for_each_dpa_neighbor(search, static_cast<int>(atom), write);
}

struct DpaPair {
    std::int32_t neighbor;
    std::int32_t image[3];
    double vector[3];
    double squared_distance;
};

__device__ inline DpaPair load_dpa_pair(std::int64_t k, const std::int32_t* neighbors, const std::int32_t* images,
                                        const double* vectors, const double* squared_distances) {
    DpaPair pair;
    pair.neighbor = neighbors[k];
    for (int d = 0; d < 3; ++d) {
        pair.image[d] = images[3 * k + d];
        pair.vector[d] = vectors[3 * k + d];
    }
    pair.squared_distance = squared_distances[k];
    return pair;
}

__device__ inline void store_dpa_pair(std::int64_t k, const DpaPair& pair, std::int32_t* neighbors,
                                      std::int32_t* images, double* vectors, double* squared_distances) {
    neighbors[k] = pair.neighbor;
    for (int d = 0; d < 3; ++d) {
        images[3 * k + d] = pair.image[d];
        vectors[3 * k + d] = pair.vector[d];
    }
    squared_distances[k] = pair.squared_distance;
}

__device__ inline std::int64_t squared_image_length(const DpaPair& pair) {
    std::int64_t length = 0;
    for (int d = 0; d < 3; ++d) {
        length += static_cast<std::int64_t>(pair.image[d]) * pair.image[d];
    }
    return length;
}

// Whether x moves in front of its predecessor y.
__device__ inline bool dpa_precedes(const DpaPair& x, const DpaPair& y, bool image_tie_break) {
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
    return x.neighbor < y.neighbor;
}

// One thread per row: a stable insertion sort, rows being short.
__global__ void __launch_bounds__(kGraphThreads, 1)
    sort_dpa_neighbors_kernel(std::int64_t n_atoms, bool image_tie_break, const std::int64_t* row_offsets,
                              std::int32_t* neighbors, std::int32_t* images, double* vectors,
                              double* squared_distances) {
    const std::int64_t atom = global_thread_index();
    if (atom >= n_atoms) {
        return;
    }
    const std::int64_t start = row_offsets[atom];
    const std::int64_t end = row_offsets[atom + 1];
    for (std::int64_t k = start + 1; k < end; ++k) {
        const DpaPair held = load_dpa_pair(k, neighbors, images, vectors, squared_distances);
        std::int64_t position = k;
        while (position > start) {
            const DpaPair before = load_dpa_pair(position - 1, neighbors, images, vectors, squared_distances);
            if (!dpa_precedes(held, before, image_tie_break)) {
                break;
            }
            store_dpa_pair(position, before, neighbors, images, vectors, squared_distances);
            --position;
        }
        if (position != k) {
            store_dpa_pair(position, held, neighbors, images, vectors, squared_distances);
        }
    }
}

// ---------------------------------------------------------------------------
// Canonical graph

struct ExpandCanonicalGraphEntriesParams {
    std::int64_t entry_count;
    int n_structures;
    const std::int64_t* entry_offsets;
    const std::int64_t* atom_offsets;
    const double* positions;
    const double* cells;
    const std::int32_t* pbc;
    const std::int32_t* image_ranges;
    std::int32_t* entry_atoms;
    std::int32_t* entry_images;
    double* entry_positions;
};

__global__ void __launch_bounds__(kGraphThreads, 1)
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
    double shift[3] = {0.0, 0.0, 0.0};
    if (structure_is_periodic(params.pbc, structure)) {
        image_shift(params.cells + 9 * static_cast<std::int64_t>(structure), a, b, c, shift);
    }
    params.entry_atoms[entry] = static_cast<std::int32_t>(atom);
    params.entry_images[3 * entry] = a;
    params.entry_images[3 * entry + 1] = b;
    params.entry_images[3 * entry + 2] = c;
    for (int d = 0; d < 3; ++d) {
        params.entry_positions[3 * entry + d] = params.positions[3 * atom + d] + shift[d];
    }
}

__global__ void __launch_bounds__(kGraphThreads, 1)
    assign_canonical_graph_cells_kernel(std::int64_t entry_count, int n_structures, const std::int64_t* entry_offsets,
                                        const double* entry_positions, CellGrid grid, std::int32_t* entry_cells,
                                        std::int32_t* cell_counts) {
    const std::int64_t entry = global_thread_index();
    if (entry >= entry_count) {
        return;
    }
    const int structure = find_structure(entry_offsets, n_structures, entry);
    const int cell = grid_cell_of(grid, structure, entry_positions + 3 * entry);
    entry_cells[entry] = cell;
    atomicAdd(&cell_counts[cell], 1);
}

struct CanonicalSearch {
    const double* positions;  // raw, 3 per atom
    const std::int32_t* structure_of_atom;
    CellGrid grid;
    const std::int32_t* cell_starts;     // cells + 1
    const std::int32_t* sorted_entries;  // entries cell by cell
    const std::int32_t* entry_atoms;
    const std::int32_t* entry_images;
    const double* entry_positions;
    double cutoff_squared;
    bool include_self;
    bool inclusive_cutoff;
};

// Calls visit(entry, vector, squared_distance) for every kept entry around
// `atom`, cells z', y', x' ascending (x' innermost), each cell's entries in
// sorted order. Cells are not wrapped: the entries carry the periodicity.
template <class Visit>
__device__ void for_each_canonical_neighbor(const CanonicalSearch& search, int atom, Visit& visit) {
    const int structure = search.structure_of_atom[atom];
    const double* lower = search.grid.lower + 3 * static_cast<std::int64_t>(structure);
    const double* edge = search.grid.edge + 3 * static_cast<std::int64_t>(structure);
    const std::int32_t* cells = search.grid.descriptors + 4 * static_cast<std::int64_t>(structure);
    const double* centre = search.positions + 3 * static_cast<std::int64_t>(atom);
    int home[3];
    for (int d = 0; d < 3; ++d) {
        home[d] = grid_coordinate(centre[d], lower[d], edge[d], cells[d]);
    }
    const int z_first = home[2] > 0 ? home[2] - 1 : 0;
    const int z_last = home[2] + 1 < cells[2] ? home[2] + 1 : cells[2] - 1;
    const int y_first = home[1] > 0 ? home[1] - 1 : 0;
    const int y_last = home[1] + 1 < cells[1] ? home[1] + 1 : cells[1] - 1;
    const int x_first = home[0] > 0 ? home[0] - 1 : 0;
    const int x_last = home[0] + 1 < cells[0] ? home[0] + 1 : cells[0] - 1;
    for (int z = z_first; z <= z_last; ++z) {
        for (int y = y_first; y <= y_last; ++y) {
            for (int x = x_first; x <= x_last; ++x) {
                const int cell = grid_cell(search.grid, structure, x, y, z);
                for (std::int32_t k = search.cell_starts[cell]; k < search.cell_starts[cell + 1]; ++k) {
                    const std::int64_t entry = search.sorted_entries[k];
                    const std::int32_t* image = search.entry_images + 3 * entry;
                    const bool own_entry =
                        search.entry_atoms[entry] == atom && image[0] == 0 && image[1] == 0 && image[2] == 0;
                    if (own_entry && !search.include_self) {
                        continue;
                    }
                    const double* p = search.entry_positions + 3 * entry;
                    double vector[3];
                    for (int d = 0; d < 3; ++d) {
                        vector[d] = p[d] - centre[d];
                    }
                    const double squared_distance =
                        vector[0] * vector[0] + vector[1] * vector[1] + vector[2] * vector[2];
                    if (!within_cutoff(squared_distance, search.cutoff_squared, search.inclusive_cutoff)) {
                        continue;
                    }
                    visit(entry, vector, squared_distance);
                }
            }
        }
    }
}

__global__ void __launch_bounds__(kGraphThreads, 1)
    count_canonical_graph_neighbors_kernel(std::int64_t n_atoms, CanonicalSearch search, std::int32_t* neighbor_counts,
                                           std::int32_t* overflow_flag) {
    const std::int64_t atom = global_thread_index();
    if (atom >= n_atoms) {
        return;
    }
    std::int64_t count = 0;
    auto visit = [&](std::int64_t, const double*, double) { ++count; };
    for_each_canonical_neighbor(search, static_cast<int>(atom), visit);
    if (count > kGraphCountLimit) {
        atomicExch(overflow_flag, 1);
        neighbor_counts[atom] = static_cast<std::int32_t>(kGraphCountLimit);
    } else {
        neighbor_counts[atom] = static_cast<std::int32_t>(count);
    }
}

__global__ void __launch_bounds__(kGraphThreads, 1)
    fill_canonical_graph_neighbors_kernel(std::int64_t n_atoms, CanonicalSearch search, const std::int64_t* row_offsets,
                                          std::int32_t* neighbors, std::int32_t* images, double* vectors,
                                          double* squared_distances) {
    const std::int64_t atom = global_thread_index();
    if (atom >= n_atoms) {
        return;
    }
    std::int64_t slot = row_offsets[atom];
    const std::int64_t row_end = row_offsets[atom + 1];
    auto write = [&](std::int64_t entry, const double* vector, double squared_distance) {
        // Bounded by the row, so a count that disagrees cannot reach another row.
        if (slot >= row_end) {
            return;
        }
        neighbors[slot] = search.entry_atoms[entry];
        for (int d = 0; d < 3; ++d) {
            images[3 * slot + d] = search.entry_images[3 * entry + d];
            vectors[3 * slot + d] = vector[d];
        }
        squared_distances[slot] = squared_distance;
        ++slot;
    };
    for_each_canonical_neighbor(search, static_cast<int>(atom), write);
}

}  // namespace velloquarin::cuda
