// The "DPA4C" network as the device sees it: the per-atom workspace layout,
// the kernel's model record and the uploaded tables. No Python here.
#pragma once

#include <cstdint>
#include <vector>

#include "cuda/core/context.h"
#include "cuda/dpa4/device_buffer.h"
#include "cuda/graph/neighbor_graph.h"

namespace velloquarin::cuda {

// Byte offsets inside one atom's workspace block.
struct Dpa4cCudaLayout {
    enum Index {
        stride = 0,  // block size rounded up to 8, filled in per call
        block = 1,
        acc = 2,  // float64, S + 2
        radial_basis,
        radial_hidden,
        radial_gated,
        channel_radial,
        mode_radial,
        harmonics,       // 25 float32
        channel_weight,  // float64, C
        normalized,
        aligned,
        projected,
        features,
        contraction,
        pair_matrices,
        count
    };
    std::int64_t values[count] = {};
};

// Everything the kernel reads, passed by value.
struct Dpa4cKernelModel {
    double rcut = 0.0;
    std::int32_t ntypes = 0;
    std::int32_t channels = 0;
    std::int32_t lmax = 0;
    std::int32_t n_radial = 0;
    std::int32_t radial_modes = 0;
    std::int32_t radial_hidden = 0;
    std::int32_t pair_hidden = 0;
    std::uint8_t calibrate = 0;
    std::int64_t output_width = 0;
    std::int64_t expansion_width = 0;
    std::int64_t triple_count = 0;
    const float* type_embedding = nullptr;
    const float* radial_freqs = nullptr;
    const float* radial_w0 = nullptr;
    const float* radial_w1 = nullptr;
    const float* radial_mode_w = nullptr;
    const float* pair_scales = nullptr;
    const float* pair_shifts = nullptr;
    const float* pair_mixing = nullptr;
    const float* alignment = nullptr;
    const std::int64_t* alignment_offsets = nullptr;
    const float* projections = nullptr;
    const std::int64_t* projection_offsets = nullptr;
    const float* coupling = nullptr;
    const std::int64_t* coupling_offsets = nullptr;
    const std::int32_t* degree_triples = nullptr;
    const std::int64_t* probe_offsets = nullptr;
    const std::int64_t* probe_index = nullptr;
    const float* probe_scale = nullptr;
    const float* output_mean = nullptr;
    const float* output_stddev = nullptr;
    const std::int32_t* gram_index = nullptr;
    const float* gram_scale = nullptr;
    const std::int32_t* degree_channels = nullptr;
    const std::int32_t* bispectrum_ranks = nullptr;
};

// The built network: scalars, the host tables it was built from, the 24 device
// tables and the per-call buffer.
struct Dpa4cTables {
    std::int32_t ntypes = 0;
    std::int32_t channels = 0;
    std::int32_t lmax = 0;
    std::int32_t n_radial = 0;
    std::int32_t radial_modes = 0;
    std::int32_t radial_hidden = 0;
    std::int32_t pair_hidden = 0;
    std::int32_t device = 0;
    double rcut = 0.0;
    bool calibrate = true;
    std::int64_t output_width = 0;
    std::int64_t expansion_width = 0;
    std::int64_t triple_count = 0;
    Dpa4cCudaLayout layout;
    std::vector<std::int32_t> degree_channels;
    std::vector<std::int32_t> bispectrum_ranks;
    std::vector<std::int32_t> gram_index;
    std::vector<float> gram_scale;

    DeviceAllocation<float> type_embedding;
    DeviceAllocation<std::int32_t> degree_channels_table;
    DeviceAllocation<std::int32_t> bispectrum_ranks_table;
    DeviceAllocation<float> radial_freqs;
    DeviceAllocation<float> radial_w0;
    DeviceAllocation<float> radial_w1;
    DeviceAllocation<float> radial_mode_w;
    DeviceAllocation<float> pair_scales;
    DeviceAllocation<float> pair_shifts;
    DeviceAllocation<float> pair_mixing;
    DeviceAllocation<float> alignment;
    DeviceAllocation<std::int64_t> alignment_offsets;
    DeviceAllocation<float> projections;
    DeviceAllocation<std::int64_t> projection_offsets;
    DeviceAllocation<float> coupling;
    DeviceAllocation<std::int64_t> coupling_offsets;
    DeviceAllocation<std::int32_t> degree_triples;
    DeviceAllocation<std::int64_t> probe_offsets;
    DeviceAllocation<std::int64_t> probe_index;
    DeviceAllocation<float> probe_scale;
    DeviceAllocation<float> output_mean;
    DeviceAllocation<float> output_stddev;
    // The Gram tables depend only on the payload, so they are uploaded once here
    // and a call copies only its type indices.
    DeviceAllocation<std::int32_t> gram_index_table;
    DeviceAllocation<float> gram_scale_table;

    // Per call: the batch's type indices, grown only, so a repeated call allocates nothing.
    DeviceAllocation<std::int32_t> type_indices;
};

// The output values of n_atoms rows of the network's width.
std::int64_t dpa4c_output_count(const Dpa4cTables& tables, std::int64_t n_atoms);

// n_atoms x D values, row-major; checks its inputs before any device work.
HostValues compute_dpa4c(Dpa4cTables& tables, CudaContext& context, std::int64_t n_atoms, const NeighborGraph& graph,
                         const std::vector<std::int32_t>& types);

}  // namespace velloquarin::cuda
