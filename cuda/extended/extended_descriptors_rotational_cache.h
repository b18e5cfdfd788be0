// The per-backend device cache of the bispectrum coupling tables of "SO4",
// "SNAP" and "LBispectrum".
#pragma once

#include <cstdint>

#include "cuda/core/context.h"
#include "cuda/core/device_allocation.h"

namespace velloquarin::cuda {

// The ten device arrays of one coupling table, in the kernel's parameter order.
struct BispectrumDeviceArrays {
    DeviceAllocation<std::int64_t> z_offsets;
    DeviceAllocation<std::int64_t> inner_offsets;
    DeviceAllocation<double> outer_coefficients;
    DeviceAllocation<std::int64_t> first_indices;
    DeviceAllocation<std::int64_t> second_indices;
    DeviceAllocation<double> cg_coefficients;
    DeviceAllocation<std::int64_t> projection_offsets;
    DeviceAllocation<std::int64_t> projection_u_indices;
    DeviceAllocation<std::int64_t> projection_z_indices;
    DeviceAllocation<double> projection_scales;

    void release() noexcept {
        z_offsets.release();
        inner_offsets.release();
        outer_coefficients.release();
        first_indices.release();
        second_indices.release();
        cg_coefficients.release();
        projection_offsets.release();
        projection_u_indices.release();
        projection_z_indices.release();
        projection_scales.release();
    }
};

// The device tables of a lookup; the pointers stay owned by their holder.
struct BispectrumDeviceTables {
    const std::int64_t* z_offsets = nullptr;
    const std::int64_t* inner_offsets = nullptr;
    const double* outer_coefficients = nullptr;
    const std::int64_t* first_indices = nullptr;
    const std::int64_t* second_indices = nullptr;
    const double* cg_coefficients = nullptr;
    const std::int64_t* projection_offsets = nullptr;
    const std::int64_t* projection_u_indices = nullptr;
    const std::int64_t* projection_z_indices = nullptr;
    const double* projection_scales = nullptr;
    std::int64_t feature_count = 0;
};

struct BispectrumCacheState;

// A handle owning one heap state record (null once destroyed).
class BispectrumTableCache {
public:
    BispectrumCacheState* state = nullptr;
};

BispectrumTableCache make_bispectrum_table_cache();
// The tables of the key, built and uploaded on the context's stream unless the
// cache already holds them; the one key kept is replaced otherwise.
BispectrumDeviceTables get_bispectrum_tables(BispectrumTableCache& cache, CudaContext& context, std::int32_t order,
                                             std::int32_t diagonal, bool lbispectrum);
// Frees the device tables (errors ignored); the key and count stay.
void release_bispectrum_tables(BispectrumTableCache& cache) noexcept;
// Frees the device tables and the state record; a handle without one is ignored.
void destroy_bispectrum_table_cache(BispectrumTableCache& cache) noexcept;

}  // namespace velloquarin::cuda
