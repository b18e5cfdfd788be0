// Device copy of a structure batch in grow-only arrays.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <vector>

#include "cuda/core/context.h"
#include "cuda/core/structure_batch.h"

namespace velloquarin::cuda {

struct DeviceBatch {
    std::int32_t* numbers = nullptr;
    double* positions = nullptr;
    double* positions_soa = nullptr;
    double* cells = nullptr;
    std::int32_t* pbc = nullptr;
    std::int64_t* offsets = nullptr;
    std::int64_t n_structures = 0;
    std::int64_t n_atoms = 0;
    std::uint64_t numbers_capacity = 0;
    std::uint64_t positions_capacity = 0;
    std::uint64_t soa_capacity = 0;
    std::int64_t soa_stride = 0;
    std::uint64_t cells_capacity = 0;
    std::uint64_t pbc_capacity = 0;
    std::uint64_t offsets_capacity = 0;
    bool is_expanded = false;
    std::int64_t source_atom_count = 0;
    std::vector<double> host_cells;
    std::vector<std::int32_t> host_pbc;
    std::vector<std::int64_t> host_offsets;
    std::int64_t* expansion_mapping = nullptr;
    std::int64_t* expansion_strides = nullptr;
    std::int32_t* replica_counts = nullptr;
    std::int32_t* expansion_counts = nullptr;
    std::uint64_t expansion_mapping_capacity = 0;
    std::uint64_t expansion_strides_capacity = 0;
    std::uint64_t replica_counts_capacity = 0;
    std::uint64_t expansion_counts_capacity = 0;

    DeviceBatch() = default;
    ~DeviceBatch();
    DeviceBatch(const DeviceBatch&) = delete;
    DeviceBatch& operator=(const DeviceBatch&) = delete;

    void release();
    void stage_soa_positions(CudaContext& context);
};

void upload_structure_batch(DeviceBatch& batch, CudaContext& context, const StructureBatch& view);

// Growth helpers shared with the NEP expansion. The upload forms copy `count`
// elements from the host on the stream and report every failure with `message`.
// A count whose size in bytes would not fit 64 bits is refused with
// CudaOutOfMemory "requested CUDA batch storage is too large" (after freeing).
void upload_batch_ints(std::int32_t*& array, std::uint64_t& capacity, const std::int32_t* host, std::uint64_t count,
                       cudaStream_t stream, const char* message);
template <class Word>
void upload_batch_words(Word*& array, std::uint64_t& capacity, const Word* host, std::uint64_t count,
                        cudaStream_t stream, const char* message);
void reserve_batch_ints(std::int32_t*& array, std::uint64_t& capacity, std::uint64_t count);
template <class Word>
void reserve_batch_words(Word*& array, std::uint64_t& capacity, std::uint64_t count);

}  // namespace velloquarin::cuda
