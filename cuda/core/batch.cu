#include "cuda/core/batch.h"

#include <cuda_runtime.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "cuda/core/batch_kernels.cuh"
#include "cuda/core/launch.h"

namespace velloquarin::cuda {

namespace {

constexpr GrowthMessages kSoaStorage{"could not release CUDA SoA positions", "could not allocate CUDA SoA positions",
                                     kBatchStorageTooLarge};

// items x per_item as an element count, refused when it would not fit.
std::uint64_t element_count(std::int64_t items, std::uint64_t per_item) {
    const auto n = static_cast<std::uint64_t>(items);
    if (n > std::numeric_limits<std::uint64_t>::max() / per_item) {
        throw CudaOutOfMemory(kBatchStorageTooLarge);
    }
    return n * per_item;
}

}  // namespace

void DeviceBatch::release() {
    numbers.release();
    positions.release();
    positions_soa.release();
    cells.release();
    pbc.release();
    offsets.release();
    expansion_mapping.release();
    expansion_strides.release();
    replica_counts.release();
    expansion_counts.release();
    n_structures = 0;
    n_atoms = 0;
    soa_stride = 0;
    is_expanded = false;
    source_atom_count = 0;
    host_cells.clear();
    host_pbc.clear();
    host_offsets.clear();
}

void upload_structure_batch(DeviceBatch& batch, CudaContext& context, const StructureBatch& view) {
    if (view.n_structures < 0 || view.n_atoms < 0) {
        throw std::invalid_argument("invalid structure batch");
    }
    batch.is_expanded = false;
    batch.source_atom_count = 0;
    batch.host_cells.clear();
    batch.host_pbc.clear();
    batch.host_offsets.clear();
    batch.n_structures = view.n_structures;
    batch.n_atoms = view.n_atoms;
    check_cuda(cudaSetDevice(context.device), "could not select the CUDA device");

    const cudaStream_t stream = context.stream;
    upload_batch_array(batch.numbers, view.numbers, element_count(view.n_atoms, 1), stream, "could not upload numbers");
    upload_batch_array(batch.positions, view.positions, element_count(view.n_atoms, 3), stream,
                       "could not upload positions");
    upload_batch_array(batch.cells, view.cells, element_count(view.n_structures, 9), stream, "could not upload cells");
    upload_batch_array(batch.pbc, view.pbc, element_count(view.n_structures, 3), stream, "could not upload pbc");
    upload_batch_array(batch.offsets, view.offsets, element_count(view.n_structures, 1) + 1, stream,
                       "could not upload offsets");
}

void DeviceBatch::stage_soa_positions(CudaContext& context) {
    const std::int64_t position_words = positions.capacity();
    if (n_atoms == 0) {
        soa_stride = position_words / 3;
        return;
    }
    // The planes are read for n_atoms atoms, so positions must hold them all.
    if (position_words == 0 || position_words % 3 != 0 || n_atoms < 0 || n_atoms > position_words / 3) {
        throw std::runtime_error("invalid CUDA position capacity");
    }
    positions_soa.ensure(position_words, kSoaStorage);
    soa_stride = position_words / 3;
    launch_checked("could not stage CUDA SoA positions", stage_positions_aos_to_soa_kernel,
                   dim3(blocks_for(n_atoms, kStageThreads)), dim3(kStageThreads), context.stream, n_atoms, soa_stride,
                   static_cast<const double*>(positions), positions_soa);
}

}  // namespace velloquarin::cuda
