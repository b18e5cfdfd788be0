// The extended descriptors: one handler signature, the dispatch table that
// maps names to handlers, and what every handler shares.
//
// Each family keeps its Python-facing handler (settings, result dict) in a
// .cpp unit and its host driver and kernels in a .cu unit of the same name,
// so the kernels compile without the binding layer.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "cuda/core/backend.h"
#include "cuda/core/batch.h"
#include "cuda/core/context.h"
#include "cuda/core/family_state.h"
#include "cuda/core/structure_batch.h"
#include "cuda/graph/neighbor_graph.h"

namespace velloquarin::cuda {

namespace py = pybind11;

class BispectrumTableCache;

// The names the extended families use for the backend's state slot.
using ExtendedFamilyState = FamilyState;
using ExtendedStateSlot = FamilyStateSlot;

// The function type of a handler that keeps nothing across calls.
using ExtendedDescriptorFunction = py::object(CudaContext& context, DeviceBatch& batch, NeighborGraph& graph,
                                              const StructureBatch& host, const std::string& name,
                                              const py::dict& params, const py::object& control,
                                              BispectrumTableCache* cache);
// The function type of a handler that keeps its state in the backend's slot;
// the table holds pointers to these.
using ExtendedStatefulFunction = py::object(CudaContext& context, DeviceBatch& batch, NeighborGraph& graph,
                                            const StructureBatch& host, const std::string& name, const py::dict& params,
                                            const py::object& control, BispectrumTableCache* cache,
                                            ExtendedStateSlot& state);
using ExtendedDescriptorHandler = ExtendedStatefulFunction*;

struct ExtendedDescriptorEntry {
    const char* name;
    std::size_t length;
    ExtendedDescriptorHandler handler;
};

bool is_extended_descriptor(const std::string& name);

// Checks for cancellation, then runs the handler of the name's row.
py::object compute_extended_descriptor(CudaContext& context, DeviceBatch& batch, NeighborGraph& graph,
                                       const StructureBatch& host, const std::string& name, const py::dict& params,
                                       const py::object& control, BispectrumTableCache* cache,
                                       ExtendedStateSlot& state);

// Handlers, one per family unit.
ExtendedDescriptorFunction compute_matrix_descriptor;
ExtendedStatefulFunction compute_soap, compute_acsf, compute_soap_turbo, compute_ace, compute_ead_lode, compute_mtp,
    compute_c00psmlff, compute_basic_descriptor, compute_mbtr, compute_rotational_descriptor;

}  // namespace velloquarin::cuda
