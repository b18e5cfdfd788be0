// Device code of the "DPA4" network. Include only from cuda/dpa4/dpa4.cu.
#pragma once

#include <cuda_runtime.h>

#include <cfloat>
#include <cmath>
#include <cstdint>

#include "cuda/core/batch_search.cuh"
#include "cuda/dpa4/dpa4_layout.h"
#include "cuda/dpa4/dpa4_model.h"

namespace velloquarin::cuda {

// Every product kernel runs 256 threads; a thread owns rows r + 16a and
// columns c + 16b of the block's output tile, K advances 16 at a time.
constexpr int dpa4_gemm_threads = 256;
constexpr int dpa4_gemm_depth = 16;
constexpr int dpa4_gemm_thread_columns = 16;
// Threads of the per-edge, per-atom and per-row launches.
constexpr int dpa4_edge_threads = 128;
constexpr int dpa4_atom_threads = 128;
constexpr int dpa4_row_threads = 256;
// Output tiles of the three product kernels: 16 x 16 (strided), 64 x 64
// (wide) and 64 x 128 (wide columns).
constexpr int dpa4_strided_tile = 16;
constexpr int dpa4_wide_tile = 64;
constexpr int dpa4_wide_columns_tile_columns = 128;

// One output tile of C = A x B (float32, each sum in order of p), for batch
// item z. Offsets are formed in 64 bits whatever the argument width, so a
// large row count cannot wrap an int32 product.
template <int tile_rows, int tile_cols>
__device__ void dpa4_gemm_tile(const float* a, const float* b, float* c, std::int64_t m, std::int64_t n, std::int64_t k,
                               std::int64_t lda, std::int64_t ldb, std::int64_t ldc, std::int64_t stride_a,
                               std::int64_t stride_b, std::int64_t stride_c, std::int64_t row0, std::int64_t col0,
                               std::int64_t z, int thread, float (*a_tile)[dpa4_gemm_depth],
                               float (*b_tile)[tile_cols]) {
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

struct RowMajorStridedGemmParams {
    const float* a;
    const float* b;
    float* c;
    std::int64_t m;
    std::int64_t n;
    std::int64_t k;
    std::int64_t lda;
    std::int64_t ldb;
    std::int64_t ldc;
    std::int64_t stride_a;
    std::int64_t stride_b;
    std::int64_t stride_c;
    std::int64_t batch;
};

// 16 x 16 tiles, 16 x 16 threads: the small and oversized cases.
__global__ void __launch_bounds__(dpa4_gemm_threads)
    row_major_strided_gemm_kernel(const RowMajorStridedGemmParams params) {
    __shared__ float a_tile[dpa4_strided_tile][dpa4_gemm_depth];
    __shared__ float b_tile[dpa4_gemm_depth][dpa4_strided_tile];
    const int thread = static_cast<int>(threadIdx.y * blockDim.x + threadIdx.x);
    const std::int64_t z = blockIdx.z;
    if (z >= params.batch) {
        return;
    }
    dpa4_gemm_tile<dpa4_strided_tile, dpa4_strided_tile>(
        params.a, params.b, params.c, params.m, params.n, params.k, params.lda, params.ldb, params.ldc, params.stride_a,
        params.stride_b, params.stride_c, static_cast<std::int64_t>(blockIdx.y) * dpa4_strided_tile,
        static_cast<std::int64_t>(blockIdx.x) * dpa4_strided_tile, z, thread, a_tile, b_tile);
}

struct RowMajorWideGemmParams {
    const float* a;
    const float* b;
    float* c;
    std::int32_t m;
    std::int32_t n;
    std::int32_t k;
    std::int32_t lda;
    std::int32_t ldb;
    std::int32_t ldc;
    std::int32_t stride_a;
    std::int32_t stride_b;
    std::int32_t stride_c;
    std::int32_t batch;
};

__global__ void __launch_bounds__(dpa4_gemm_threads) row_major_wide_gemm_kernel(const RowMajorWideGemmParams params) {
    __shared__ float a_tile[dpa4_wide_tile][dpa4_gemm_depth];
    __shared__ float b_tile[dpa4_gemm_depth][dpa4_wide_tile];
    const std::int64_t z = blockIdx.z;
    if (z >= params.batch) {
        return;
    }
    dpa4_gemm_tile<dpa4_wide_tile, dpa4_wide_tile>(
        params.a, params.b, params.c, params.m, params.n, params.k, params.lda, params.ldb, params.ldc, params.stride_a,
        params.stride_b, params.stride_c, static_cast<std::int64_t>(blockIdx.y) * dpa4_wide_tile,
        static_cast<std::int64_t>(blockIdx.x) * dpa4_wide_tile, z, static_cast<int>(threadIdx.x), a_tile, b_tile);
}

// 64 x 128 tiles for outputs of at least 128 columns.
__global__ void __launch_bounds__(dpa4_gemm_threads)
    row_major_wide_columns_gemm_kernel(const RowMajorWideGemmParams params) {
    __shared__ float a_tile[dpa4_wide_tile][dpa4_gemm_depth];
    __shared__ float b_tile[dpa4_gemm_depth][dpa4_wide_columns_tile_columns];
    const std::int64_t z = blockIdx.z;
    if (z >= params.batch) {
        return;
    }
    dpa4_gemm_tile<dpa4_wide_tile, dpa4_wide_columns_tile_columns>(
        params.a, params.b, params.c, params.m, params.n, params.k, params.lda, params.ldb, params.ldc, params.stride_a,
        params.stride_b, params.stride_c, static_cast<std::int64_t>(blockIdx.y) * dpa4_wide_tile,
        static_cast<std::int64_t>(blockIdx.x) * dpa4_wide_columns_tile_columns, z, static_cast<int>(threadIdx.x),
        a_tile, b_tile);
}

// ---- Preparation: edge geometry, environment descriptor, initial state ----

// Float32 values of the graph-stage constants.
constexpr float dpa4_pi = 3.14159274f;
constexpr float dpa4_tiny = 1e-14f;
constexpr float dpa4_blend_floor = 1.1920929e-7f;

__host__ __device__ inline float dpa4_silu(float y) { return y / (1.0f + expf(-y)); }

// The atom whose row holds edge e.
__device__ inline std::int64_t dpa4_center_of(const Dpa4Edges& g, std::int64_t e) {
    return find_range(g.row_offsets, g.atoms, e);
}

// A pair of an atom with itself in the home cell; only detectable with images.
__device__ inline bool dpa4_is_self_pair(const Dpa4Edges& g, std::int64_t e, std::int64_t i) {
    if (g.images == nullptr || g.neighbors[e] != i) {
        return false;
    }
    const std::int32_t* image = g.images + 3 * e;
    return image[0] == 0 && image[1] == 0 && image[2] == 0;
}

__device__ inline void dpa4_displacement(const Dpa4Edges& g, std::int64_t e, float* d) {
    for (int k = 0; k < 3; ++k) {
        d[k] = static_cast<float>(g.vectors[3 * e + k]);
    }
}

__device__ inline float dpa4_edge_length(const float* d) {
    return sqrtf(d[0] * d[0] + d[1] * d[1] + d[2] * d[2] + dpa4_tiny);
}

// Polynomial cutoff a^4 p(1 - a) with coefficients from the highest power down.
template <int count>
__device__ inline float dpa4_envelope(float a, const float (&coefficients)[count]) {
    const float v = 1.0f - a;
    float poly = coefficients[0];
    for (int k = 1; k < count; ++k) {
        poly = poly * v + coefficients[k];
    }
    return (a * (a * (a * a))) * poly;
}

__device__ inline float dpa4_cutoff_fraction(float r, float rc) {
    const float a = (rc - r) / rc;
    return a < 0.0f ? 0.0f : (a > 1.0f ? 1.0f : a);
}

__device__ inline float dpa4_env4(float a) {
    constexpr float coefficients[] = {35.0f, 20.0f, 10.0f, 4.0f, 1.0f};
    return dpa4_envelope(a, coefficients);
}

__device__ inline float dpa4_env6(float a) {
    constexpr float coefficients[] = {84.0f, 56.0f, 35.0f, 20.0f, 10.0f, 4.0f, 1.0f};
    return dpa4_envelope(a, coefficients);
}

// q / sqrt(|q|^2 + tiny) with the squared norm summed in float64.
__device__ inline void dpa4_normalize_quaternion(float* q) {
    double sum = 0.0;
    for (int k = 0; k < 4; ++k) {
        sum += static_cast<double>(q[k]) * static_cast<double>(q[k]);
    }
    const float scale = sqrtf(static_cast<float>(sum) + dpa4_tiny);
    for (int k = 0; k < 4; ++k) {
        q[k] = q[k] / scale;
    }
}

// The smooth step between the two frames' quaternions (0 near -z, 1 near +z).
__device__ inline float dpa4_frame_blend(float uz) {
    float t = (1.0f + uz) / 2.0f;
    t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
    if (t <= 0.0f) {
        return 0.0f;
    }
    if (t >= 1.0f) {
        return 1.0f;
    }
    const float f = expf(-1.0f / fmaxf(t, dpa4_blend_floor));
    const float g = expf(-1.0f / fmaxf(1.0f - t, dpa4_blend_floor));
    return f / (f + g);
}

__device__ inline void dpa4_edge_quaternion(const float* u, float* q) {
    float qa[4] = {1.0f + u[2], u[1], -u[0], 0.0f};
    float qb[4] = {-u[0], 0.0f, 1.0f - u[2], u[1]};
    dpa4_normalize_quaternion(qa);
    dpa4_normalize_quaternion(qb);
    const float s = dpa4_frame_blend(u[2]);
    const float dot = qa[0] * qb[0] + qa[1] * qb[1] + qa[2] * qb[2] + qa[3] * qb[3];
    const float sign = dot < 0.0f ? -1.0f : 1.0f;
    for (int k = 0; k < 4; ++k) {
        q[k] = (1.0f - s) * qb[k] + (sign * s) * qa[k];
    }
    dpa4_normalize_quaternion(q);
}

// Degree-1 block of the rotation of q, row-major 3 x 3.
__device__ inline void dpa4_wigner_d1(const float* q, float* d1) {
    const float w = q[0], x = q[1], y = q[2], z = q[3];
    const float r00 = 1.0f - 2.0f * (y * y + z * z), r01 = 2.0f * (x * y - w * z), r02 = 2.0f * (x * z + w * y);
    const float r10 = 2.0f * (x * y + w * z), r11 = 1.0f - 2.0f * (x * x + z * z), r12 = 2.0f * (y * z - w * x);
    const float r20 = 2.0f * (x * z - w * y), r21 = 2.0f * (y * z + w * x), r22 = 1.0f - 2.0f * (x * x + y * y);
    const float values[9] = {r11, r12, -r10, r21, r22, -r20, -r01, -r02, r00};
    for (int k = 0; k < 9; ++k) {
        d1[k] = values[k];
    }
}

// One entry of the degree-2 block: a quartic form of q.
__device__ inline float dpa4_wigner_d2_entry(const float* tensor, const float* q, int entry) {
    const float* t = tensor + static_cast<std::int64_t>(entry) * 256;
    float sum = 0.0f;
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            for (int k = 0; k < 4; ++k) {
                for (int l = 0; l < 4; ++l) {
                    sum += t[64 * i + 16 * j + 4 * k + l] * ((q[i] * q[j]) * (q[k] * q[l]));
                }
            }
        }
    }
    return sum;
}

__device__ inline float dpa4_power(float base, std::int64_t exponent) {
    const std::int64_t capped = exponent > dpa4_max_wigner_exponent ? dpa4_max_wigner_exponent : exponent;
    float value = 1.0f;
    for (std::int64_t p = 0; p < capped; ++p) {
        value *= base;
    }
    return value;
}

// One entry of the degree-3 block: a sum of 84 monomials of q.
__device__ inline float dpa4_wigner_d3_entry(const float* coefficients, const std::int64_t* exponents, const float* q,
                                             int entry) {
    const float* c = coefficients + static_cast<std::int64_t>(entry) * 84;
    float sum = 0.0f;
    for (int k = 0; k < 84; ++k) {
        const std::int64_t* e = exponents + 4 * k;
        sum += c[k] *
               ((dpa4_power(q[0], e[0]) * dpa4_power(q[1], e[1])) * (dpa4_power(q[2], e[2]) * dpa4_power(q[3], e[3])));
    }
    return sum;
}

// Writes the 10 x 16 edge-frame rotation rows and the 15 GIE coefficients.
__global__ void __launch_bounds__(dpa4_edge_threads)
    build_rotation_gie_kernel(Dpa4Edges graph, DeviceModel model, float* edge_rotation, float* edge_gie) {
    const std::int64_t e = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (e >= graph.pairs) {
        return;
    }
    float* rotation = edge_rotation + dpa4_edge_rotation_width * e;
    float* gie = edge_gie + dpa4_edge_gie_width * e;
    for (int k = 0; k < dpa4_edge_rotation_width; ++k) {
        rotation[k] = 0.0f;
    }
    for (int k = 0; k < dpa4_edge_gie_width; ++k) {
        gie[k] = 0.0f;
    }
    if (dpa4_is_self_pair(graph, e, dpa4_center_of(graph, e))) {
        return;
    }
    float d[3];
    dpa4_displacement(graph, e, d);
    const float r1 = dpa4_edge_length(d);
    const float r2 = sqrtf(r1 * r1 + dpa4_tiny);
    const float u[3] = {d[0] / r2, d[1] / r2, d[2] / r2};
    float q[4];
    dpa4_edge_quaternion(u, q);
    float d1[9];
    dpa4_wigner_d1(q, d1);
    // Rows m = 0, -1, +1 of each degree: middle rows 1, 2, 3 of D1, D2, D3, then one above, then one below.
    rotation[0] = 1.0f;
    for (int shift = 0; shift < 3; ++shift) {
        const int offset = shift == 0 ? 0 : (shift == 1 ? -1 : 1);
        float* row1 = rotation + dpa4_components * (1 + 3 * shift);
        float* row2 = rotation + dpa4_components * (2 + 3 * shift);
        float* row3 = rotation + dpa4_components * (3 + 3 * shift);
        for (int b = 0; b < 3; ++b) {
            row1[1 + b] = d1[3 * (1 + offset) + b];
        }
        for (int b = 0; b < 5; ++b) {
            row2[4 + b] = dpa4_wigner_d2_entry(model.wigner_l2_tensor, q, 5 * (2 + offset) + b);
        }
        for (int b = 0; b < 7; ++b) {
            row3[9 + b] =
                dpa4_wigner_d3_entry(model.wigner_l3_coefficients, model.wigner_l3_exponents, q, 7 * (3 + offset) + b);
        }
    }
    for (int k = 0; k < dpa4_gie_count; ++k) {
        gie[k] = rotation[dpa4_components * (1 + (k < 3 ? 0 : (k < 8 ? 1 : 2))) + 1 + k];
    }
}

// Raises the flag for a pair whose vector is not finite: the graph forms
// "DPA4" vectors from float32 positions, and a position beyond the float32
// range (3.4e38) rounds to infinity, which every row it reaches turns to NaN.
__global__ void __launch_bounds__(dpa4_edge_threads)
    flag_nonfinite_vectors_kernel(Dpa4Edges graph, std::int32_t* flag) {
    const std::int64_t e = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (e >= graph.pairs) {
        return;
    }
    for (int k = 0; k < 3; ++k) {
        // False for NaN too.
        if (!(fabs(graph.vectors[3 * e + k]) <= DBL_MAX)) {
            atomicExch(flag, 1);
            return;
        }
    }
}

// Cutoff weight and env6-weighted sinc basis of each edge; marks centers active.
__global__ void __launch_bounds__(dpa4_edge_threads)
    prepare_geometry_kernel(Dpa4Edges graph, DeviceModel model, std::int32_t* active_flags, float* edge_geometry,
                            float* edge_weight) {
    const std::int64_t e = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (e >= graph.pairs) {
        return;
    }
    float* geometry = edge_geometry + dpa4_edge_geometry_width * e;
    for (int k = 0; k < dpa4_edge_geometry_width; ++k) {
        geometry[k] = 0.0f;
    }
    edge_weight[e] = 0.0f;
    const std::int64_t i = dpa4_center_of(graph, e);
    if (dpa4_is_self_pair(graph, e, i)) {
        return;
    }
    atomicExch(active_flags + i, 1);
    float d[3];
    dpa4_displacement(graph, e, d);
    const float r = dpa4_edge_length(d);
    const float a = dpa4_cutoff_fraction(r, static_cast<float>(model.rcut));
    edge_weight[e] = dpa4_env4(a);
    const float env6 = dpa4_env6(a);
    for (int k = 0; k < dpa4_radial_count; ++k) {
        const float f = model.radial_freqs[k];
        const float z = (r * f) / dpa4_pi;
        const float sinc = z == 0.0f ? 1.0f : sinf(z * dpa4_pi) / (z * dpa4_pi);
        geometry[k] = env6 * (sinc * f);
    }
}

// silu in place on columns first .. first + count - 1 of `edge_hidden` or `edge_env` rows.
__global__ void __launch_bounds__(dpa4_row_threads)
    environment_silu_kernel(std::int64_t rows, float* data, std::int64_t first, std::int64_t count) {
    const std::int64_t index = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (index >= rows * count) {
        return;
    }
    static_assert(dpa4_edge_hidden_width == dpa4_edge_env_width, "one row width for both silu inputs");
    float* value = data + (index / count) * dpa4_edge_env_width + first + index % count;
    *value = dpa4_silu(*value);
}

// [radial 32, neighbor type 16, center type 16] input row of the environment network.
__global__ void __launch_bounds__(dpa4_edge_threads)
    prepare_environment_input_kernel(Dpa4Edges graph, const std::int32_t* type_indices, const float* edge_hidden,
                                     DeviceModel model, float* edge_env) {
    const std::int64_t e = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (e >= graph.pairs) {
        return;
    }
    float* row = edge_env + dpa4_edge_env_width * e;
    const std::int64_t i = dpa4_center_of(graph, e);
    if (dpa4_is_self_pair(graph, e, i)) {
        for (int k = 0; k < dpa4_env_input_width; ++k) {
            row[k] = 0.0f;
        }
        return;
    }
    const float* hidden = edge_hidden + dpa4_edge_hidden_width * e + dpa4_env_radial_layer2_offset;
    const float* neighbor_type =
        model.env_type_embedding + dpa4_env_type_width * static_cast<std::int64_t>(type_indices[graph.neighbors[e]]);
    const float* center_type =
        model.env_type_embedding + dpa4_env_type_width * static_cast<std::int64_t>(type_indices[i]);
    for (int k = 0; k < dpa4_env_radial_width; ++k) {
        row[k] = hidden[k];
    }
    for (int k = 0; k < dpa4_env_type_width; ++k) {
        row[dpa4_env_neighbor_type_offset + k] = neighbor_type[k];
        row[dpa4_env_center_type_offset + k] = center_type[k];
    }
}

// Environment descriptor of atom i (64 x 8) and its normalizer, each in the
// atom's row of dpa4_state_width floats; one block of 128 threads per atom.
__global__ void __launch_bounds__(dpa4_atom_threads)
    prepare_environment_aggregate_kernel(Dpa4Edges graph, const float* edge_weight, const float* edge_env_out,
                                         float* descriptor, float* normalizer) {
    __shared__ double inv_shared[1];
    __shared__ double moments[dpa4_environment_moments][dpa4_edge_env_out_width];
    const std::int64_t i = blockIdx.x;
    const int thread = static_cast<int>(threadIdx.x);
    const std::int64_t first = graph.row_offsets[i];
    const std::int64_t last = graph.row_offsets[i + 1];
    if (thread == 0) {
        double sum = 0.25;
        for (std::int64_t e = first; e < last; ++e) {
            sum += static_cast<double>(edge_weight[e]) * static_cast<double>(edge_weight[e]);
        }
        inv_shared[0] = 1.0 / sqrt(sum);
        normalizer[dpa4_state_width * i] = static_cast<float>(inv_shared[0]);
    }
    __syncthreads();
    for (int entry = thread; entry < dpa4_environment_moments * dpa4_edge_env_out_width;
         entry += static_cast<int>(blockDim.x)) {
        const int g = entry / dpa4_edge_env_out_width;
        const int c = entry % dpa4_edge_env_out_width;
        double sum = 0.0;
        for (std::int64_t e = first; e < last; ++e) {
            float d[3];
            dpa4_displacement(graph, e, d);
            const float inv_r = 1.0f / dpa4_edge_length(d);
            const float weighted = edge_weight[e] * inv_r;
            const float factor = g == 0 ? weighted : inv_r * (weighted * d[g - 1]);
            sum += static_cast<double>(factor) * static_cast<double>(edge_env_out[dpa4_edge_env_out_width * e + c]);
        }
        moments[g][c] = sum * inv_shared[0];
    }
    __syncthreads();
    for (int entry = thread; entry < dpa4_environment_width; entry += static_cast<int>(blockDim.x)) {
        const int a = entry / dpa4_environment_columns;
        const int b = entry % dpa4_environment_columns;
        float value = 0.0f;
        for (int g = 0; g < dpa4_environment_moments; ++g) {
            value += static_cast<float>(moments[g][a] * moments[g][b]);
        }
        descriptor[dpa4_state_width * i + entry] = value;
    }
}

// FiLM inputs of atom i: its descriptor times "env_output_projection" (512 x 128), in float64.
__global__ void __launch_bounds__(dpa4_atom_threads)
    prepare_film_kernel(const float* descriptor, DeviceModel model, float* film) {
    const std::int64_t i = blockIdx.x;
    const float* x = descriptor + dpa4_state_width * i;
    for (int j = static_cast<int>(threadIdx.x); j < dpa4_film_width; j += static_cast<int>(blockDim.x)) {
        double sum = 0.0;
        for (int k = 0; k < dpa4_environment_width; ++k) {
            sum +=
                static_cast<double>(x[k]) * static_cast<double>(model.env_output_projection[dpa4_film_width * k + j]);
        }
        film[dpa4_state_width * i + j] = static_cast<float>(sum);
    }
}

__device__ inline float dpa4_inverse_rms64(const float* x) {
    double sum = 0.0;
    for (int c = 0; c < 64; ++c) {
        sum += static_cast<double>(x[c]) * static_cast<double>(x[c]);
    }
    return static_cast<float>(1.0 / sqrt(sum / 64.0 + 1e-7));
}

// Initial node state of atom i: FiLM-modulated type embedding in degree 0,
// GIE-weighted radial features of its edges in degrees 1 to 3; adds the two
// type embeddings to each of its edges' radial rows.
__global__ void __launch_bounds__(dpa4_atom_threads)
    prepare_finalize_kernel(Dpa4Edges graph, const std::int32_t* type_indices, const float* film,
                            const float* normalizer, const float* edge_gie, DeviceModel model, float* edge_radial,
                            float* state) {
    __shared__ float inv_shared[2];
    const std::int64_t i = blockIdx.x;
    const int thread = static_cast<int>(threadIdx.x);
    const int threads = static_cast<int>(blockDim.x);
    float* x = state + dpa4_state_width * i;
    const float* terms = film + dpa4_state_width * i;
    for (int k = thread; k < dpa4_state_width; k += threads) {
        x[k] = 0.0f;
    }
    if (thread == 0) {
        inv_shared[0] = dpa4_inverse_rms64(terms);
        inv_shared[1] = dpa4_inverse_rms64(terms + dpa4_channels);
    }
    __syncthreads();
    const float* center_type = model.type_embedding + dpa4_channels * static_cast<std::int64_t>(type_indices[i]);
    const float scale_strength = expf(model.film_scale_strength_log);
    const float shift_strength = expf(model.film_shift_strength_log);
    for (int c = thread; c < dpa4_channels; c += threads) {
        const float s = tanhf(terms[c] * inv_shared[0] * model.film_scale_norm[c]);
        const float h = tanhf(terms[dpa4_channels + c] * inv_shared[1] * model.film_shift_norm[c]);
        x[c] = (1.0f + scale_strength * s) * center_type[c] + shift_strength * h;
    }
    __syncthreads();
    const float g = normalizer[dpa4_state_width * i];
    const std::int64_t first = graph.row_offsets[i];
    const std::int64_t last = graph.row_offsets[i + 1];
    for (std::int64_t e = first; e < last; ++e) {
        if (dpa4_is_self_pair(graph, e, i)) {
            continue;
        }
        float* radial = edge_radial + dpa4_edge_radial_width * e;
        // Each thread owns whole channels, so every sum keeps the edge order.
        for (int c = thread; c < dpa4_channels; c += threads) {
            for (int k = 0; k < dpa4_gie_count; ++k) {
                const std::int64_t row = model.gie_row_index[k];
                const std::int64_t group = model.gie_radial_index[k];
                if (row >= 1 && row < dpa4_components && group >= 0 && group <= 2) {
                    float* target = x + dpa4_channels * row + c;
                    *target = fmaf(g, edge_gie[dpa4_edge_gie_width * e + k] * radial[dpa4_channels * (group + 1) + c],
                                   *target);
                }
            }
        }
        __syncthreads();
        const float* neighbor_type =
            model.type_embedding + dpa4_channels * static_cast<std::int64_t>(type_indices[graph.neighbors[e]]);
        for (int k = thread; k < dpa4_edge_radial_width; k += threads) {
            radial[k] += center_type[k % dpa4_channels] + neighbor_type[k % dpa4_channels];
        }
        __syncthreads();
    }
}

// RMS norm, scale and silu of the first 64 hidden values of edge e, in place.
__global__ void __launch_bounds__(dpa4_row_threads)
    radial_pre_norm_kernel(std::int64_t pairs, const float* hidden, const float* norm_scale, float* output) {
    __shared__ float inv_shared[1];
    const std::int64_t e = blockIdx.x;
    if (e >= pairs) {
        return;
    }
    const float* x = hidden + dpa4_edge_hidden_width * e;
    const int thread = static_cast<int>(threadIdx.x);
    if (thread == 0) {
        float sum = 0.0f;
        for (int c = 0; c < dpa4_radial_hidden_width; ++c) {
            sum += x[c] * x[c];
        }
        inv_shared[0] = 1.0f / sqrtf(sum / 64.0f + 1e-7f);
    }
    __syncthreads();
    float value = 0.0f;
    if (thread < dpa4_radial_hidden_width) {
        value = dpa4_silu(x[thread] * inv_shared[0] * norm_scale[thread]);
    }
    __syncthreads();
    if (thread < dpa4_radial_hidden_width) {
        output[dpa4_edge_hidden_width * e + thread] = value;
    }
}

// The cutoff weight applied to the 256 radial values of edge e.
__global__ void __launch_bounds__(dpa4_row_threads)
    radial_envelope_kernel(std::int64_t pairs, const float* edge_weight, float* edge_radial) {
    const std::int64_t e = blockIdx.x;
    if (e >= pairs) {
        return;
    }
    for (int k = static_cast<int>(threadIdx.x); k < dpa4_edge_radial_width; k += static_cast<int>(blockDim.x)) {
        edge_radial[dpa4_edge_radial_width * e + k] *= edge_weight[e];
    }
}

// ---- Blocks: normalization, edge frames, SO(2) mixing, attention ----

// Degree of state component p (0, 1..3, 4..8, 9..15).
__host__ __device__ inline int dpa4_degree_of_component(int p) { return p == 0 ? 0 : (p < 4 ? 1 : (p < 9 ? 2 : 3)); }
// Degree of edge-frame row r (m = 0 rows 0..3, then m = -1 and m = +1 of degrees 1..3).
__host__ __device__ inline int dpa4_degree_of_local_row(int r) { return r < 4 ? r : (r < 7 ? r - 3 : r - 6); }

__host__ __device__ inline float dpa4_sigmoid(float y) { return 1.0f / (1.0f + expf(-y)); }

struct Dpa4NormTerms {
    double mean = 0.0;
    float inv = 0.0f;
};

__device__ inline Dpa4NormTerms dpa4_norm_terms(const float* x, const float* balance) {
    Dpa4NormTerms terms;
    double sum = 0.0;
    for (int c = 0; c < dpa4_channels; ++c) {
        sum += static_cast<double>(x[c]);
    }
    terms.mean = sum / dpa4_channels;
    double var = 0.0;
    for (int p = 0; p < dpa4_components; ++p) {
        double squares = 0.0;
        for (int c = 0; c < dpa4_channels; ++c) {
            const double y = p == 0 ? static_cast<double>(static_cast<float>(x[c] - terms.mean))
                                    : static_cast<double>(x[dpa4_channels * p + c]);
            squares += y * y;
        }
        var += static_cast<double>(balance[p]) * squares;
    }
    terms.inv = static_cast<float>(1.0 / sqrt(var + 1e-5));
    return terms;
}

// One normalized value; degree 0 is centred on the mean and gets the bias.
__device__ inline float dpa4_norm_value(const float* x, int k, const Dpa4NormTerms& terms, const float* scale,
                                        const float* bias) {
    const int p = k / dpa4_channels;
    const int c = k % dpa4_channels;
    const float y = p == 0 ? static_cast<float>(x[k] - terms.mean) : x[k];
    const float scaled = scale[dpa4_channels * dpa4_degree_of_component(p) + c] * (y * terms.inv);
    return p == 0 ? scaled + bias[c] : scaled;
}

// Pre-norm of each atom's state (or a copy), one thread per atom.
__global__ void __launch_bounds__(dpa4_atom_threads)
    equivariant_copy_or_norm_kernel(const float* state, std::int64_t atoms, std::int32_t enabled, const float* scale,
                                    const float* bias, const float* balance, float* output) {
    const std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= atoms) {
        return;
    }
    const float* x = state + dpa4_state_width * i;
    float* out = output + dpa4_state_width * i;
    if (enabled == 0) {
        for (int k = 0; k < dpa4_state_width; ++k) {
            out[k] = x[k];
        }
        return;
    }
    const Dpa4NormTerms terms = dpa4_norm_terms(x, balance);
    for (int k = 0; k < dpa4_state_width; ++k) {
        out[k] = dpa4_norm_value(x, k, terms, scale, bias);
    }
}

// FFN norm of each atom's post-focus state (or a copy), one block per atom.
__global__ void __launch_bounds__(dpa4_atom_threads)
    ffn_normalize_kernel(const float* input, DeviceBlock block, float* output) {
    __shared__ double mean_shared[1];
    __shared__ float inv_shared[1];
    const std::int64_t i = blockIdx.x;
    const int thread = static_cast<int>(threadIdx.x);
    const float* x = input + dpa4_state_width * i;
    float* out = output + dpa4_state_width * i;
    if (block.ffn_norm_enabled == 0) {
        for (int k = thread; k < dpa4_state_width; k += static_cast<int>(blockDim.x)) {
            out[k] = x[k];
        }
        return;
    }
    if (thread == 0) {
        const Dpa4NormTerms terms = dpa4_norm_terms(x, block.ffn_norm_balance);
        mean_shared[0] = terms.mean;
        inv_shared[0] = terms.inv;
    }
    __syncthreads();
    Dpa4NormTerms terms;
    terms.mean = mean_shared[0];
    terms.inv = inv_shared[0];
    for (int k = thread; k < dpa4_state_width; k += static_cast<int>(blockDim.x)) {
        out[k] = dpa4_norm_value(x, k, terms, block.ffn_norm_scale, block.ffn_norm_bias);
    }
}

__global__ void __launch_bounds__(dpa4_atom_threads) copy_state_kernel(const float* state, float* snapshot) {
    const std::int64_t offset = dpa4_state_width * static_cast<std::int64_t>(blockIdx.x);
    for (int k = static_cast<int>(threadIdx.x); k < dpa4_state_width; k += static_cast<int>(blockDim.x)) {
        snapshot[offset + k] = state[offset + k];
    }
}

// Atoms without edges keep the state they entered the block with.
__global__ void __launch_bounds__(dpa4_atom_threads)
    restore_inactive_state_kernel(const float* snapshot, const std::int32_t* active_flags, float* state) {
    const std::int64_t i = blockIdx.x;
    if (active_flags[i] != 0) {
        return;
    }
    const std::int64_t offset = dpa4_state_width * i;
    for (int k = static_cast<int>(threadIdx.x); k < dpa4_state_width; k += static_cast<int>(blockDim.x)) {
        state[offset + k] = snapshot[offset + k];
    }
}

// The neighbor's projected state in the edge frame, and the edge's first 64 radial values.
__global__ void __launch_bounds__(dpa4_row_threads)
    edge_local_from_state_kernel(Dpa4Edges graph, const float* edge_rotation, const float* projected,
                                 const float* edge_radial, float* edge_local, float* edge_env_out) {
    const std::int64_t e = blockIdx.x;
    const int thread = static_cast<int>(threadIdx.x);
    const int threads = static_cast<int>(blockDim.x);
    float* local = edge_local + dpa4_local_width * e;
    float* env_out = edge_env_out + dpa4_edge_env_out_width * e;
    if (dpa4_is_self_pair(graph, e, dpa4_center_of(graph, e))) {
        for (int k = thread; k < dpa4_local_width; k += threads) {
            local[k] = 0.0f;
        }
        for (int k = thread; k < dpa4_channels; k += threads) {
            env_out[k] = 0.0f;
        }
        return;
    }
    for (int k = thread; k < dpa4_channels; k += threads) {
        env_out[k] = edge_radial[dpa4_edge_radial_width * e + k];
    }
    const float* rotation = edge_rotation + dpa4_edge_rotation_width * e;
    const float* x = projected + dpa4_state_width * static_cast<std::int64_t>(graph.neighbors[e]);
    for (int k = thread; k < dpa4_local_width; k += threads) {
        const int r = k / dpa4_channels;
        const int c = k % dpa4_channels;
        const int l = dpa4_degree_of_local_row(r);
        double sum = 0.0;
        for (int p = l * l; p < (l + 1) * (l + 1); ++p) {
            sum +=
                static_cast<double>(rotation[dpa4_components * r + p]) * static_cast<double>(x[dpa4_channels * p + c]);
        }
        local[k] = static_cast<float>(sum);
    }
}

// Radial mixing across the edge-frame rows of one order, scaled per channel.
__global__ void __launch_bounds__(dpa4_row_threads)
    radial_mix_initial_kernel(std::int64_t pairs, const float* mixer, const float* channel_basis, float* edge_local) {
    const std::int64_t e = blockIdx.x;
    const float* m = mixer + dpa4_edge_geometry_width * e;
    float* local = edge_local + dpa4_local_width * e;
    // Each thread owns a channel, so reading all rows before writing needs no barrier.
    for (int c = static_cast<int>(threadIdx.x); c < dpa4_channels; c += static_cast<int>(blockDim.x)) {
        float rows[dpa4_local_rows];
        for (int r = 0; r < dpa4_local_rows; ++r) {
            rows[r] = local[dpa4_channels * r + c];
        }
        for (int r = 0; r < dpa4_local_m0_rows; ++r) {
            float sum = 0.0f;
            for (int k = 0; k < dpa4_local_m0_rows; ++k) {
                sum += m[dpa4_local_m0_rows * k + r] * rows[k];
            }
            local[dpa4_channels * r + c] = sum * channel_basis[c];
        }
        for (int base = dpa4_local_m0_rows; base < dpa4_local_rows; base += dpa4_local_m1_rows) {
            for (int l = 1; l <= dpa4_local_m1_rows; ++l) {
                float sum = 0.0f;
                for (int k = 0; k < dpa4_local_m1_rows; ++k) {
                    sum += m[dpa4_mixer_m0_terms + dpa4_local_m1_rows * k + l - 1] * rows[base + k];
                }
                local[dpa4_channels * (base + l - 1) + c] = sum * channel_basis[c];
            }
        }
    }
}

// The m = 0 rows of each edge as one 256-wide product input.
__global__ void __launch_bounds__(dpa4_row_threads)
    pack_radial_values_kernel(std::int64_t pairs, const float* edge_local, float* edge_hidden) {
    const std::int64_t e = blockIdx.x;
    for (int k = static_cast<int>(threadIdx.x); k < dpa4_local_m0_width; k += static_cast<int>(blockDim.x)) {
        edge_hidden[dpa4_edge_hidden_width * e + k] = edge_local[dpa4_local_width * e + k];
    }
}

// The m = -1 rows of every edge, then the m = +1 rows, as 192-wide product inputs.
__global__ void __launch_bounds__(dpa4_row_threads)
    pack_radial_m1_inputs_kernel(std::int64_t pairs, const float* edge_local, float* edge_m1_in) {
    const std::int64_t e = blockIdx.x;
    for (int k = static_cast<int>(threadIdx.x); k < dpa4_m1_in_row; k += static_cast<int>(blockDim.x)) {
        edge_m1_in[dpa4_m1_in_row * e + k] = edge_local[dpa4_local_width * e + dpa4_local_minus_offset + k];
        edge_m1_in[dpa4_m1_in_row * (pairs + e) + k] = edge_local[dpa4_local_width * e + dpa4_local_plus_offset + k];
    }
}

// One SO(2) round's residual: gated (or, in the last round, plain) products added to edge_local.
__global__ void __launch_bounds__(dpa4_row_threads)
    radial_apply_kernel(const float* edge_env, const float* edge_m1_out, const float* gate_weight, std::int64_t pairs,
                        std::int32_t last, float* edge_local) {
    __shared__ float logits[dpa4_local_m1_width];
    const std::int64_t e = blockIdx.x;
    const int thread = static_cast<int>(threadIdx.x);
    const int threads = static_cast<int>(blockDim.x);
    const float* a = edge_env + dpa4_edge_env_width * e;
    const float* p = edge_m1_out + dpa4_m1_out_row * e;
    const float* q = edge_m1_out + dpa4_m1_out_row * (pairs + e);
    if (last == 0) {
        for (int t = thread; t < dpa4_local_m1_width; t += threads) {
            float sum = 0.0f;
            for (int k = 0; k < dpa4_channels; ++k) {
                sum += a[k] * gate_weight[dpa4_local_m1_width * k + t];
            }
            logits[t] = sum;
        }
    }
    __syncthreads();
    float* local = edge_local + dpa4_local_width * e;
    for (int t = thread; t < dpa4_local_width; t += threads) {
        // m = 0 rows from the m = 0 product; m = -1 and +1 rows combine the two m = 1 planes.
        constexpr int minus = dpa4_local_minus_offset;
        constexpr int plus = dpa4_local_plus_offset;
        constexpr int half = dpa4_local_m1_width;
        const float value =
            t < minus ? a[t] : (t < plus ? p[t - minus] - q[half + t - minus] : p[half + t - plus] + q[t - plus]);
        if (last != 0) {
            local[t] += value;
        } else if (t < dpa4_channels) {
            local[t] += dpa4_silu(value);
        } else {
            const int l = dpa4_degree_of_local_row(t / dpa4_channels);
            local[t] += value * dpa4_sigmoid(logits[dpa4_channels * (l - 1) + t % dpa4_channels]);
        }
    }
}

// Back to the global frame: each component from the edge-frame rows of its degree.
__global__ void __launch_bounds__(dpa4_row_threads)
    rotate_edge_kernel(std::int64_t pairs, const float* edge_rotation, const float* edge_local, float* edge_message) {
    const std::int64_t e = blockIdx.x;
    const float* rotation = edge_rotation + dpa4_edge_rotation_width * e;
    const float* local = edge_local + dpa4_local_width * e;
    for (int k = static_cast<int>(threadIdx.x); k < dpa4_edge_message_width; k += static_cast<int>(blockDim.x)) {
        const int p = k / dpa4_channels;
        const int c = k % dpa4_channels;
        const int l = dpa4_degree_of_component(p);
        // Rows l, l + 3 and l + 6 are orders 0, -1 and +1 of degree l.
        const int minus = l + dpa4_local_m1_rows;
        const int plus = l + 2 * dpa4_local_m1_rows;
        float value = rotation[dpa4_components * l + p] * local[dpa4_channels * l + c];
        if (l >= 1) {
            value = value + rotation[dpa4_components * minus + p] * local[dpa4_channels * minus + c] +
                    rotation[dpa4_components * plus + p] * local[dpa4_channels * plus + c];
        }
        const float factor = p < 4 ? 1.0f : (p < 9 ? 1.29099441f : 1.52752519f);
        edge_message[dpa4_edge_message_width * e + k] = factor * value;
    }
}

__device__ inline float dpa4_rms64_float(const float* x) {
    float sum = 0.0f;
    for (int c = 0; c < dpa4_channels; ++c) {
        sum += x[c] * x[c];
    }
    return 1.0f / sqrtf(sum / 64.0f + 1e-7f);
}

// Attention queries and keys from the RMS-normalized degree-0 projection.
__global__ void __launch_bounds__(dpa4_atom_threads)
    qk_kernel(const float* projected, std::int64_t atoms, DeviceBlock block, float* queries, float* keys) {
    __shared__ float normalized[dpa4_channels];
    const std::int64_t i = blockIdx.x;
    const int thread = static_cast<int>(threadIdx.x);
    const float* x = projected + dpa4_state_width * i;
    if (thread == 0) {
        const float rms = dpa4_rms64_float(x);
        for (int c = 0; c < dpa4_channels; ++c) {
            normalized[c] = x[c] * rms * block.attn_qk_scale[c];
        }
    }
    __syncthreads();
    for (int t = thread; t < 2 * dpa4_channels; t += static_cast<int>(blockDim.x)) {
        const float* weight = t < dpa4_channels ? block.attn_q_weight : block.attn_k_weight;
        const int c = t % dpa4_channels;
        float sum = 0.0f;
        for (int k = 0; k < dpa4_channels; ++k) {
            sum += normalized[k] * weight[dpa4_channels * k + c];
        }
        (t < dpa4_channels ? queries : keys)[dpa4_channels * i + c] = sum;
    }
}

__device__ inline bool dpa4_attends(const Dpa4Edges& graph, const float* edge_weight, std::int64_t e, std::int64_t i) {
    return !dpa4_is_self_pair(graph, e, i) && edge_weight[e] > 0.0f;
}

__device__ inline double dpa4_attention_logit(const Dpa4Edges& graph, const float* edge_weight,
                                              const float* edge_env_out, const float* queries, const float* keys,
                                              const DeviceBlock& block, std::int64_t e, std::int64_t i) {
    const float* q = queries + dpa4_channels * i;
    const float* k = keys + dpa4_channels * static_cast<std::int64_t>(graph.neighbors[e]);
    const float* env = edge_env_out + dpa4_edge_env_out_width * e;
    double qk = 0.0;
    double radial = 0.0;
    for (int c = 0; c < dpa4_channels; ++c) {
        qk += static_cast<double>(q[c]) * static_cast<double>(k[c]);
        radial += static_cast<double>(env[c]) * static_cast<double>(block.attn_logit_weight[c]);
    }
    return 0.125 * qk + radial + 2.0 * log(static_cast<double>(edge_weight[e]));
}

struct AttentionParams {
    Dpa4Edges graph;
    const float* edge_weight;
    const float* edge_env_out;
    const float* edge_message;
    const float* projected;
    const float* queries;
    const float* keys;
    DeviceBlock block;
    float* attention_out;
};

// Softmax over the atom's weighted edges and a null logit, gated by its degree-0 projection.
__global__ void __launch_bounds__(dpa4_atom_threads) attention_kernel(const AttentionParams params) {
    const std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= params.graph.atoms) {
        return;
    }
    const float raw = params.block.attn_z_bias_raw[0];
    const float softplus = raw > 20.0f ? raw : logf(1.0f + expf(raw));
    const double null_logit = log(static_cast<double>(softplus) + 1e-7);
    const std::int64_t first = params.graph.row_offsets[i];
    const std::int64_t last = params.graph.row_offsets[i + 1];
    double top = null_logit;
    for (std::int64_t e = first; e < last; ++e) {
        if (dpa4_attends(params.graph, params.edge_weight, e, i)) {
            const double logit = dpa4_attention_logit(params.graph, params.edge_weight, params.edge_env_out,
                                                      params.queries, params.keys, params.block, e, i);
            top = logit > top ? logit : top;
        }
    }
    double total = exp(null_logit - top);
    for (std::int64_t e = first; e < last; ++e) {
        if (dpa4_attends(params.graph, params.edge_weight, e, i)) {
            total += exp(dpa4_attention_logit(params.graph, params.edge_weight, params.edge_env_out, params.queries,
                                              params.keys, params.block, e, i) -
                         top);
        }
    }
    // The atom's output row is its own accumulator.
    float* out = params.attention_out + dpa4_state_width * i;
    for (int k = 0; k < dpa4_state_width; ++k) {
        out[k] = 0.0f;
    }
    for (std::int64_t e = first; e < last; ++e) {
        if (!dpa4_attends(params.graph, params.edge_weight, e, i)) {
            continue;
        }
        const double logit = dpa4_attention_logit(params.graph, params.edge_weight, params.edge_env_out, params.queries,
                                                  params.keys, params.block, e, i);
        const float weight = static_cast<float>(exp(logit - top) / total);
        const float* message = params.edge_message + dpa4_edge_message_width * e;
        for (int k = 0; k < dpa4_state_width; ++k) {
            out[k] = fmaf(weight, message[k], out[k]);
        }
    }
    const float* x = params.projected + dpa4_state_width * i;
    const float rms = dpa4_rms64_float(x);
    double gate = 0.0;
    for (int c = 0; c < dpa4_channels; ++c) {
        gate += static_cast<double>(x[c] * rms * params.block.attn_output_gate_scale[c]) *
                static_cast<double>(params.block.attn_gate_weight[c]);
    }
    const float scale = static_cast<float>(1.0 / (1.0 + exp(-gate)));
    for (int k = 0; k < dpa4_state_width; ++k) {
        out[k] = scale * out[k];
    }
}

// ---- Blocks and output head: message grid, state update, grid networks ----

// Per-degree weight block size of the message frame maps.
constexpr int dpa4_frame_block = dpa4_channels * dpa4_grid_width;

struct MessageGridParams {
    const float* attention_out;
    const float* projected;
    std::int64_t offset;
    DeviceBlock block;
    const float* grid_to;
    const float* grid_from;
    float* grid_a;
    float* grid_b;
    float* grid_c;
    float* message;
};

// Coupling of the attention output with the projected state on the sampling
// grid, one block per atom of the chunk; grid_a, grid_b and grid_c hold the
// atom's expanded inputs, grid values and coefficients.
__global__ void __launch_bounds__(dpa4_atom_threads) message_grid_kernel(const MessageGridParams params) {
    __shared__ float gates[dpa4_channels];
    __shared__ float scalars[dpa4_channels];
    const std::int64_t chunk_atom = blockIdx.x;
    const std::int64_t i = params.offset + chunk_atom;
    const int thread = static_cast<int>(threadIdx.x);
    const int threads = static_cast<int>(blockDim.x);
    const float* a = params.attention_out + dpa4_state_width * i;
    const float* x = params.projected + dpa4_state_width * i;
    float* expanded_a = params.grid_a + dpa4_grid_scratch_width * chunk_atom;
    float* expanded_x = params.grid_b + dpa4_grid_scratch_width * chunk_atom;
    float* grid = params.grid_c + dpa4_grid_scratch_width * chunk_atom;
    float* back = grid + dpa4_grid_points * dpa4_channels;
    for (int k = thread; k < dpa4_components * dpa4_grid_width; k += threads) {
        const int p = k / dpa4_grid_width;
        const int j = k % dpa4_grid_width;
        const float* expand = params.block.message_frame_expand + dpa4_frame_block * dpa4_degree_of_component(p);
        float sum_a = 0.0f;
        float sum_x = 0.0f;
        for (int h = 0; h < dpa4_channels; ++h) {
            sum_a += a[dpa4_channels * p + h] * expand[dpa4_grid_width * h + j];
            sum_x += x[dpa4_channels * p + h] * expand[dpa4_grid_width * h + j];
        }
        expanded_a[k] = sum_a;
        expanded_x[k] = sum_x;
    }
    for (int c = thread; c < dpa4_channels; c += threads) {
        float sum = 0.0f;
        for (int k = 0; k < 2 * dpa4_channels; ++k) {
            const float value = k < dpa4_channels ? a[k] : x[k - dpa4_channels];
            sum += value * params.block.message_scalar_gate[dpa4_channels * k + c];
        }
        gates[c] = dpa4_sigmoid(sum);
        scalars[c] = dpa4_silu(a[c]) * x[c];
    }
    __syncthreads();
    // The expanded rows read as 48 rows of 64 channels.
    for (int k = thread; k < dpa4_grid_points * dpa4_channels; k += threads) {
        const int g = k / dpa4_channels;
        const int c = k % dpa4_channels;
        float left = 0.0f;
        float right = 0.0f;
        for (int r = 0; r < dpa4_grid_rows; ++r) {
            left += params.grid_to[dpa4_grid_rows * g + r] * expanded_a[dpa4_channels * r + c];
            right += params.grid_to[dpa4_grid_rows * g + r] * expanded_x[dpa4_channels * r + c];
        }
        grid[k] = left * right;
    }
    __syncthreads();
    for (int k = thread; k < dpa4_grid_rows * dpa4_channels; k += threads) {
        const int r = k / dpa4_channels;
        const int c = k % dpa4_channels;
        float sum = 0.0f;
        for (int g = 0; g < dpa4_grid_points; ++g) {
            sum += params.grid_from[dpa4_grid_points * r + g] * grid[dpa4_channels * g + c];
        }
        back[k] = sum;
    }
    __syncthreads();
    float* out = params.message + dpa4_state_width * i;
    for (int k = thread; k < dpa4_state_width; k += threads) {
        const int p = k / dpa4_channels;
        const int c = k % dpa4_channels;
        const float* contract = params.block.message_frame_contract + dpa4_frame_block * dpa4_degree_of_component(p);
        float sum = 0.0f;
        for (int s = 0; s < 3; ++s) {
            for (int h = 0; h < dpa4_channels; ++h) {
                sum += (back[dpa4_channels * (3 * p + s) + h] * gates[h]) *
                       contract[dpa4_channels * (dpa4_channels * s + h) + c];
            }
        }
        if (p == 0) {
            float scalar = 0.0f;
            for (int h = 0; h < dpa4_channels; ++h) {
                scalar += scalars[h] * contract[dpa4_channels * h + c];
            }
            sum = sum + scalar;
        }
        out[k] = params.block.message_residual_scale[c] * sum;
    }
}

// Residual state after the post-focus map of attention output plus message.
__global__ void __launch_bounds__(dpa4_atom_threads)
    post_state_kernel(const float* state, const float* attention_out, const float* message, DeviceBlock block,
                      float* output) {
    __shared__ float post[dpa4_state_width];
    __shared__ double mean_shared[1];
    __shared__ float inv_shared[1];
    const std::int64_t i = blockIdx.x;
    const int thread = static_cast<int>(threadIdx.x);
    const int threads = static_cast<int>(blockDim.x);
    const float* a = attention_out + dpa4_state_width * i;
    const float* m = message + dpa4_state_width * i;
    for (int k = thread; k < dpa4_state_width; k += threads) {
        const int p = k / dpa4_channels;
        const int c = k % dpa4_channels;
        const float* weight = block.post_focus_weight + dpa4_channels * dpa4_channels * dpa4_degree_of_component(p);
        float sum = 0.0f;
        for (int h = 0; h < dpa4_channels; ++h) {
            sum += weight[dpa4_channels * h + c] * (a[dpa4_channels * p + h] + m[dpa4_channels * p + h]);
        }
        post[k] = sum;
    }
    __syncthreads();
    if (thread == 0 && block.post_norm_enabled != 0) {
        const Dpa4NormTerms terms = dpa4_norm_terms(post, block.post_norm_balance);
        mean_shared[0] = terms.mean;
        inv_shared[0] = terms.inv;
    }
    __syncthreads();
    Dpa4NormTerms terms;
    terms.mean = mean_shared[0];
    terms.inv = inv_shared[0];
    const float* x = state + dpa4_state_width * i;
    float* out = output + dpa4_state_width * i;
    for (int k = thread; k < dpa4_state_width; k += threads) {
        const float update = block.post_norm_enabled != 0
                                 ? dpa4_norm_value(post, k, terms, block.post_norm_scale, block.post_norm_bias)
                                 : post[k];
        out[k] = x[k] + update;
    }
}

// Left rows (3p + s, 192 columns) of every chunk atom, then its right rows.
__global__ void __launch_bounds__(dpa4_atom_threads)
    pack_block_grid_input_kernel(const float* wide, std::int64_t offset, std::int64_t count, float* grid_in) {
    const std::int64_t chunk_atom = blockIdx.x;
    const float* source = wide + dpa4_wide_width * (offset + chunk_atom);
    float* left = grid_in + dpa4_grid_out_width * chunk_atom;
    float* right = grid_in + dpa4_grid_out_width * (count + chunk_atom);
    for (int k = static_cast<int>(threadIdx.x); k < dpa4_grid_out_width; k += static_cast<int>(blockDim.x)) {
        const int row = k / dpa4_grid_width;
        const int column = k % dpa4_grid_width;
        const float* component = source + dpa4_wide_component_width * (row / 3) + dpa4_grid_width * (row % 3) + column;
        left[k] = component[0];
        right[k] = component[dpa4_wide_right_offset];
    }
}

// Row 3p + s of 384 columns: left part s, then right part s of component p.
__global__ void __launch_bounds__(dpa4_atom_threads)
    pack_output_grid_input_kernel(const float* wide, std::int64_t offset, std::int64_t count, float* grid_in) {
    const std::int64_t chunk_atom = blockIdx.x;
    const float* source = wide + dpa4_wide_width * (offset + chunk_atom);
    float* rows = grid_in + dpa4_grid_in_width * chunk_atom;
    for (int k = static_cast<int>(threadIdx.x); k < dpa4_grid_in_width; k += static_cast<int>(blockDim.x)) {
        const int row = k / dpa4_output_grid_width;
        const int column = k % dpa4_output_grid_width;
        const int part = column < dpa4_grid_width ? 0 : dpa4_wide_right_offset - dpa4_grid_width;
        rows[k] = source[dpa4_wide_component_width * (row / 3) + dpa4_grid_width * (row % 3) + part + column];
    }
}

__global__ void __launch_bounds__(dpa4_row_threads)
    grid_product_kernel(const float* left, const float* right, std::int64_t count, float* product) {
    const std::int64_t k = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (k < count) {
        product[k] = left[k] * right[k];
    }
}

// Gate of every grid row of an atom by its row-0 inputs, then the silu skip of row 0.
__device__ inline void dpa4_grid_post(const float* left0, const float* right0, const float* gate_table,
                                      float* grid_out) {
    for (int t = static_cast<int>(threadIdx.x); t < dpa4_grid_width; t += static_cast<int>(blockDim.x)) {
        float sum = 0.0f;
        for (int k = 0; k < 2 * dpa4_grid_width; ++k) {
            const float v = k < dpa4_grid_width ? left0[k] : right0[k - dpa4_grid_width];
            sum += gate_table[dpa4_grid_width * k + t] * v;
        }
        const float gate = dpa4_sigmoid(sum);
        for (int r = 0; r < dpa4_grid_rows; ++r) {
            grid_out[dpa4_grid_width * r + t] *= gate;
        }
        grid_out[t] += right0[t] * dpa4_silu(left0[t]);
    }
}

__global__ void __launch_bounds__(dpa4_atom_threads)
    block_grid_post_kernel(const float* grid_in, std::int64_t offset, std::int64_t count, const float* gate_table,
                           float* grid_out) {
    const std::int64_t chunk_atom = blockIdx.x;
    dpa4_grid_post(grid_in + dpa4_grid_out_width * chunk_atom, grid_in + dpa4_grid_out_width * (count + chunk_atom),
                   gate_table, grid_out + dpa4_grid_out_width * (offset + chunk_atom));
}

__global__ void __launch_bounds__(dpa4_atom_threads)
    output_grid_post_kernel(const float* grid_in, std::int64_t offset, std::int64_t count, const float* gate_table,
                            float* grid_out) {
    const std::int64_t chunk_atom = blockIdx.x;
    const float* row0 = grid_in + dpa4_grid_in_width * chunk_atom;
    dpa4_grid_post(row0, row0 + dpa4_grid_width, gate_table, grid_out + dpa4_grid_out_width * (offset + chunk_atom));
}

// New state: the post-focus state plus the FFN output map of the grid rows.
__global__ void __launch_bounds__(dpa4_atom_threads)
    linear2_residual_kernel(const float* post_state, const float* grid_out, DeviceBlock block, float* state) {
    const std::int64_t i = blockIdx.x;
    const float* rows = grid_out + dpa4_grid_out_width * i;
    for (int k = static_cast<int>(threadIdx.x); k < dpa4_state_width; k += static_cast<int>(blockDim.x)) {
        const int p = k / dpa4_channels;
        const int c = k % dpa4_channels;
        const float* weight = block.ffn_linear2 + dpa4_linear2_depth * dpa4_channels * dpa4_degree_of_component(p);
        double sum = 0.0;
        for (int h = 0; h < dpa4_linear2_depth; ++h) {
            sum += static_cast<double>(rows[dpa4_linear2_depth * p + h]) *
                   static_cast<double>(weight[dpa4_channels * h + c]);
        }
        state[dpa4_state_width * i + k] = post_state[dpa4_state_width * i + k] + static_cast<float>(sum);
    }
}

// The descriptor: degree-0 state plus the output map of the degree-0 grid rows.
__global__ void __launch_bounds__(dpa4_channels)
    output_linear2_kernel(const float* state, const float* grid_out, const float* weight, double* output) {
    const std::int64_t i = blockIdx.x;
    const float* rows = grid_out + dpa4_grid_out_width * i;
    for (int c = static_cast<int>(threadIdx.x); c < dpa4_channels; c += static_cast<int>(blockDim.x)) {
        float sum = 0.0f;
        for (int h = 0; h < dpa4_linear2_depth; ++h) {
            sum += rows[h] * weight[dpa4_channels * h + c];
        }
        output[dpa4_channels * i + c] = static_cast<double>(state[dpa4_state_width * i + c]) + static_cast<double>(sum);
    }
}

}  // namespace velloquarin::cuda
