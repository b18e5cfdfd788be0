// Device code of the "NeighborList" records: a filter of the canonical graph's
// pairs into a full or half list, counted first and written second.
#pragma once

#include <cuda_runtime.h>

#include <cmath>
#include <cstdint>

#include "cuda/graph/pair_graph_view.h"

namespace velloquarin::cuda {

// One thread per atom; rows are short, so wide blocks keep the grid small.
constexpr int kNeighborRecordThreads = 256;
// Row widths of the two result arrays the kernel writes: a pair record
// (centre, neighbor, image a b c) and its values (dx, dy, dz, distance).
constexpr int kPairRecordWidth = 5;
constexpr int kPairValueWidth = 4;

// Whether the pair (i, j, image) belongs to the list. A half list keeps a pair
// of two atoms from the smaller index whatever its image, and one image of
// each +/- pair of an atom with its own periodic copies.
__host__ __device__ inline bool keep_neighbor_record(std::int64_t i, std::int64_t j, const std::int32_t* image,
                                                     bool full_neighbor_list, bool self_pairs) {
    const std::int32_t a = image[0];
    const std::int32_t b = image[1];
    const std::int32_t c = image[2];
    const bool zero_image = a == 0 && b == 0 && c == 0;
    if (full_neighbor_list) {
        return self_pairs || j != i || !zero_image;
    }
    if (j != i) {
        return i < j;
    }
    const bool positive_image = a > 0 || (a == 0 && (b > 0 || (b == 0 && c > 0)));
    return positive_image || (self_pairs && zero_image);
}

__device__ inline std::int64_t neighbor_record_thread() {
    return static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
}

// One thread per atom: the number of kept pairs of its row at pair_offsets[t + 1].
__global__ void __launch_bounds__(kNeighborRecordThreads)
    count_filtered_neighbor_records(const std::int64_t* row_offsets, const std::int32_t* neighbors,
                                    const std::int32_t* images, std::int64_t n_atoms, bool full_neighbor_list,
                                    bool self_pairs, std::int64_t* pair_offsets) {
    const std::int64_t t = neighbor_record_thread();
    if (t >= n_atoms) {
        return;
    }
    std::int64_t kept = 0;
    for (std::int64_t p = row_offsets[t]; p < row_offsets[t + 1]; ++p) {
        if (keep_neighbor_record(t, neighbors[p], images + 3 * p, full_neighbor_list, self_pairs)) {
            ++kept;
        }
    }
    pair_offsets[t + 1] = kept;
}

// One thread per structure boundary: row s of the result spans the records
// of the atoms of structure s, so its offsets are the pair offsets at the
// structures' first atoms; the last is the count of kept pairs.
__global__ void __launch_bounds__(kNeighborRecordThreads)
    write_neighbor_row_offsets(const std::int64_t* pair_offsets, const std::int64_t* atom_offsets,
                               std::int64_t n_structures, std::int64_t* row_offsets) {
    const std::int64_t t = neighbor_record_thread();
    if (t <= n_structures) {
        row_offsets[t] = t == 0 ? 0 : pair_offsets[atom_offsets[t]];
    }
}

struct WriteNeighborRecordsParams {
    PairGraphView graph;
    const std::int64_t* pair_offsets;  // n_atoms + 1, scanned
    std::int64_t n_atoms;
    bool full_neighbor_list;
    bool self_pairs;
    double* pair_records;  // P x kPairRecordWidth
    double* values;        // P x kPairValueWidth
};

// One thread per atom: its kept pairs from slot pair_offsets[t] on, in both arrays.
__global__ void __launch_bounds__(kNeighborRecordThreads)
    write_neighbor_records(const WriteNeighborRecordsParams params) {
    const std::int64_t t = neighbor_record_thread();
    if (t >= params.n_atoms) {
        return;
    }
    std::int64_t slot = params.pair_offsets[t];
    for (std::int64_t p = params.graph.row_offsets[t]; p < params.graph.row_offsets[t + 1]; ++p) {
        const std::int32_t* image = params.graph.images + 3 * p;
        if (!keep_neighbor_record(t, params.graph.neighbors[p], image, params.full_neighbor_list, params.self_pairs)) {
            continue;
        }
        double* record = params.pair_records + kPairRecordWidth * slot;
        record[0] = static_cast<double>(t);
        record[1] = static_cast<double>(params.graph.neighbors[p]);
        record[2] = static_cast<double>(image[0]);
        record[3] = static_cast<double>(image[1]);
        record[4] = static_cast<double>(image[2]);
        double* values = params.values + kPairValueWidth * slot;
        values[0] = params.graph.vectors[3 * p];
        values[1] = params.graph.vectors[3 * p + 1];
        values[2] = params.graph.vectors[3 * p + 2];
        values[3] = sqrt(fmax(0.0, params.graph.squared_distances[p]));
        ++slot;
    }
}

}  // namespace velloquarin::cuda
