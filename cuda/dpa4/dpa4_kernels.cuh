// Device code of the "DPA4" network. Include only from cuda/dpa4/dpa4.cu.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace velloquarin::cuda {

// Every product kernel runs 256 threads; a thread owns rows r + 16a and
// columns c + 16b of the block's output tile, K advances 16 at a time.
constexpr int dpa4_gemm_threads = 256;
constexpr int dpa4_gemm_depth = 16;
constexpr int dpa4_gemm_thread_columns = 16;

// One output tile of C = A x B (float32, each sum in order of p), for batch
// item z. Offsets are formed in 64 bits whatever the argument width, so a
// large row count cannot wrap an int32 product.
template <int tile_rows, int tile_cols>
__device__ void dpa4_gemm_tile(const float* a, const float* b, float* c, std::int64_t m, std::int64_t n,
                               std::int64_t k, std::int64_t lda, std::int64_t ldb, std::int64_t ldc,
                               std::int64_t stride_a, std::int64_t stride_b, std::int64_t stride_c,
                               std::int64_t row0, std::int64_t col0, std::int64_t z, int thread,
                               float (*a_tile)[dpa4_gemm_depth], float (*b_tile)[tile_cols]) {
    constexpr int rows_per_thread = tile_rows / (dpa4_gemm_threads / dpa4_gemm_thread_columns);
    constexpr int cols_per_thread = tile_cols / dpa4_gemm_thread_columns;
    const int thread_row = thread / dpa4_gemm_thread_columns;
    const int thread_col = thread % dpa4_gemm_thread_columns;
    const float* a_z = a + z * stride_a;
    const float* b_z = b + z * stride_b;
    float sums[rows_per_thread][cols_per_thread];
    for (int r = 0; r < rows_per_thread; ++r) {
        for (int q = 0; q < cols_per_thread; ++q) {
            sums[r][q] = 0.0f;
        }
    }
    for (std::int64_t p0 = 0; p0 < k; p0 += dpa4_gemm_depth) {
        for (int s = thread; s < tile_rows * dpa4_gemm_depth; s += dpa4_gemm_threads) {
            const std::int64_t row = row0 + s / dpa4_gemm_depth;
            const std::int64_t p = p0 + s % dpa4_gemm_depth;
            a_tile[s / dpa4_gemm_depth][s % dpa4_gemm_depth] = (row < m && p < k) ? a_z[row * lda + p] : 0.0f;
        }
        for (int s = thread; s < dpa4_gemm_depth * tile_cols; s += dpa4_gemm_threads) {
            const std::int64_t p = p0 + s / tile_cols;
            const std::int64_t col = col0 + s % tile_cols;
            b_tile[s / tile_cols][s % tile_cols] = (p < k && col < n) ? b_z[p * ldb + col] : 0.0f;
        }
        __syncthreads();
        const std::int64_t depth = (k - p0 < dpa4_gemm_depth) ? k - p0 : dpa4_gemm_depth;
        for (int p = 0; p < depth; ++p) {
            for (int r = 0; r < rows_per_thread; ++r) {
                const float left = a_tile[thread_row + 16 * r][p];
                for (int q = 0; q < cols_per_thread; ++q) {
                    sums[r][q] += left * b_tile[p][thread_col + 16 * q];
                }
            }
        }
        __syncthreads();
    }
    float* c_z = c + z * stride_c;
    for (int r = 0; r < rows_per_thread; ++r) {
        const std::int64_t row = row0 + thread_row + 16 * r;
        for (int q = 0; q < cols_per_thread; ++q) {
            const std::int64_t col = col0 + thread_col + 16 * q;
            if (row < m && col < n) {
                c_z[row * ldc + col] = sums[r][q];
            }
        }
    }
}

// 16 x 16 tiles, 16 x 16 threads: the small and oversized cases.
__global__ void row_major_strided_gemm_kernel(const float* a, const float* b, float* c, std::int64_t m,
                                              std::int64_t n, std::int64_t k, std::int64_t lda, std::int64_t ldb,
                                              std::int64_t ldc, std::int64_t stride_a, std::int64_t stride_b,
                                              std::int64_t stride_c, std::int64_t batch) {
    __shared__ float a_tile[16][dpa4_gemm_depth];
    __shared__ float b_tile[dpa4_gemm_depth][16];
    const int thread = static_cast<int>(threadIdx.y * blockDim.x + threadIdx.x);
    const std::int64_t z = blockIdx.z;
    if (z >= batch) {
        return;
    }
    dpa4_gemm_tile<16, 16>(a, b, c, m, n, k, lda, ldb, ldc, stride_a, stride_b, stride_c,
                           static_cast<std::int64_t>(blockIdx.y) * 16, static_cast<std::int64_t>(blockIdx.x) * 16, z,
                           thread, a_tile, b_tile);
}

__global__ void row_major_wide_gemm_kernel(const float* a, const float* b, float* c, std::int32_t m, std::int32_t n,
                                           std::int32_t k, std::int32_t lda, std::int32_t ldb, std::int32_t ldc,
                                           std::int32_t stride_a, std::int32_t stride_b, std::int32_t stride_c,
                                           std::int32_t batch) {
    __shared__ float a_tile[64][dpa4_gemm_depth];
    __shared__ float b_tile[dpa4_gemm_depth][64];
    const std::int64_t z = blockIdx.z;
    if (z >= batch) {
        return;
    }
    dpa4_gemm_tile<64, 64>(a, b, c, m, n, k, lda, ldb, ldc, stride_a, stride_b, stride_c,
                           static_cast<std::int64_t>(blockIdx.y) * 64, static_cast<std::int64_t>(blockIdx.x) * 64, z,
                           static_cast<int>(threadIdx.x), a_tile, b_tile);
}

// 64 x 128 tiles for outputs of at least 128 columns.
__global__ void row_major_wide_columns_gemm_kernel(const float* a, const float* b, float* c, std::int32_t m,
                                                   std::int32_t n, std::int32_t k, std::int32_t lda, std::int32_t ldb,
                                                   std::int32_t ldc, std::int32_t stride_a, std::int32_t stride_b,
                                                   std::int32_t stride_c, std::int32_t batch) {
    __shared__ float a_tile[64][dpa4_gemm_depth];
    __shared__ float b_tile[dpa4_gemm_depth][128];
    const std::int64_t z = blockIdx.z;
    if (z >= batch) {
        return;
    }
    dpa4_gemm_tile<64, 128>(a, b, c, m, n, k, lda, ldb, ldc, stride_a, stride_b, stride_c,
                            static_cast<std::int64_t>(blockIdx.y) * 64, static_cast<std::int64_t>(blockIdx.x) * 128,
                            z, static_cast<int>(threadIdx.x), a_tile, b_tile);
}

}  // namespace velloquarin::cuda
