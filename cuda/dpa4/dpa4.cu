// Host side of the "DPA4" device code: kernel choice and launch shapes.
#include <cstdint>
#include <limits>

#include "cuda/core/launch.h"
#include "cuda/dpa4/dpa4_kernels.cuh"
#include "cuda/dpa4/dpa4_products.h"

namespace velloquarin::cuda {

namespace {

// Row counts from which the 64-row tiles pay off.
constexpr std::int64_t dpa4_tiled_min_rows = 32;
// Channel counts below this keep every per-degree offset of a projection within int32.
constexpr std::int64_t dpa4_projection_channel_limit = std::int64_t{1} << 27;
// Grid limit along y and z of every supported device.
constexpr std::int64_t dpa4_max_grid_yz = 65535;

constexpr std::int64_t int32_limit = std::numeric_limits<std::int32_t>::max();

bool fits_int32(const Dpa4Product& p) {
    const std::int64_t values[] = {p.m, p.n, p.k, p.lda, p.ldb, p.ldc, p.stride_a, p.stride_b, p.stride_c, p.batch};
    for (const std::int64_t value : values) {
        if (value < 0 || value > int32_limit) {
            return false;
        }
    }
    return true;
}

unsigned int tiles(std::int64_t count, std::int64_t tile, std::int64_t limit) {
    const std::int64_t blocks = (count + tile - 1) / tile;
    if (blocks > limit) {
        throw CudaOutOfMemory("CUDA launch grid is too large");
    }
    return static_cast<unsigned int>(blocks);
}

}  // namespace

namespace {

void launch_product(Dpa4GemmKernel kernel, const Dpa4Product& p, cudaStream_t stream, const char* message) {
    const unsigned int batch = tiles(p.batch, 1, dpa4_max_grid_yz);
    const auto narrow = [](std::int64_t value) { return static_cast<std::int32_t>(value); };
    switch (kernel) {
        case Dpa4GemmKernel::wide:
            launch_checked(message, row_major_wide_gemm_kernel,
                           dim3(tiles(p.n, 64, kMaxGridBlocks), tiles(p.m, 64, dpa4_max_grid_yz), batch),
                           dim3(dpa4_gemm_threads), stream, p.a, p.b, p.c, narrow(p.m), narrow(p.n), narrow(p.k),
                           narrow(p.lda), narrow(p.ldb), narrow(p.ldc), narrow(p.stride_a), narrow(p.stride_b),
                           narrow(p.stride_c), narrow(p.batch));
            return;
        case Dpa4GemmKernel::wide_columns:
            launch_checked(message, row_major_wide_columns_gemm_kernel,
                           dim3(tiles(p.n, 128, kMaxGridBlocks), tiles(p.m, 64, dpa4_max_grid_yz), batch),
                           dim3(dpa4_gemm_threads), stream, p.a, p.b, p.c, narrow(p.m), narrow(p.n), narrow(p.k),
                           narrow(p.lda), narrow(p.ldb), narrow(p.ldc), narrow(p.stride_a), narrow(p.stride_b),
                           narrow(p.stride_c), narrow(p.batch));
            return;
        case Dpa4GemmKernel::strided:
            launch_checked(message, row_major_strided_gemm_kernel,
                           dim3(tiles(p.n, 16, kMaxGridBlocks), tiles(p.m, 16, dpa4_max_grid_yz), batch),
                           dim3(16, 16), stream, p.a, p.b, p.c, p.m, p.n, p.k, p.lda, p.ldb, p.ldc, p.stride_a,
                           p.stride_b, p.stride_c, p.batch);
            return;
    }
}

std::int64_t tile_rows_of(Dpa4GemmKernel kernel) { return kernel == Dpa4GemmKernel::strided ? 16 : 64; }

}  // namespace

void run_dpa4_product(Dpa4GemmKernel kernel, const Dpa4Product& p, cudaStream_t stream, const char* message) {
    if (p.m < 1 || p.n < 1 || p.batch < 1) {
        return;
    }
    if (kernel != Dpa4GemmKernel::strided && !fits_int32(p)) {
        kernel = Dpa4GemmKernel::strided;
    }
    // The grid's y extent is limited, so very tall products run as slabs of rows.
    const std::int64_t slab_rows = dpa4_max_grid_yz * tile_rows_of(kernel);
    for (std::int64_t first = 0; first < p.m; first += slab_rows) {
        Dpa4Product slab = p;
        slab.a = p.a + first * p.lda;
        slab.c = p.c + first * p.ldc;
        slab.m = (p.m - first < slab_rows) ? p.m - first : slab_rows;
        launch_product(kernel, slab, stream, message);
    }
}

void so3_linear_projection(const float* input, std::int64_t rows, std::int64_t c, std::int64_t d,
                           const float* weights, float* output, cudaStream_t stream) {
    if (rows < 1) {
        return;
    }
    Dpa4GemmKernel kernel = Dpa4GemmKernel::strided;
    if (rows <= int32_limit && c < dpa4_projection_channel_limit && d < dpa4_projection_channel_limit &&
        rows >= dpa4_tiled_min_rows) {
        if (d >= 128) {
            kernel = Dpa4GemmKernel::wide_columns;
        } else if (d >= 64) {
            kernel = Dpa4GemmKernel::wide;
        }
    }
    for (std::int64_t l = 0; l < 4; ++l) {
        Dpa4Product product;
        product.a = input + c * l * l;
        product.b = weights + l * c * d;
        product.c = output + d * l * l;
        product.m = rows;
        product.n = d;
        product.k = c;
        product.lda = 16 * c;
        product.ldb = d;
        product.ldc = 16 * d;
        product.stride_a = c;
        product.stride_b = 0;
        product.stride_c = d;
        product.batch = 2 * l + 1;
        run_dpa4_product(kernel, product, stream, "DPA4 SO(3) linear projection launch failed");
    }
}

}  // namespace velloquarin::cuda
