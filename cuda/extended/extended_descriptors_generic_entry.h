// The Python-facing entry of the generic moment descriptors, for the handlers
// that fall back to them ("MTP" without an evaluator payload).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "cuda/core/batch.h"
#include "cuda/core/context.h"
#include "cuda/core/structure_batch.h"
#include "cuda/extended/extended_descriptors_common.h"
#include "cuda/graph/neighbor_graph.h"

namespace velloquarin::cuda {

namespace py = pybind11;

// Reads the settings with the interpreter lock held, computes without it and
// returns the atom-level result dict under `name`; the tables stay in `slot`.
py::object compute_generic_moments(CudaContext& context, DeviceBatch& batch, NeighborGraph& graph,
                                   const StructureBatch& host, const std::string& name, const py::dict& params,
                                   ExtendedStateSlot& slot);

}  // namespace velloquarin::cuda
