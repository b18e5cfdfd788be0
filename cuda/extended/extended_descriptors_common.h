// The extended descriptors: one handler signature, the dispatch table that
// maps names to handlers, and what every handler shares.
//
// Each family keeps its Python-facing handler (settings, result dict) in a
// .cpp unit and its host driver and kernels in a .cu unit of the same name,
// so the kernels compile without the binding layer.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>

#include "cuda/core/batch.h"
#include "cuda/core/context.h"
#include "cuda/core/structure_batch.h"
#include "cuda/graph/neighbor_graph.h"

namespace velloquarin::cuda {

namespace py = pybind11;

class BispectrumTableCache;

using ExtendedDescriptorHandler = py::object (*)(CudaContext& context, DeviceBatch& batch, NeighborGraph& graph,
                                                 const StructureBatch& host, const std::string& name,
                                                 const py::dict& params, const py::object& control,
                                                 BispectrumTableCache* cache);

struct ExtendedDescriptorEntry {
    const char* name;
    std::size_t length;
    ExtendedDescriptorHandler handler;
};

bool is_extended_descriptor(const std::string& name);

// Checks for cancellation, then runs the handler of the name's row.
py::object compute_extended_descriptor(CudaContext& context, DeviceBatch& batch, NeighborGraph& graph,
                                       const StructureBatch& host, const std::string& name, const py::dict& params,
                                       const py::object& control, BispectrumTableCache* cache);

// Handlers, one per family unit.
py::object compute_basic_descriptor(CudaContext& context, DeviceBatch& batch, NeighborGraph& graph,
                                    const StructureBatch& host, const std::string& name, const py::dict& params,
                                    const py::object& control, BispectrumTableCache* cache);
py::object compute_acsf(CudaContext& context, DeviceBatch& batch, NeighborGraph& graph, const StructureBatch& host,
                        const std::string& name, const py::dict& params, const py::object& control,
                        BispectrumTableCache* cache);
py::object compute_matrix_descriptor(CudaContext& context, DeviceBatch& batch, NeighborGraph& graph,
                                     const StructureBatch& host, const std::string& name, const py::dict& params,
                                     const py::object& control, BispectrumTableCache* cache);
py::object compute_soap(CudaContext& context, DeviceBatch& batch, NeighborGraph& graph, const StructureBatch& host,
                  const std::string& name, const py::dict& params, const py::object& control,
                  BispectrumTableCache* cache);
py::object compute_mbtr(CudaContext& context, DeviceBatch& batch, NeighborGraph& graph, const StructureBatch& host,
                  const std::string& name, const py::dict& params, const py::object& control,
                  BispectrumTableCache* cache);
py::object compute_ead_lode(CudaContext& context, DeviceBatch& batch, NeighborGraph& graph, const StructureBatch& host,
                  const std::string& name, const py::dict& params, const py::object& control,
                  BispectrumTableCache* cache);

}  // namespace velloquarin::cuda
