// The NEP descriptor family on the device: the model's tables in float32,
// the supercell expansion of small periodic cells and the descriptor kernels.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "cuda/core/batch.h"
#include "cuda/core/context.h"
#include "cuda/core/device_allocation.h"
#include "cuda/core/structure_batch.h"
#include "cuda/graph/neighbor_graph.h"
#include "cuda/nep/nep_kernel_model.h"
#include "cuda/nep/nep_model_file.h"

namespace velloquarin::cuda {

// Limits of the descriptor kernel's per-thread sums.
constexpr std::int32_t kNepMaxRadialNMax = 12;
constexpr std::int32_t kNepMaxAngularNMax = 8;
constexpr std::int32_t kNepMaxBasisSize = 16;
constexpr std::int32_t kNepMaxLMax = 8;
// l_max three-body blocks plus the six flag blocks.
constexpr std::int32_t kNepMaxAngularBlocks = 14;
// Entries of the atomic-number lookup: 0 (unused) to 118.
constexpr int kNepTypeLookupSize = 119;

class NepCudaModel {
public:
    NepCudaModel(CudaContext& context, const NepDescriptorParameters& parameters);
    ~NepCudaModel();
    NepCudaModel(const NepCudaModel&) = delete;
    NepCudaModel& operator=(const NepCudaModel&) = delete;

    void release() noexcept;
    bool has_atomic_number(std::int32_t atomic_number) const;

    std::int32_t version = 0;
    std::int32_t type_count = 0;
    std::int32_t radial_n_max = 0;
    std::int32_t angular_n_max = 0;
    std::int32_t radial_basis_size = 0;
    std::int32_t angular_basis_size = 0;
    std::int32_t l_max = 0;
    std::int32_t angular_block_count = 0;
    std::int32_t descriptor_dimension = 0;
    double radial_cutoff_max = 0.0;
    double angular_cutoff_max = 0.0;
    std::array<bool, kNepAngularFlagCount> angular_flags{};
    std::vector<std::int32_t> type_lookup;  // atomic number -> type, or -1

    DeviceAllocation<std::int32_t> device_type_lookup;
    DeviceAllocation<float> device_pair_radial_cutoffs;   // T^2
    DeviceAllocation<float> device_pair_angular_cutoffs;  // T^2
    DeviceAllocation<float> device_radial_coefficients;   // [pair][n][k]
    DeviceAllocation<float> device_angular_coefficients;  // [pair][n][k]
    DeviceAllocation<float> device_q_scalers;             // one per column

    // The model as the descriptor kernel takes it, filled once the tables
    // are on the device; empty after release.
    NepKernelModel kernel_view{};
};

// Replicas of one periodic cell (rows = lattice vectors) that make it at
// least two cutoffs thick along each axis.
std::array<std::int32_t, 3> nep_image_counts(const double* cell, double cutoff);

// Fills `expanded` with supercells of the small periodic structures of the
// source batch and returns true, or returns false when no structure needs a
// replica (then the source batch is used as it is). A structure whose reduced
// basis (a sound one: reduced_lattice_frame) needs fewer replicas than its
// given one is expanded in that basis, its atoms folded into the reduced
// cell, even when it then needs none. A replicated structure beyond the
// replica and neighbor bounds of the expansion is refused before any device
// work.
bool expand_nep_batch(DeviceBatch& expanded, CudaContext& context, const DeviceBatch& source,
                      const StructureBatch& batch, double cutoff);

// Requests the output buffer compute_nep_descriptors fills for `batch` (the
// rows of its atoms, and for an expanded batch the source rows after them),
// so that a call that cannot fit fails before its neighbor list is queued.
void ensure_nep_output(CudaContext& context, const DeviceBatch& batch, const NepCudaModel& model);

// One row of descriptor_dimension values per atom of the source batch; rows
// of an expanded batch are the means over each atom's replicas.
HostValues compute_nep_descriptors(CudaContext& context, const DeviceBatch& batch, const NeighborGraph& graph,
                                   const NepCudaModel& model);

}  // namespace velloquarin::cuda
