// "ACSF", atom-centred symmetry functions: the settings of one call, the row
// width and the device driver. No Python, so the .cu unit can include it.
#pragma once

#include <cstdint>
#include <vector>

#include "cuda/core/batch.h"
#include "cuda/core/context.h"
#include "cuda/core/structure_batch.h"
#include "cuda/graph/neighbor_graph.h"

namespace velloquarin::cuda {

struct AcsfSettings {
    std::vector<std::int32_t> species;
    double cutoff = 6.0;
    std::vector<double> g2;  // (eta, Rs) per set
    std::vector<double> g3;  // kappa per set
    std::vector<double> g4;  // (eta, zeta, lambda) per set
    std::vector<double> g5;  // (eta, zeta, lambda) per set
};

// F = S (1 + N2 + N3) + (N4 + N5) S (S + 1) / 2. Throws CudaOutOfMemory when a
// count does not fit the kernel's index types.
std::int64_t acsf_feature_count(const AcsfSettings& settings);

// The n_atoms x F rows, row-major in batch order: dpa graph, cleared output,
// uploads, one launch, download. Runs without the interpreter lock.
std::vector<double> compute_acsf_values(CudaContext& context, const DeviceBatch& batch, NeighborGraph& graph,
                                        const StructureBatch& host, const AcsfSettings& settings);

}  // namespace velloquarin::cuda
