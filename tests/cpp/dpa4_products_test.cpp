// The tiled float32 products of the DPA4 network against a plain ordered sum.
#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <cstdint>
#include <random>
#include <tuple>
#include <vector>

#include "cuda/core/context.h"
#include "cuda/dpa4/dpa4_products.h"
#include "host_batch.h"
#include "standin_device_arrays.h"
#include "standin_test_support.h"

namespace velloquarin::cuda {
namespace {

// Each test gets a context on device 0 and a keeper for the device arrays it uploads; `upload`
// hands a host vector to the keeper and returns the device pointer it gives back.
class Dpa4ProductsTest : public standin::StandinTest {
protected:
    float* upload(const std::vector<float>& host) { return arrays.upload(host); }

    // Uniform floats in [-1, 1) from a Mersenne Twister seeded with `seed`, so the same count and
    // seed always give the same values.
    static std::vector<float> random_values(std::size_t count, unsigned seed) {
        std::mt19937 generator(seed);
        std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
        std::vector<float> values(count);
        for (float& value : values) {
            value = uniform(generator);
        }
        return values;
    }

    CudaContext context{0};
    DeviceArrayKeeper arrays;
};

// The formula itself: each sum in float32, in order of p.
void reference_product(const std::vector<float>& a, const std::vector<float>& b, std::vector<float>& c,
                       const Dpa4Product& p) {
    for (std::int64_t z = 0; z < p.batch; ++z) {
        for (std::int64_t i = 0; i < p.m; ++i) {
            for (std::int64_t j = 0; j < p.n; ++j) {
                // One float32 accumulator summed in increasing q from 0.0f; the tests compare with
                // EXPECT_EQ, so a kernel passes only if its own sum rounds identically.
                float sum = 0.0f;
                for (std::int64_t q = 0; q < p.k; ++q) {
                    // Batch z starts at z * stride and row i at i * ld; only columns j < n are
                    // written, so padding in c keeps whatever it held.
                    sum += a[z * p.stride_a + i * p.lda + q] * b[z * p.stride_b + q * p.ldb + j];
                }
                c[z * p.stride_c + i * p.ldc + j] = sum;
            }
        }
    }
}

TEST_F(Dpa4ProductsTest, EveryKernelMatchesTheOrderedSumOnRaggedBatchedShapes) {
    // M, N, K not multiples of any tile; padded leading dimensions and a batch of 3.
    Dpa4Product shape;
    // lda 40 exceeds k 37, ldb 135 exceeds n 131 and ldc 133 exceeds 131, and stride_c = 70 * 133
    // + 5 = 9315, so each output row has 2 gap elements and each batch 5 more.
    shape.m = 70, shape.n = 131, shape.k = 37;
    shape.lda = 40, shape.ldb = 135, shape.ldc = 133;
    shape.stride_a = 70 * 40, shape.stride_b = 37 * 135, shape.stride_c = 70 * 133 + 5;
    shape.batch = 3;
    const std::vector<float> a = random_values(3 * shape.stride_a, 1);
    const std::vector<float> b = random_values(3 * shape.stride_b, 2);
    std::vector<float> expected(3 * shape.stride_c, -7.0f);  // untouched gaps keep their value
    reference_product(a, b, expected, shape);
    for (const Dpa4GemmKernel kernel : {Dpa4GemmKernel::strided, Dpa4GemmKernel::wide, Dpa4GemmKernel::wide_columns}) {
        Dpa4Product product = shape;
        product.a = upload(a);
        product.b = upload(b);
        // Every kernel starts from fresh uploads of A, B and a C of -7s, so what one kernel
        // writes, gaps included, never reaches the next check.
        product.c = upload(std::vector<float>(expected.size(), -7.0f));
        run_dpa4_product(kernel, product, context.stream, "test product launch failed");
        // Waits for the launch on the context's stream before download copies C back.
        context.synchronize();
        EXPECT_EQ(download(product.c, expected.size()), expected) << static_cast<int>(kernel);
    }
}

TEST_F(Dpa4ProductsTest, SharedRightOperandAndEmptyProducts) {
    Dpa4Product shape;
    shape.m = 5, shape.n = 3, shape.k = 2, shape.lda = 2, shape.ldb = 3, shape.ldc = 3;
    // stride_b 0 makes both batch elements read the same 2 x 3 B; stride_a 10 = 5 * 2 and stride_c
    // 15 = 5 * 3 leave no gaps, so A and C fill 20 and 30 elements.
    shape.stride_a = 10, shape.stride_b = 0, shape.stride_c = 15, shape.batch = 2;
    const std::vector<float> a = random_values(20, 3);
    const std::vector<float> b = random_values(6, 4);
    std::vector<float> expected(30);
    reference_product(a, b, expected, shape);
    Dpa4Product product = shape;
    product.a = upload(a);
    product.b = upload(b);
    product.c = upload(std::vector<float>(30, 0.0f));
    run_dpa4_product(Dpa4GemmKernel::wide_columns, product, context.stream, "test product launch failed");
    context.synchronize();
    EXPECT_EQ(download(product.c, 30), expected);
    product.m = 0;  // nothing is launched, nothing written
    run_dpa4_product(Dpa4GemmKernel::wide, product, context.stream, "test product launch failed");
    // An empty batch is the second no-op; the download below must still equal the first result,
    // showing neither call wrote to c.
    product.m = 5, product.batch = 0;
    run_dpa4_product(Dpa4GemmKernel::strided, product, context.stream, "test product launch failed");
    context.synchronize();
    EXPECT_EQ(download(product.c, 30), expected);
}

TEST_F(Dpa4ProductsTest, RowsBeyondOneGridRunAsSlabs) {
    // More 16-row tiles than a grid holds along y: the last rows come from a second launch.
    Dpa4Product product;
    // 65535 * 16 + 20 = 1048580 rows make 65537 row tiles, the last holding 4 rows; with n = k = 1
    // each c[i] is a[i] * b[0].
    product.m = 65535 * 16 + 20, product.n = 1, product.k = 1, product.lda = 1, product.ldb = 1, product.ldc = 1;
    std::vector<float> a(product.m);
    for (std::int64_t i = 0; i < product.m; ++i) {
        // Values below 1000 keep 2 * a[i] exact in float32, so the checks compare exactly.
        a[i] = static_cast<float>(i % 1000);
    }
    product.a = upload(a);
    product.b = upload({2.0f});
    product.c = upload(std::vector<float>(product.m, -1.0f));
    run_dpa4_product(Dpa4GemmKernel::strided, product, context.stream, "test product launch failed");
    context.synchronize();
    const std::vector<float> c = download(product.c, product.m);
    // Rows 1048540 to 1048579 straddle row 1048560 = 65535 * 16: 20 lie before that boundary and
    // 20 after it.
    for (std::int64_t i = product.m - 40; i < product.m; ++i) {
        EXPECT_EQ(c[i], 2.0f * a[i]) << i;
    }
    EXPECT_EQ(c[0], 0.0f);
    EXPECT_EQ(c[12345], 2.0f * a[12345]);
}

// out(row, p, j) = sum over k of in(row, p, k) W_l(p)(k, j), the degree l of component p.
std::vector<float> reference_projection(const std::vector<float>& input, std::int64_t rows, std::int64_t c,
                                        std::int64_t d, const std::vector<float>& weights) {
    std::vector<float> output(rows * 16 * d);
    for (std::int64_t row = 0; row < rows; ++row) {
        for (std::int64_t p = 0; p < 16; ++p) {
            // Components 0, 1-3, 4-8 and 9-15 are degrees 0 to 3; weights holds four c x d
            // matrices back to back, degree l at offset l * c * d, so p = 5 reads the third.
            const std::int64_t l = p == 0 ? 0 : p < 4 ? 1 : p < 9 ? 2 : 3;
            for (std::int64_t j = 0; j < d; ++j) {
                float sum = 0.0f;
                for (std::int64_t k = 0; k < c; ++k) {
                    sum += input[(row * 16 + p) * c + k] * weights[(l * c + k) * d + j];
                }
                output[(row * 16 + p) * d + j] = sum;
            }
        }
    }
    return output;
}

TEST_F(Dpa4ProductsTest, So3ProjectionMapsEachDegreeWithItsOwnMatrix) {
    // 40 rows take the tiled kernels (d 64 and 192), 5 rows the strided one.
    for (const auto& [rows, c, d] :
         {std::tuple<std::int64_t, std::int64_t, std::int64_t>{40, 64, 64}, {40, 64, 192}, {5, 64, 192}, {33, 7, 20}}) {
        // For rows 40, c 64, d 192 this uploads 40 * 16 * 64 = 40960 inputs and 4 * 64 * 192 =
        // 49152 weights.
        const std::vector<float> input = random_values(rows * 16 * c, 5);
        const std::vector<float> weights = random_values(4 * c * d, 6);
        float* output = upload(std::vector<float>(rows * 16 * d, 0.0f));
        so3_linear_projection(upload(input), rows, c, d, upload(weights), output, context.stream);
        context.synchronize();
        // Compared exactly, so the device sums must follow the same order over k; the streamed
        // shape names the failing case.
        EXPECT_EQ(download(output, rows * 16 * d), reference_projection(input, rows, c, d, weights))
            << rows << " " << c << " " << d;
    }
}

}  // namespace
}  // namespace velloquarin::cuda
