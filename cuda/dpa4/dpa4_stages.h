// The "DPA4" forward pass's shared workspace and the host-side stages that
// chain products and kernels on it. Free of pybind11, so C++ tests reach it.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "cuda/dpa4/dpa4_layout.h"
#include "cuda/dpa4/dpa4_model.h"

namespace velloquarin::cuda {

// Float32 regions of the one workspace block, in carving order, with the row
// widths of dpa4_layout.h: per atom, per pair, or per chunk atom for the grid scratch.
struct Dpa4Workspace {
    float* state = nullptr;
    float* scratch_a = nullptr;
    float* scratch_b = nullptr;
    float* attention_out = nullptr;
    float* snapshot = nullptr;
    float* wide = nullptr;
    float* grid_out = nullptr;
    float* edge_radial = nullptr;
    float* edge_geometry = nullptr;
    float* edge_hidden = nullptr;
    float* edge_m1_in = nullptr;
    float* edge_env = nullptr;
    float* edge_m1_out = nullptr;
    float* edge_weight = nullptr;
    float* edge_env_out = nullptr;
    float* edge_local = nullptr;
    float* edge_message = nullptr;
    float* edge_rotation = nullptr;
    float* edge_gie = nullptr;
    float* grid_a = nullptr;
    float* grid_b = nullptr;
    float* grid_c = nullptr;
    float* grid_in = nullptr;
};

// Bytes of the workspace of n atoms and E pairs: 131072 n + 15396 E + 99090439
// with the low three bits cleared. CudaOutOfMemory when it does not fit 64 bits.
std::uint64_t dpa4_workspace_bytes(std::int64_t atoms, std::int64_t pairs);
// The regions within a block of dpa4_workspace_bytes(atoms, pairs) bytes at `base`.
Dpa4Workspace carve_dpa4_workspace(void* base, std::int64_t atoms, std::int64_t pairs);

// Stages of the pass; each does nothing for a count below 1.
// edge_env -> edge_env_out, through the two environment layers.
void dpa4_environment_mlp(const Dpa4Workspace& ws, const DeviceModel& model, std::int64_t pairs, cudaStream_t stream);
// edge_geometry -> edge_radial: layer 1, RMS norm and silu, layer 2, envelope.
void dpa4_radial_mlp(const Dpa4Workspace& ws, const DeviceModel& model, std::int64_t pairs, cudaStream_t stream);
// One block's SO(2) convolution of edge_local, driven by edge_radial.
void dpa4_radial_mixer(const Dpa4Workspace& ws, const DeviceBlock& block, std::int64_t pairs, cudaStream_t stream);
// The grid feed-forward networks of one chunk: wide -> grid_out rows of the chunk.
void dpa4_block_grid(const Dpa4Workspace& ws, const DeviceBlock& block, const DeviceModel& model, std::int64_t offset,
                     std::int64_t count, cudaStream_t stream);
void dpa4_output_grid(const Dpa4Workspace& ws, const DeviceModel& model, std::int64_t offset, std::int64_t count,
                      cudaStream_t stream);

}  // namespace velloquarin::cuda
