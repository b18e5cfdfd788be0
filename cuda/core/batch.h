// Device copy of a structure batch in grow-only arrays.
#pragma once

#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cuda/core/context.h"
#include "cuda/core/device_allocation.h"
#include "cuda/core/structure_batch.h"

namespace velloquarin::cuda {

struct DeviceBatch {
    DeviceAllocation<std::int32_t> numbers;
    DeviceAllocation<double> positions;
    DeviceAllocation<double> positions_soa;
    DeviceAllocation<double> cells;
    DeviceAllocation<std::int32_t> pbc;
    DeviceAllocation<std::int64_t> offsets;
    std::int64_t n_structures = 0;
    std::int64_t n_atoms = 0;
    std::int64_t soa_stride = 0;
    bool is_expanded = false;
    std::int64_t source_atom_count = 0;
    std::vector<double> host_cells;
    std::vector<std::int32_t> host_pbc;
    std::vector<std::int64_t> host_offsets;
    DeviceAllocation<std::int64_t> expansion_mapping;
    DeviceAllocation<std::int64_t> expansion_strides;
    DeviceAllocation<std::int32_t> replica_counts;
    DeviceAllocation<std::int32_t> expansion_counts;
    // The host sources of the expansion's other copies, kept until the next
    // expansion replaces them: a copy from pageable memory may read its
    // source as late as when the stream reaches it.
    struct ExpansionStaging {
        std::vector<std::int64_t> mapping;
        std::vector<std::int64_t> strides;
        std::vector<std::int32_t> replica_counts;
        std::vector<std::int32_t> counts;
        std::vector<std::byte> folded_frames;
    } host_expansion_staging;

    DeviceBatch() = default;
    DeviceBatch(const DeviceBatch&) = delete;
    DeviceBatch& operator=(const DeviceBatch&) = delete;

    void release();
    void stage_soa_positions(CudaContext& context);
};

void upload_structure_batch(DeviceBatch& batch, CudaContext& context, const StructureBatch& view);

inline constexpr const char* kBatchStorageTooLarge = "requested CUDA batch storage is too large";

// Growth of a batch array without a copy, shared with the NEP expansion. A
// count whose size in bytes would not fit 64 bits is refused with
// CudaOutOfMemory kBatchStorageTooLarge (after freeing).
inline constexpr GrowthMessages kBatchStorage{"could not release CUDA batch storage",
                                              "could not allocate CUDA batch storage", kBatchStorageTooLarge};

// Grows `array` to `count` elements and queues their copy from the host on the
// stream. A count too large for 64 bits is refused as kBatchStorage refuses
// it; every other failure is reported with `message`.
template <class Element>
void upload_batch_array(DeviceAllocation<Element>& array, const Element* host, std::uint64_t count, cudaStream_t stream,
                        const char* message) {
    upload_into(array, host, count, stream, GrowthMessages{message, message, kBatchStorageTooLarge}, message);
}

}  // namespace velloquarin::cuda
