// The float32 matrix products of the "DPA4" network, tiled on the device.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace velloquarin::cuda {

// C[z strideC + i ldc + j] = sum over p < K of A[z strideA + i lda + p] B[z strideB + p ldb + j]
// for i < M, j < N, z < batch; C is overwritten.
struct Dpa4Product {
    const float* a = nullptr;
    const float* b = nullptr;
    float* c = nullptr;
    std::int64_t m = 0, n = 0, k = 0;
    std::int64_t lda = 0, ldb = 0, ldc = 0;
    std::int64_t stride_a = 0, stride_b = 0, stride_c = 0;
    std::int64_t batch = 1;
};

// A single product: C (m x n, ldc) = A (m x k, lda) B (k x n, ldb).
inline Dpa4Product make_dpa4_product(const float* a, std::int64_t lda, const float* b, std::int64_t ldb, float* c,
                                     std::int64_t ldc, std::int64_t m, std::int64_t n, std::int64_t k) {
    Dpa4Product p;
    p.a = a;
    p.b = b;
    p.c = c;
    p.m = m;
    p.n = n;
    p.k = k;
    p.lda = lda;
    p.ldb = ldb;
    p.ldc = ldc;
    return p;
}

enum class Dpa4GemmKernel { strided, wide, wide_columns };

// The tiled kernel for 32 to 2^31 - 1 rows, the strided one otherwise.
Dpa4GemmKernel dpa4_kernel_for_rows(Dpa4GemmKernel tiled, std::int64_t rows);

// Launches the product with the chosen kernel on the stream; a tiled kernel
// whose 32-bit arguments cannot hold the sizes falls back to the strided one.
// Nothing is launched for an empty product.
void run_dpa4_product(Dpa4GemmKernel kernel, const Dpa4Product& product, cudaStream_t stream, const char* message);

// The per-degree linear map of 16-component equivariant features, c input
// and d output channels per component; weights are four c x d matrices.
void so3_linear_projection(const float* input, std::int64_t rows, std::int64_t c, std::int64_t d, const float* weights,
                           float* output, cudaStream_t stream);

}  // namespace velloquarin::cuda
