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

// The function type of every handler; the table holds pointers to them.
using ExtendedDescriptorFunction = py::object(CudaContext& context, DeviceBatch& batch, NeighborGraph& graph,
                                              const StructureBatch& host, const std::string& name,
                                              const py::dict& params, const py::object& control,
                                              BispectrumTableCache* cache);
using ExtendedDescriptorHandler = ExtendedDescriptorFunction*;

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
ExtendedDescriptorFunction compute_basic_descriptor, compute_soap, compute_soap_turbo, compute_acsf, compute_ace,
    compute_ead_lode, compute_matrix_descriptor, compute_mbtr, compute_rotational_descriptor, compute_mtp,
    compute_c00psmlff;

}  // namespace velloquarin::cuda
