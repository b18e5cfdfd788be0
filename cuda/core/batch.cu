#include "cuda/core/batch.h"

#include <cuda_runtime.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "cuda/core/batch_kernels.cuh"
#include "cuda/core/device_buffers.h"
#include "cuda/core/launch.h"

namespace velloquarin::cuda {

namespace {

// One thread per atom; the copy is memory bound, so small blocks cost nothing.
constexpr int kStageThreads = 32;

constexpr const char* kStorageTooLarge = "requested CUDA batch storage is too large";

constexpr GrowthMessages kBatchStorage{"could not release CUDA batch storage", "could not allocate CUDA batch storage",
                                       kStorageTooLarge};
constexpr GrowthMessages kSoaStorage{"could not release CUDA SoA positions", "could not allocate CUDA SoA positions",
                                     kStorageTooLarge};

template <class Element>
void upload_batch_array(Element*& array, std::uint64_t& capacity, const Element* host, std::uint64_t count,
                        cudaStream_t stream, const char* message) {
    // An upload reports every failure with its own message.
    upload_device_array(array, capacity, host, count, stream, GrowthMessages{message, message, kStorageTooLarge},
                        message);
}

// items x per_item as an element count, refused when it would not fit.
std::uint64_t element_count(std::int64_t items, std::uint64_t per_item) {
    const auto n = static_cast<std::uint64_t>(items);
    if (n > std::numeric_limits<std::uint64_t>::max() / per_item) {
        throw CudaOutOfMemory(kStorageTooLarge);
    }
    return n * per_item;
}

}  // namespace

void upload_batch_ints(std::int32_t*& array, std::uint64_t& capacity, const std::int32_t* host, std::uint64_t count,
                       cudaStream_t stream, const char* message) {
    upload_batch_array(array, capacity, host, count, stream, message);
}

template <class Word>
void upload_batch_words(Word*& array, std::uint64_t& capacity, const Word* host, std::uint64_t count,
                        cudaStream_t stream, const char* message) {
    static_assert(sizeof(Word) == 8, "batch words are 8-byte elements");
    upload_batch_array(array, capacity, host, count, stream, message);
}

void reserve_batch_ints(std::int32_t*& array, std::uint64_t& capacity, std::uint64_t count) {
    grow_device_array(array, capacity, count, kBatchStorage);
}

template <class Word>
void reserve_batch_words(Word*& array, std::uint64_t& capacity, std::uint64_t count) {
    static_assert(sizeof(Word) == 8, "batch words are 8-byte elements");
    grow_device_array(array, capacity, count, kBatchStorage);
}

template void upload_batch_words<double>(double*&, std::uint64_t&, const double*, std::uint64_t, cudaStream_t,
                                         const char*);
template void upload_batch_words<std::int64_t>(std::int64_t*&, std::uint64_t&, const std::int64_t*, std::uint64_t,
                                               cudaStream_t, const char*);
template void reserve_batch_words<double>(double*&, std::uint64_t&, std::uint64_t);
template void reserve_batch_words<std::int64_t>(std::int64_t*&, std::uint64_t&, std::uint64_t);

DeviceBatch::~DeviceBatch() {
    release();
    std::vector<double>().swap(host_cells);
    std::vector<std::int32_t>().swap(host_pbc);
    std::vector<std::int64_t>().swap(host_offsets);
}

void DeviceBatch::release() {
    QuietRelease quiet;
    quiet.free_array(numbers, numbers_capacity);
    quiet.free_array(positions, positions_capacity);
    quiet.free_array(positions_soa, soa_capacity);
    quiet.free_array(cells, cells_capacity);
    quiet.free_array(pbc, pbc_capacity);
    quiet.free_array(offsets, offsets_capacity);
    quiet.free_array(expansion_mapping, expansion_mapping_capacity);
    quiet.free_array(expansion_strides, expansion_strides_capacity);
    quiet.free_array(replica_counts, replica_counts_capacity);
    quiet.free_array(expansion_counts, expansion_counts_capacity);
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
    upload_batch_ints(batch.numbers, batch.numbers_capacity, view.numbers, element_count(view.n_atoms, 1), stream,
                      "could not upload numbers");
    upload_batch_words(batch.positions, batch.positions_capacity, view.positions, element_count(view.n_atoms, 3),
                       stream, "could not upload positions");
    upload_batch_words(batch.cells, batch.cells_capacity, view.cells, element_count(view.n_structures, 9), stream,
                       "could not upload cells");
    upload_batch_ints(batch.pbc, batch.pbc_capacity, view.pbc, element_count(view.n_structures, 3), stream,
                      "could not upload pbc");
    upload_batch_words(batch.offsets, batch.offsets_capacity, view.offsets, element_count(view.n_structures, 1) + 1,
                       stream, "could not upload offsets");
}

void DeviceBatch::stage_soa_positions(CudaContext& context) {
    if (n_atoms == 0) {
        soa_stride = static_cast<std::int64_t>(positions_capacity / 3);
        return;
    }
    // The planes are read for n_atoms atoms, so positions must hold them all.
    if (positions_capacity == 0 || positions_capacity % 3 != 0 || n_atoms < 0 ||
        static_cast<std::uint64_t>(n_atoms) > positions_capacity / 3) {
        throw std::runtime_error("invalid CUDA position capacity");
    }
    grow_device_array(positions_soa, soa_capacity, positions_capacity, kSoaStorage);
    soa_stride = static_cast<std::int64_t>(positions_capacity / 3);
    launch_checked("could not stage CUDA SoA positions", stage_positions_aos_to_soa_kernel,
                   dim3(blocks_for(n_atoms, kStageThreads)), dim3(kStageThreads), context.stream, n_atoms, soa_stride,
                   static_cast<const double*>(positions), positions_soa);
}

}  // namespace velloquarin::cuda
