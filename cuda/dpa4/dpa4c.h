// The "DPA4C" network: its model on the device, built from the checkpoint
// payload when the backend is made, and its descriptor computation.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "cuda/core/batch.h"
#include "cuda/core/context.h"
#include "cuda/graph/neighbor_graph.h"

namespace velloquarin::cuda {

namespace py = pybind11;

class Dpa4cCudaModel {
public:
    // Raises on any payload error or CUDA failure, leaving nothing allocated.
    Dpa4cCudaModel(CudaContext& context, const py::dict& payload);
    ~Dpa4cCudaModel();
    Dpa4cCudaModel(const Dpa4cCudaModel&) = delete;
    Dpa4cCudaModel& operator=(const Dpa4cCudaModel&) = delete;

    // n_atoms x D values, row-major by atom; runs no Python code.
    HostValues compute(CudaContext& context, const DeviceBatch& batch, const NeighborGraph& graph,
                       const std::vector<std::int32_t>& types);
    // Requests compute's output for n_atoms rows, so that a call that cannot
    // fit fails before its graph and kernel are queued.
    void reserve_output(CudaContext& context, std::int64_t n_atoms) const;
    // Frees what a compute call keeps for the next (the type indices); the
    // tables stay.
    void release_call_buffers() noexcept;

    double rcut = 0.0;

    struct Tables;  // the device tables, defined with the kernels

private:
    std::unique_ptr<Tables> tables_;
};

}  // namespace velloquarin::cuda
