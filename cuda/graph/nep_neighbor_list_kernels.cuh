// Device code of the NEP cell-list neighbor list. Include only from
// nep_neighbor_list.cu.
#pragma once

#include <cuda_runtime.h>

#include <cmath>
#include <cstdint>

namespace velloquarin::cuda {

// Threads per block of the NEP list kernels; the lane-major atom order
// interleaves the atoms of a cell over exactly this many lanes.
constexpr int kNepListThreads = 32;

// What the assignment and search kernels read, per atom and per structure.
struct NepCellSearch {
    const double* positions_soa;  // x at i, y at stride + i, z at 2 stride + i
    std::int64_t soa_stride;
    const std::int32_t* structure_of_atom;
    const std::int32_t* pbc;           // 3 per structure
    const double* matrices;            // 9 per structure: lattice vectors as columns
    const double* inverse_matrices;    // 9 per structure
    const std::int32_t* grid;          // 4 per structure: cells along a, b, c and their product
    const std::int32_t* cell_offsets;  // structures + 1
    const std::int32_t* atom_cells;    // cell of each atom
    const std::int32_t* cell_starts;   // cells + 1
    const std::int32_t* sorted_atoms;  // atoms cell by cell
    double cutoff_squared;
};

__device__ inline void nep_position(const NepCellSearch& search, std::int64_t atom, double* p) {
    p[0] = search.positions_soa[atom];
    p[1] = search.positions_soa[search.soa_stride + atom];
    p[2] = search.positions_soa[2 * search.soa_stride + atom];
}

__device__ inline void nep_multiply(const double* matrix, const double* v, double* out) {
    for (int k = 0; k < 3; ++k) {
        out[k] = matrix[3 * k] * v[0] + matrix[3 * k + 1] * v[1] + matrix[3 * k + 2] * v[2];
    }
}

__global__ void __launch_bounds__(kNepListThreads)
    assign_nep_cells_kernel(std::int64_t atoms, NepCellSearch search, std::int32_t* atom_cells,
                            std::int32_t* cell_counts) {
    const std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= atoms) {
        return;
    }
    const std::int64_t s = search.structure_of_atom[i];
    const std::int32_t* grid = search.grid + 4 * s;
    double p[3];
    double f[3];
    nep_position(search, i, p);
    nep_multiply(search.inverse_matrices + 9 * s, p, f);
    std::int32_t cell[3];
    for (int k = 0; k < 3; ++k) {
        const double wrapped = f[k] - floor(f[k]);
        const double scaled = floor(wrapped * grid[k]);
        // Rounding can put a wrapped coordinate at exactly 1 (or a NaN position anywhere).
        const std::int32_t index = scaled >= 0.0 ? static_cast<std::int32_t>(fmin(scaled, grid[k] - 1.0)) : 0;
        cell[k] = index;
    }
    const std::int32_t id = search.cell_offsets[s] + cell[0] + grid[0] * (cell[1] + grid[1] * cell[2]);
    atom_cells[i] = id;
    atomicAdd(cell_counts + id, 1);
}

// Atom t = 32 block + lane goes to lane * B + block - max(lane - r, 0): the
// atoms listed by lane, then by block.
__global__ void __launch_bounds__(kNepListThreads)
    make_nep_lane_major_order_kernel(std::int64_t atoms, const std::int32_t* atom_cells, std::int32_t* sort_values,
                                     std::int32_t* sort_keys) {
    const std::int64_t block = blockIdx.x;
    const std::int64_t lane = threadIdx.x;
    const std::int64_t t = block * kNepListThreads + lane;
    if (t >= atoms) {
        return;
    }
    const std::int64_t blocks = gridDim.x;
    const std::int64_t remainder = atoms % kNepListThreads == 0 ? kNepListThreads : atoms % kNepListThreads;
    const std::int64_t short_lanes = lane - remainder > 0 ? lane - remainder : 0;
    const std::int64_t position = lane * blocks + block - short_lanes;
    sort_values[position] = static_cast<std::int32_t>(t);
    sort_keys[position] = atom_cells[t];
}

// Offsets along one axis: a periodic axis of 1 cell takes 0, of 2 cells -1
// and 0, so that no cell is visited twice.
__device__ inline int nep_first_offset(bool periodic, int cells) { return periodic && cells == 1 ? 0 : -1; }
__device__ inline int nep_last_offset(bool periodic, int cells) { return periodic && cells <= 2 ? 0 : 1; }

// Fill: writes pairs at row_offsets[i] (when given) or i * stride, never at
// or past the row's end (row_offsets[i + 1], or the next atom's slots), so a
// count that disagrees cannot reach another row. Both variants store the row
// length in neighbor_counts: the pairs found, for the fill those it wrote.
template <bool Fill>
__global__ void __launch_bounds__(kNepListThreads)
    build_nep_neighbors_kernel(std::int64_t atoms, NepCellSearch search, const std::int64_t* row_offsets,
                               std::int64_t stride, std::int32_t* neighbor_counts, std::int32_t* neighbors,
                               double* vectors, double* squared_distances) {
    const std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= atoms) {
        return;
    }
    const std::int64_t s = search.structure_of_atom[i];
    const std::int32_t* grid = search.grid + 4 * s;
    const std::int32_t* flags = search.pbc + 3 * s;
    const bool periodic = flags[0] == 1 && flags[1] == 1 && flags[2] == 1;
    const double* matrix = search.matrices + 9 * s;
    const double* inverse = search.inverse_matrices + 9 * s;
    const int na = grid[0];
    const int nb = grid[1];
    const int nc = grid[2];
    const std::int32_t local = search.atom_cells[i] - search.cell_offsets[s];
    const int own[3] = {local % na, (local / na) % nb, local / (na * nb)};
    const int cells[3] = {na, nb, nc};
    double pi[3];
    nep_position(search, i, pi);
    const std::int64_t first_slot = Fill ? (row_offsets != nullptr ? row_offsets[i] : i * stride) : 0;
    const std::int64_t row_end = Fill ? (row_offsets != nullptr ? row_offsets[i + 1] : first_slot + stride) : 0;
    std::int32_t kept = 0;

    for (int dz = nep_first_offset(periodic, nc); dz <= nep_last_offset(periodic, nc); ++dz) {
        for (int dy = nep_first_offset(periodic, nb); dy <= nep_last_offset(periodic, nb); ++dy) {
            for (int dx = nep_first_offset(periodic, na); dx <= nep_last_offset(periodic, na); ++dx) {
                const int offset[3] = {dx, dy, dz};
                int neighbor_cell[3];
                bool inside = true;
                for (int k = 0; k < 3; ++k) {
                    int c = own[k] + offset[k];
                    if (periodic) {
                        c = c < 0 ? c + cells[k] : (c >= cells[k] ? c - cells[k] : c);
                    } else if (c < 0 || c >= cells[k]) {
                        inside = false;
                    }
                    neighbor_cell[k] = c;
                }
                if (!inside) {
                    continue;
                }
                const std::int32_t id =
                    search.cell_offsets[s] + neighbor_cell[0] + na * (neighbor_cell[1] + nb * neighbor_cell[2]);
                for (std::int32_t k = search.cell_starts[id]; k < search.cell_starts[id + 1]; ++k) {
                    const std::int32_t j = search.sorted_atoms[k];
                    if (j == i) {
                        continue;
                    }
                    double pj[3];
                    nep_position(search, j, pj);
                    double d[3] = {pj[0] - pi[0], pj[1] - pi[1], pj[2] - pi[2]};
                    if (periodic) {
                        double g[3];
                        nep_multiply(inverse, d, g);
                        for (int a = 0; a < 3; ++a) {
                            g[a] -= rint(g[a]);
                        }
                        nep_multiply(matrix, g, d);
                    }
                    const float x = static_cast<float>(d[0]);
                    const float y = static_cast<float>(d[1]);
                    const float z = static_cast<float>(d[2]);
                    const float r2 = x * x + y * y + z * z;
                    if (!(static_cast<double>(r2) < search.cutoff_squared)) {
                        continue;
                    }
                    if (Fill) {
                        const std::int64_t slot = first_slot + kept;
                        if (slot >= row_end) {
                            continue;
                        }
                        neighbors[slot] = j;
                        vectors[3 * slot] = x;
                        vectors[3 * slot + 1] = y;
                        vectors[3 * slot + 2] = z;
                        squared_distances[slot] = r2;
                    }
                    ++kept;
                }
            }
        }
    }
    neighbor_counts[i] = kept;
}

}  // namespace velloquarin::cuda
