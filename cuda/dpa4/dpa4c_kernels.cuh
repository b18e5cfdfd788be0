// Device code of the "DPA4C" descriptor: one thread computes one atom, every
// intermediate in the atom's own workspace block.
#pragma once

#include <cuda_runtime.h>

#include <cmath>
#include <cstdint>

#include "cuda/dpa4/dpa4c_device.h"

namespace velloquarin::cuda {

constexpr int kDpa4cThreads = 128;
// Harmonics of degrees 0 to 4 kept per neighbor.
constexpr int kDpa4cHarmonics = 25;

// Float32 values of the constants of the harmonics and the quadratic form.
constexpr float kDpa4cPi = 3.14159274f;
constexpr float kDpa4cSqrt2 = 1.41421354f;
constexpr float kDpa4cSqrt3 = 1.73205081f;
constexpr float kDpa4cSqrt6 = 2.44948983f;
constexpr float kDpa4cSqrt15 = 3.87298335f;
constexpr float kDpa4cSqrt5Over8 = 0.790569415f;
constexpr float kDpa4cSqrt3Over8 = 0.612372436f;
constexpr float kDpa4cSqrt35Over8 = 2.09165007f;
constexpr float kDpa4cSqrt35 = 5.91607978f;
constexpr float kDpa4cSqrt5 = 2.23606798f;
// Divisor of the (1, 1, 2) contraction: minus the float32 value of sqrt(5).
constexpr double kDpa4cQuadraticDivisor = -2.2360680103302002;

// Real solid harmonics of degrees 1 to lmax of a unit vector, squares of one
// degree summing to 1; degree 1 in the order x, y, z.
__host__ __device__ inline void dpa4c_harmonics(float x, float y, float z, int lmax, float* Y) {
    Y[0] = 1.0f;
    for (int k = 1; k < kDpa4cHarmonics; ++k) {
        Y[k] = 0.0f;
    }
    const float q = x * x + y * y + z * z;
    Y[1] = x;
    Y[2] = y;
    Y[3] = z;
    Y[4] = kDpa4cSqrt3 * x * y;
    Y[5] = kDpa4cSqrt3 * y * z;
    Y[6] = (3.0f * z * z - q) / 2.0f;
    Y[7] = kDpa4cSqrt3 * x * z;
    Y[8] = (kDpa4cSqrt3 / 2.0f) * (x * x - y * y);
    if (lmax >= 3) {
        Y[9] = kDpa4cSqrt5Over8 * y * (3.0f * x * x - y * y);
        Y[10] = kDpa4cSqrt15 * x * y * z;
        Y[11] = kDpa4cSqrt3Over8 * y * (5.0f * z * z - q);
        Y[12] = (z / 2.0f) * (5.0f * z * z - 3.0f * q);
        Y[13] = kDpa4cSqrt3Over8 * x * (5.0f * z * z - q);
        Y[14] = (kDpa4cSqrt15 / 2.0f) * z * (x * x - y * y);
        Y[15] = kDpa4cSqrt5Over8 * x * (x * x - 3.0f * y * y);
    }
    if (lmax >= 4) {
        const float z2 = z * z;
        Y[16] = (kDpa4cSqrt35 / 2.0f) * x * y * (x * x - y * y);
        Y[17] = kDpa4cSqrt35Over8 * y * z * (3.0f * x * x - y * y);
        Y[18] = (kDpa4cSqrt5 / 2.0f) * x * y * (7.0f * z2 - q);
        Y[19] = kDpa4cSqrt5Over8 * y * z * (7.0f * z2 - 3.0f * q);
        Y[20] = (35.0f * z2 * z2 - 30.0f * z2 * q + 3.0f * q * q) / 8.0f;
        Y[21] = kDpa4cSqrt5Over8 * x * z * (7.0f * z2 - 3.0f * q);
        Y[22] = (kDpa4cSqrt5 / 4.0f) * (x * x - y * y) * (7.0f * z2 - q);
        Y[23] = kDpa4cSqrt35Over8 * x * z * (x * x - 3.0f * y * y);
        Y[24] = (kDpa4cSqrt35 / 8.0f) * (x * x * x * x - 6.0f * x * x * y * y + y * y * y * y);
    }
}

// Smooth envelope in float32: 1 at r = 0, 0 from rcut on.
__host__ __device__ inline float dpa4c_envelope(float r, float rc) {
    const float ratio = (rc - r) / rc;
    const float a = ratio < 0.0f ? 0.0f : (ratio > 1.0f ? 1.0f : ratio);
    const float v = 1.0f - a;
    const float p = (((35.0f * v + 20.0f) * v + 10.0f) * v + 4.0f) * v + 1.0f;
    return a * (a * (a * a)) * p;
}

__host__ __device__ inline float dpa4c_silu(float y) { return y / (1.0f + expf(-y)); }

// The symmetric traceless 3 x 3 matrix of five degree-2 values, row-major.
__host__ __device__ inline void dpa4c_quadratic_matrix(const float* y, float* M) {
    M[0] = -y[2] / kDpa4cSqrt6 + y[4] / kDpa4cSqrt2;
    M[4] = -y[2] / kDpa4cSqrt6 - y[4] / kDpa4cSqrt2;
    M[8] = 2.0f * y[2] / kDpa4cSqrt6;
    M[1] = M[3] = y[0] / kDpa4cSqrt2;
    M[5] = M[7] = y[1] / kDpa4cSqrt2;
    M[2] = M[6] = y[3] / kDpa4cSqrt2;
}

// Radial network of one neighbor distance into channel_radial and mode_radial.
__device__ inline void dpa4c_radial_weights(const Dpa4cKernelModel& m, float r, float* basis, float* hidden,
                                            float* gated, float* channel_radial, float* mode_radial) {
    const int N = m.n_radial;
    const int H = m.radial_hidden;
    for (int k = 0; k < N; ++k) {
        const float f = m.radial_freqs[k];
        const float z = (r * f) / kDpa4cPi;
        const float zp = z * kDpa4cPi;
        const float s = z == 0.0f ? 1.0f : sinf(zp) / zp;
        basis[k] = s * f;
    }
    for (int q = 0; q < 2 * H; ++q) {
        float sum = 0.0f;
        for (int k = 0; k < N; ++k) {
            sum = sum + basis[k] * m.radial_w0[static_cast<std::int64_t>(k) * 2 * H + q];
        }
        hidden[q] = sum;
    }
    for (int q = 0; q < H; ++q) {
        gated[q] = dpa4c_silu(hidden[q]) * hidden[H + q];
    }
    for (int c = 0; c < m.channels; ++c) {
        float sum = 0.0f;
        for (int q = 0; q < H; ++q) {
            sum = sum + gated[q] * m.radial_w1[static_cast<std::int64_t>(q) * m.channels + c];
        }
        channel_radial[c] = sum;
    }
    for (int k = 0; k < m.radial_modes; ++k) {
        float sum = 0.0f;
        for (int q = 0; q < H; ++q) {
            sum = sum + gated[q] * m.radial_mode_w[static_cast<std::int64_t>(q) * m.radial_modes + k];
        }
        mode_radial[k] = sum;
    }
}

// Offsets of the degree blocks: expansion (o(l)) and projected values.
__device__ inline std::int64_t dpa4c_expansion_offset(const Dpa4cKernelModel& m, int l) {
    std::int64_t offset = 0;
    for (int j = 0; j < l; ++j) {
        offset += static_cast<std::int64_t>(2 * j + 1) * m.degree_channels[j];
    }
    return offset;
}

__device__ inline std::int64_t dpa4c_projected_offset(const Dpa4cKernelModel& m, int l) {
    std::int64_t offset = 0;
    for (int j = 1; j < l; ++j) {
        offset += static_cast<std::int64_t>(2 * j + 1) * m.bispectrum_ranks[j - 1];
    }
    return offset;
}

__device__ inline void dpa4c_accumulate_neighbor(const Dpa4cKernelModel& m, const float* harmonics, float env,
                                                 std::int64_t pair_row, const float* channel_radial,
                                                 const float* mode_radial, double* channel_weight, double* acc) {
    const int C = m.channels;
    const int R = m.radial_modes;
    const float e = env * env;
    acc[0] += static_cast<double>(env) * static_cast<double>(env);
    acc[1] += static_cast<double>(e) * static_cast<double>(e);
    for (int c = 0; c < C; ++c) {
        const std::int64_t row = pair_row * C + c;
        double w = static_cast<double>(channel_radial[c]) * static_cast<double>(m.pair_scales[row]) +
                   static_cast<double>(m.pair_shifts[row]);
        for (int k = 0; k < R; ++k) {
            w += static_cast<double>(m.pair_mixing[row * R + k]) * static_cast<double>(mode_radial[k]);
        }
        channel_weight[c] = w;
        acc[2 + c] += w * static_cast<double>(env);
    }
    for (int l = 1; l <= m.lmax; ++l) {
        const int width = m.degree_channels[l];
        const std::int64_t offset = 2 + dpa4c_expansion_offset(m, l);
        for (int mm = 0; mm <= 2 * l; ++mm) {
            const double Y = static_cast<double>(harmonics[l * l + mm]);
            for (int k = 0; k < width; ++k) {
                acc[offset + static_cast<std::int64_t>(mm) * width + k] +=
                    (channel_weight[k] * static_cast<double>(e)) * Y;
            }
        }
    }
}

// aligned = normalized, then for degrees 1 and 2 plus normalized times the alignment block.
__device__ inline void dpa4c_align(const Dpa4cKernelModel& m, const float* normalized, float* aligned) {
    for (std::int64_t s = 0; s < m.expansion_width; ++s) {
        aligned[s] = normalized[s];
    }
    for (int l = 1; l <= 2; ++l) {
        const int width = m.degree_channels[l];
        const float* A = m.alignment + m.alignment_offsets[l - 1];
        const std::int64_t offset = dpa4c_expansion_offset(m, l);
        for (int mm = 0; mm <= 2 * l; ++mm) {
            const float* row = normalized + offset + static_cast<std::int64_t>(mm) * width;
            for (int k = 0; k < width; ++k) {
                double sum = static_cast<double>(row[k]);
                for (int p = 0; p < width; ++p) {
                    const float a = A[static_cast<std::int64_t>(p) * width + k];
                    sum += static_cast<double>(row[p]) * static_cast<double>(a);
                }
                aligned[offset + static_cast<std::int64_t>(mm) * width + k] = static_cast<float>(sum);
            }
        }
    }
}

__device__ inline void dpa4c_project(const Dpa4cKernelModel& m, const float* aligned, float* projected) {
    for (int l = 1; l <= m.lmax; ++l) {
        const int width = m.degree_channels[l];
        const int rank = m.bispectrum_ranks[l - 1];
        const std::int64_t begin = m.projection_offsets[l - 1];
        const bool full_rank = m.projection_offsets[l] == begin;
        const float* Pr = m.projections + begin;
        const float* source = aligned + dpa4c_expansion_offset(m, l);
        float* target = projected + dpa4c_projected_offset(m, l);
        for (int mm = 0; mm <= 2 * l; ++mm) {
            const float* row = source + static_cast<std::int64_t>(mm) * width;
            for (int q = 0; q < rank; ++q) {
                float value = 0.0f;
                if (full_rank) {
                    value = row[q];
                } else {
                    double sum = 0.0;
                    for (int k = 0; k < width; ++k) {
                        const float projection = Pr[static_cast<std::int64_t>(k) * rank + q];
                        sum += static_cast<double>(row[k]) * static_cast<double>(projection);
                    }
                    value = static_cast<float>(sum);
                }
                target[static_cast<std::int64_t>(mm) * rank + q] = value;
            }
        }
    }
}

// Gram invariants of degrees 1 to lmax, in the order of the Gram tables.
__device__ inline float* dpa4c_gram_features(const Dpa4cKernelModel& m, const float* aligned, float* out) {
    std::int64_t g = 0;
    for (int l = 1; l <= m.lmax; ++l) {
        const int width = m.degree_channels[l];
        const float* block = aligned + dpa4c_expansion_offset(m, l);
        const std::int64_t entries = static_cast<std::int64_t>(width) * (width + 1) / 2;
        for (std::int64_t e = 0; e < entries; ++e, ++g) {
            const int a = m.gram_index[g] / width;
            const int b = m.gram_index[g] % width;
            double sum = 0.0;
            for (int mm = 0; mm <= 2 * l; ++mm) {
                sum += static_cast<double>(block[mm * width + a]) * static_cast<double>(block[mm * width + b]);
            }
            *out++ = static_cast<float>(sum * static_cast<double>(m.gram_scale[g]));
        }
    }
    return out;
}

// (a . (M b)) of three-vectors in float64.
__device__ inline double dpa4c_bilinear(const float* a, const float* M, const float* b) {
    double total = 0.0;
    for (int i = 0; i < 3; ++i) {
        double row = 0.0;
        for (int j = 0; j < 3; ++j) {
            row += static_cast<double>(M[3 * i + j]) * static_cast<double>(b[j]);
        }
        total += static_cast<double>(a[i]) * row;
    }
    return total;
}

__device__ inline void dpa4c_contract_triple(const Dpa4cKernelModel& m, const float* projected, std::int64_t k,
                                             float* contraction) {
    const int l1 = m.degree_triples[3 * k];
    const int l2 = m.degree_triples[3 * k + 1];
    const int l3 = m.degree_triples[3 * k + 2];
    const int r1 = m.bispectrum_ranks[l1 - 1];
    const int r2 = m.bispectrum_ranks[l2 - 1];
    const int r3 = m.bispectrum_ranks[l3 - 1];
    const float* p1 = projected + dpa4c_projected_offset(m, l1);
    const float* p2 = projected + dpa4c_projected_offset(m, l2);
    const float* p3 = projected + dpa4c_projected_offset(m, l3);
    const bool quadratic = l1 == 1 && l2 == 1 && l3 == 2;
    const float* Cp = m.coupling + m.coupling_offsets[k];
    for (int q1 = 0; q1 < r1; ++q1) {
        for (int q2 = 0; q2 < r2; ++q2) {
            for (int q3 = 0; q3 < r3; ++q3) {
                double value = 0.0;
                if (quadratic) {
                    float a[3];
                    float b[3];
                    float y[5];
                    float M[9];
                    for (int mm = 0; mm < 3; ++mm) {
                        a[mm] = p1[mm * r1 + q1];
                        b[mm] = p2[mm * r2 + q2];
                    }
                    for (int mm = 0; mm < 5; ++mm) {
                        y[mm] = p3[mm * r3 + q3];
                    }
                    dpa4c_quadratic_matrix(y, M);
                    value = dpa4c_bilinear(a, M, b) / kDpa4cQuadraticDivisor;
                } else {
                    std::int64_t c = 0;
                    for (int m1 = 0; m1 <= 2 * l1; ++m1) {
                        for (int m2 = 0; m2 <= 2 * l2; ++m2) {
                            for (int m3 = 0; m3 <= 2 * l3; ++m3, ++c) {
                                value += ((static_cast<double>(Cp[c]) * static_cast<double>(p1[m1 * r1 + q1])) *
                                          static_cast<double>(p2[m2 * r2 + q2])) *
                                         static_cast<double>(p3[m3 * r3 + q3]);
                            }
                        }
                    }
                }
                contraction[(static_cast<std::int64_t>(q1) * r2 + q2) * r3 + q3] = static_cast<float>(value);
            }
        }
    }
}

__device__ inline float* dpa4c_probe_features(const Dpa4cKernelModel& m, const float* projected, float* contraction,
                                              float* out) {
    for (std::int64_t k = 0; k < m.triple_count; ++k) {
        dpa4c_contract_triple(m, projected, k, contraction);
        for (std::int64_t p = m.probe_offsets[k]; p < m.probe_offsets[k + 1]; ++p) {
            *out++ = contraction[m.probe_index[p]] * m.probe_scale[p];
        }
    }
    return out;
}

// |M(q2) a(q1)|^2 for every degree-2 rank q2 and degree-1 rank q1.
__device__ inline float* dpa4c_pair_features(const Dpa4cKernelModel& m, const float* projected, float* matrices,
                                             float* out) {
    const int r1 = m.bispectrum_ranks[0];
    const int r2 = m.bispectrum_ranks[1];
    const float* p1 = projected + dpa4c_projected_offset(m, 1);
    const float* p2 = projected + dpa4c_projected_offset(m, 2);
    for (int q2 = 0; q2 < r2; ++q2) {
        float y[5];
        for (int mm = 0; mm < 5; ++mm) {
            y[mm] = p2[mm * r2 + q2];
        }
        dpa4c_quadratic_matrix(y, matrices + 9 * q2);
    }
    for (int q2 = 0; q2 < r2; ++q2) {
        const float* M = matrices + 9 * q2;
        for (int q1 = 0; q1 < r1; ++q1) {
            double total = 0.0;
            for (int i = 0; i < 3; ++i) {
                double row = 0.0;
                for (int j = 0; j < 3; ++j) {
                    row += static_cast<double>(M[3 * i + j]) * static_cast<double>(p1[j * r1 + q1]);
                }
                total += row * row;
            }
            *out++ = static_cast<float>(total);
        }
    }
    return out;
}

struct Dpa4cParams {
    const std::int64_t* row_offsets;
    const std::int32_t* neighbors;
    const std::int32_t* images;
    const double* vectors;
    const std::int32_t* types;
    std::int64_t n;
    unsigned char* workspace;
    Dpa4cCudaLayout layout;
    Dpa4cKernelModel m;
    double* output;
};

__global__ void __launch_bounds__(kDpa4cThreads, 1) dpa4c_kernel(const Dpa4cParams params) {
    using L = Dpa4cCudaLayout;
    const std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * kDpa4cThreads + threadIdx.x;
    if (i >= params.n) {
        return;
    }
    unsigned char* block = params.workspace + i * params.layout.values[L::stride];
    const std::int64_t* at = params.layout.values;
    double* acc = reinterpret_cast<double*>(block + at[L::acc]);
    float* basis = reinterpret_cast<float*>(block + at[L::radial_basis]);
    float* hidden = reinterpret_cast<float*>(block + at[L::radial_hidden]);
    float* gated = reinterpret_cast<float*>(block + at[L::radial_gated]);
    float* channel_radial = reinterpret_cast<float*>(block + at[L::channel_radial]);
    float* mode_radial = reinterpret_cast<float*>(block + at[L::mode_radial]);
    float* harmonics = reinterpret_cast<float*>(block + at[L::harmonics]);
    double* channel_weight = reinterpret_cast<double*>(block + at[L::channel_weight]);
    float* normalized = reinterpret_cast<float*>(block + at[L::normalized]);
    float* aligned = reinterpret_cast<float*>(block + at[L::aligned]);
    float* projected = reinterpret_cast<float*>(block + at[L::projected]);
    float* features = reinterpret_cast<float*>(block + at[L::features]);
    float* contraction = reinterpret_cast<float*>(block + at[L::contraction]);
    float* matrices = reinterpret_cast<float*>(block + at[L::pair_matrices]);

    const int C = params.m.channels;
    const std::int64_t S = params.m.expansion_width;
    const std::int32_t t = params.types[i];
    for (std::int64_t s = 0; s < S + 2; ++s) {
        acc[s] = 0.0;
    }
    const float rc = static_cast<float>(params.m.rcut);
    for (std::int64_t e = params.row_offsets[i]; e < params.row_offsets[i + 1]; ++e) {
        const std::int32_t j = params.neighbors[e];
        if (params.images != nullptr && j == i && params.images[3 * e] == 0 && params.images[3 * e + 1] == 0 &&
            params.images[3 * e + 2] == 0) {
            continue;
        }
        const float dx = static_cast<float>(params.vectors[3 * e]);
        const float dy = static_cast<float>(params.vectors[3 * e + 1]);
        const float dz = static_cast<float>(params.vectors[3 * e + 2]);
        const float r = sqrtf(dx * dx + dy * dy + dz * dz + 1e-14f);
        const float env = dpa4c_envelope(r, rc);
        dpa4c_radial_weights(params.m, r, basis, hidden, gated, channel_radial, mode_radial);
        dpa4c_harmonics(dx / r, dy / r, dz / r, params.m.lmax, harmonics);
        const std::int64_t pair_row = static_cast<std::int64_t>(t) * (params.m.ntypes + 1) + params.types[j];
        dpa4c_accumulate_neighbor(params.m, harmonics, env, pair_row, channel_radial, mode_radial, channel_weight, acc);
    }
    const double s0 = sqrt(acc[0] + 0.25);
    const double s1 = sqrt(acc[1] + 0.25);
    for (std::int64_t s = 0; s < S; ++s) {
        normalized[s] = static_cast<float>(acc[2 + s] / (s < C ? s0 : s1));
    }
    dpa4c_align(params.m, normalized, aligned);
    dpa4c_project(params.m, aligned, projected);

    float* out = features;
    for (int c = 0; c < C; ++c) {
        *out++ = aligned[c];
    }
    out = dpa4c_gram_features(params.m, aligned, out);
    out = dpa4c_probe_features(params.m, projected, contraction, out);
    out = dpa4c_pair_features(params.m, projected, matrices, out);
    *out++ = static_cast<float>(s0);
    *out++ = static_cast<float>(s1);
    for (int c = 0; c < C; ++c) {
        *out++ = params.m.type_embedding[static_cast<std::int64_t>(t) * C + c];
    }

    double* row = params.output + i * params.m.output_width;
    for (std::int64_t k = 0; k < params.m.output_width; ++k) {
        const double value = static_cast<double>(features[k]);
        row[k] = params.m.calibrate != 0 ? (value - static_cast<double>(params.m.output_mean[k])) /
                                               static_cast<double>(params.m.output_stddev[k])
                                         : value;
    }
}

}  // namespace velloquarin::cuda
