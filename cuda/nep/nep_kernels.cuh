// Device code of the NEP descriptors. Include only from nep.cu.
#pragma once

#include <cuda_runtime.h>

#include <cmath>
#include <cstdint>

#include "cuda/nep/nep_kernel_model.h"

namespace velloquarin::cuda {

// One thread per atom or output value.
constexpr int kNepThreads = 128;
// Angular components of the blocks l = 1 .. 8: (8 + 1)^2 - 1.
constexpr int kNepComponentCount = 80;
// Angular n processed per pass over a row; each pass keeps 3 x 80 sums.
constexpr int kNepAngularBatch = 3;
constexpr int kNepTypeLookupEntries = 119;
constexpr float kNepPi = 3.14159265358979f;

// The rows of a NEP list: fixed stride when `counts` is given, else CSR.
struct NepKernelRows {
    const std::int64_t* row_offsets;
    const std::int32_t* counts;
    std::int64_t stride;
    const std::int32_t* neighbors;
    const double* vectors;
};

// Q_{l,m}(z) as coefficients of z^0 .. z^l, for l = 1 .. 8 and m = 0 .. l;
// block l starts at sum_{j<l} (j + 1)^2 and row m of it at m * (l + 1).
__constant__ float kNepZ[284] = {
    // l = 1
    0,
    1,
    1,
    0,
    // l = 2
    -1,
    0,
    3,
    0,
    1,
    0,
    1,
    0,
    0,
    // l = 3
    0,
    -3,
    0,
    5,
    -1,
    0,
    5,
    0,
    0,
    1,
    0,
    0,
    1,
    0,
    0,
    0,
    // l = 4
    3,
    0,
    -30,
    0,
    35,
    0,
    -3,
    0,
    7,
    0,
    -1,
    0,
    7,
    0,
    0,
    0,
    1,
    0,
    0,
    0,
    1,
    0,
    0,
    0,
    0,
    // l = 5
    0,
    15,
    0,
    -70,
    0,
    63,
    1,
    0,
    -14,
    0,
    21,
    0,
    0,
    -1,
    0,
    3,
    0,
    0,
    -1,
    0,
    9,
    0,
    0,
    0,
    0,
    1,
    0,
    0,
    0,
    0,
    1,
    0,
    0,
    0,
    0,
    0,
    // l = 6
    -5,
    0,
    105,
    0,
    -315,
    0,
    231,
    0,
    5,
    0,
    -30,
    0,
    33,
    0,
    1,
    0,
    -18,
    0,
    33,
    0,
    0,
    0,
    -3,
    0,
    11,
    0,
    0,
    0,
    -1,
    0,
    11,
    0,
    0,
    0,
    0,
    0,
    1,
    0,
    0,
    0,
    0,
    0,
    1,
    0,
    0,
    0,
    0,
    0,
    0,
    // l = 7
    0,
    -35,
    0,
    315,
    0,
    -693,
    0,
    429,
    -5,
    0,
    135,
    0,
    -495,
    0,
    429,
    0,
    0,
    15,
    0,
    -110,
    0,
    143,
    0,
    0,
    3,
    0,
    -66,
    0,
    143,
    0,
    0,
    0,
    0,
    -3,
    0,
    13,
    0,
    0,
    0,
    0,
    -1,
    0,
    13,
    0,
    0,
    0,
    0,
    0,
    0,
    1,
    0,
    0,
    0,
    0,
    0,
    0,
    1,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    // l = 8
    35,
    0,
    -1260,
    0,
    6930,
    0,
    -12012,
    0,
    6435,
    0,
    -35,
    0,
    385,
    0,
    -1001,
    0,
    715,
    0,
    -1,
    0,
    33,
    0,
    -143,
    0,
    143,
    0,
    0,
    0,
    3,
    0,
    -26,
    0,
    39,
    0,
    0,
    0,
    1,
    0,
    -26,
    0,
    65,
    0,
    0,
    0,
    0,
    0,
    -1,
    0,
    5,
    0,
    0,
    0,
    0,
    0,
    -1,
    0,
    15,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    1,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    1,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
};

// (2l + 1) / (4 pi) (l - m)! / (l + m)! / a_{l,m}^2 per angular component.
__constant__ float kNepC3B[kNepComponentCount] = {
    0.238732412f,    0.119366206f,   0.119366206f,   0.0994718373f, 0.596831024f,  0.596831024f,  0.149207756f,
    0.149207756f,    0.139260575f,   0.104445435f,   0.104445435f,  1.04445434f,   1.04445434f,   0.174075723f,
    0.174075723f,    0.0111905821f,  0.223811641f,   0.223811641f,  0.111905821f,  0.111905821f,  1.5666815f,
    1.5666815f,      0.195835188f,   0.195835188f,   0.0136773782f, 0.102580331f,  0.102580331f,  2.87224936f,
    2.87224936f,     0.119677059f,   0.119677059f,   2.15418696f,   2.15418696f,   0.215418696f,  0.215418696f,
    0.00404104358f,  0.169723824f,   0.169723824f,   0.106077388f,  0.106077388f,  0.424309552f,  0.424309552f,
    0.127292871f,    0.127292871f,   2.80044317f,    2.80044317f,   0.233370259f,  0.233370259f,  0.00466274237f,
    0.00407989975f,  0.00407989975f, 0.0244793985f,  0.0244793985f, 0.0122396993f, 0.0122396993f, 0.538546741f,
    0.538546741f,    0.134636685f,   0.134636685f,   3.50055385f,   3.50055385f,   0.250039577f,  0.250039577f,
    8.25694005e-05f, 0.00594499661f, 0.00594499661f, 0.104037441f,  0.104037441f,  0.762941241f,  0.762941241f,
    0.114441186f,    0.114441186f,   5.95094156f,    5.95094156f,   0.141689092f,  0.141689092f,  4.25067282f,
    4.25067282f,     0.265667051f,   0.265667051f,
};

__constant__ float kNepC4B[5] = {-0.00749948062f, -0.134990647f, 0.0674953237f, 0.404971957f, -0.809943914f};
__constant__ float kNepC5B[3] = {0.0265968107f, 0.0531936213f, 0.0265968107f};
__constant__ float kNepC4B2[5] = {0.0274935514f, 0.164961308f, -0.0137467757f, 0.0412403271f, 0.0824806541f};
__constant__ float kNepC4B123[7] = {-0.00841814652f, -0.016836293f,  -0.0336725861f, -0.0420907326f,
                                    -0.0673451722f,  -0.0841814652f, -0.16836293f};
__constant__ float kNepC4B233[10] = {0.00857262034f, 0.00964419823f, 0.0192883965f, 0.025717862f, 0.0267894398f,
                                     0.0321473256f,  0.0385767929f,  0.128589302f,  0.192883968f, 0.321473271f};
__constant__ float kNepC4B134[10] = {0.00364516419f, 0.00486021908f, 0.00607527373f, 0.0182258207f, 0.0243010949f,
                                     0.0364516415f,  0.0425269157f,  0.0729032829f,  0.0850538313f, 0.255161494f};

__device__ inline int nep_type_of(const std::int32_t* type_lookup, std::int32_t atomic_number) {
    return atomic_number >= 0 && atomic_number < kNepTypeLookupEntries ? type_lookup[atomic_number] : -1;
}

// phi_0 .. phi_K of a pair at distance r below the cutoff rc.
__device__ inline void nep_basis(float r, float rc, int basis_size, float* phi) {
    const float fc = 0.5f * cosf(kNepPi * r * (1.0f / rc)) + 0.5f;
    const float t = r / rc - 1.0f;
    const float x = 2.0f * t * t - 1.0f;
    phi[0] = fc;
    float previous = 1.0f;
    float current = x;
    for (int k = 1; k <= basis_size; ++k) {
        if (k >= 2) {
            const float next = 2.0f * x * current - previous;
            previous = current;
            current = next;
        }
        phi[k] = (current + 1.0f) * fc * 0.5f;
    }
}

// P_c(u) of the components of blocks 1 .. top.
__device__ inline void nep_angular_components(float ux, float uy, float uz, int top, float* p) {
    float z_power[9];
    z_power[0] = 1.0f;
    for (int k = 1; k <= 8; ++k) {
        z_power[k] = z_power[k - 1] * uz;
    }
    int block_start = 0;
    for (int l = 1; l <= top; ++l) {
        float re = 1.0f;  // Re and Im of (ux + i uy)^m
        float im = 0.0f;
        for (int m = 0; m <= l; ++m) {
            const float* coefficients = kNepZ + block_start + m * (l + 1);
            float q = 0.0f;
            for (int k = 0; k <= l; ++k) {
                q += coefficients[k] * z_power[k];
            }
            if (m == 0) {
                p[l * l - 1] = q;
            } else {
                const float next_re = re * ux - im * uy;
                const float next_im = re * uy + im * ux;
                re = next_re;
                im = next_im;
                p[l * l + 2 * m - 2] = q * re;
                p[l * l + 2 * m - 1] = q * im;
            }
        }
        block_start += (l + 1) * (l + 1);
    }
}

__device__ inline float nep_three_body(const float* s, int l) {
    const int first = l * l - 1;
    float q = kNepC3B[first] * s[first] * s[first];
    float sum = 0.0f;
    for (int c = l * l; c <= l * l + 2 * l - 1; ++c) {
        sum += kNepC3B[c] * s[c] * s[c];
    }
    return q + 2.0f * sum;
}

// The many-body term of flag f from the angular sums s.
__device__ inline float nep_flag_term(const float* s, int flag) {
    if (flag == 0) {
        const float* a = kNepC4B;
        return a[0] * s[3] * s[3] * s[3] + a[1] * s[3] * (s[4] * s[4] + s[5] * s[5]) +
               a[2] * s[3] * (s[6] * s[6] + s[7] * s[7]) + a[3] * s[6] * (s[5] * s[5] - s[4] * s[4]) +
               a[4] * s[4] * s[5] * s[7];
    }
    if (flag == 1) {
        const float* b = kNepC5B;
        const float s0_sq = s[0] * s[0];
        const float s12_sq = s[1] * s[1] + s[2] * s[2];
        return b[0] * s0_sq * s0_sq + b[1] * s0_sq * s12_sq + b[2] * s12_sq * s12_sq;
    }
    if (flag == 2) {
        const float* d = kNepC4B2;
        return d[0] * s[0] * s[0] * s[3] + d[1] * s[0] * (s[1] * s[4] + s[2] * s[5]) +
               d[2] * s[3] * (s[1] * s[1] + s[2] * s[2]) + d[3] * s[6] * (s[1] * s[1] - s[2] * s[2]) +
               d[4] * s[1] * s[2] * s[7];
    }
    if (flag == 3) {
        const float* e = kNepC4B123;
        return e[0] * (s[2] * s[6] * s[10] - s[1] * s[7] * s[10] - s[1] * s[6] * s[9] - s[2] * s[7] * s[9]) +
               e[1] * s[3] * (s[0] * s[8] + s[1] * s[9] + s[2] * s[10]) - e[2] * s[8] * (s[1] * s[4] + s[2] * s[5]) +
               e[3] * (s[1] * s[6] * s[13] + s[1] * s[7] * s[14] - s[2] * s[7] * s[13] + s[2] * s[6] * s[14]) +
               e[4] * s[0] * (s[4] * s[9] + s[5] * s[10]) + e[5] * s[0] * (s[6] * s[11] + s[7] * s[12]) +
               e[6] * (s[1] * s[4] * s[11] + s[1] * s[5] * s[12] - s[2] * s[5] * s[11] + s[2] * s[4] * s[12]);
    }
    if (flag == 4) {
        const float* g = kNepC4B233;
        return g[0] * s[3] * s[8] * s[8] + g[1] * s[3] * (s[9] * s[9] + s[10] * s[10]) +
               g[2] * s[6] * (s[9] * s[9] - s[10] * s[10]) + g[3] * s[8] * (s[4] * s[9] + s[5] * s[10]) -
               g[4] * s[3] * (s[13] * s[13] + s[14] * s[14]) +
               g[5] * (s[7] * s[10] * s[13] - s[6] * s[10] * s[14] - s[6] * s[9] * s[13] - s[7] * s[9] * s[14]) +
               g[6] * s[7] * s[9] * s[10] - g[7] * s[8] * (s[6] * s[11] + s[7] * s[12]) +
               g[8] * (s[4] * s[9] * s[11] + s[5] * s[9] * s[12] - s[5] * s[10] * s[11] + s[4] * s[10] * s[12]) +
               g[9] * (s[4] * s[11] * s[13] + s[5] * s[11] * s[14] - s[5] * s[12] * s[13] + s[4] * s[12] * s[14]);
    }
    const float* h = kNepC4B134;
    return -h[0] * s[15] * (s[1] * s[9] + s[2] * s[10]) + h[1] * s[0] * s[8] * s[15] +
           h[2] * (s[2] * s[13] * s[19] - s[1] * s[13] * s[18] - s[1] * s[14] * s[19] - s[2] * s[14] * s[18]) +
           h[3] * (s[1] * s[9] * s[18] + s[1] * s[10] * s[19] - s[2] * s[10] * s[18] + s[2] * s[9] * s[19]) +
           h[4] * s[8] * (s[1] * s[16] + s[2] * s[17]) +
           h[5] * (s[0] * s[9] * s[16] + s[0] * s[10] * s[17] - s[1] * s[11] * s[16] - s[1] * s[12] * s[17] +
                   s[2] * s[11] * s[17] - s[2] * s[12] * s[16]) +
           h[6] * (s[1] * s[13] * s[22] + s[1] * s[14] * s[23] + s[2] * s[13] * s[23] - s[2] * s[14] * s[22]) +
           h[7] * s[0] * (s[11] * s[18] + s[12] * s[19]) + h[8] * s[0] * (s[13] * s[20] + s[14] * s[21]) +
           h[9] * (s[1] * s[11] * s[20] + s[1] * s[12] * s[21] + s[2] * s[11] * s[21] - s[2] * s[12] * s[20]);
}

__device__ inline void nep_pair_geometry(const double* vectors, std::int64_t e, float* d, float& r) {
    d[0] = static_cast<float>(vectors[3 * e]);
    d[1] = static_cast<float>(vectors[3 * e + 1]);
    d[2] = static_cast<float>(vectors[3 * e + 2]);
    r = sqrtf(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
}

__device__ inline void store_nep_value(double* row, const NepKernelModel& model, int column, float q) {
    row[column] = static_cast<double>(q) * static_cast<double>(model.q_scalers[column]);
}

// Radial columns: basis values are summed over each run of neighbors of one
// type and contracted with that pair's coefficients once per run.
__device__ inline void nep_radial_columns(const NepKernelModel& model, const NepKernelRows& rows,
                                          const std::int32_t* numbers, int centre_type, std::int64_t begin,
                                          std::int64_t end, double* row) {
    float q[13];
    float phi_sum[17];
    float phi[17];
    const int radial_count = model.radial_n_max + 1;
    const int basis_count = model.radial_basis_size + 1;
    for (int n = 0; n < radial_count; ++n) {
        q[n] = 0.0f;
    }
    for (int k = 0; k < basis_count; ++k) {
        phi_sum[k] = 0.0f;
    }
    int run_type = -1;
    for (std::int64_t e = begin; e <= end; ++e) {
        const int neighbor_type = e < end ? nep_type_of(model.type_lookup, numbers[rows.neighbors[e]]) : -2;
        if (e < end && neighbor_type < 0) {
            continue;  // neither contributes nor ends a run
        }
        if (neighbor_type != run_type && run_type >= 0) {
            const float* c =
                model.radial_coefficients +
                static_cast<std::int64_t>(centre_type * model.type_count + run_type) * radial_count * basis_count;
            for (int n = 0; n < radial_count; ++n) {
                float contracted = 0.0f;
                for (int k = 0; k < basis_count; ++k) {
                    contracted += c[n * basis_count + k] * phi_sum[k];
                }
                q[n] += contracted;
            }
            for (int k = 0; k < basis_count; ++k) {
                phi_sum[k] = 0.0f;
            }
        }
        if (e == end) {
            break;
        }
        run_type = neighbor_type;
        float d[3];
        float r = 0.0f;
        nep_pair_geometry(rows.vectors, e, d, r);
        const float rc = model.pair_radial_cutoffs[centre_type * model.type_count + neighbor_type];
        if (!(r > 0.0f && r < rc)) {
            continue;
        }
        nep_basis(r, rc, model.radial_basis_size, phi);
        for (int k = 0; k < basis_count; ++k) {
            phi_sum[k] += phi[k];
        }
    }
    for (int n = 0; n < radial_count; ++n) {
        store_nep_value(row, model, n, q[n]);
    }
}

// Angular columns, kNepAngularBatch values of n per pass over the row.
__device__ inline void nep_angular_columns(const NepKernelModel& model, const NepKernelRows& rows,
                                           const std::int32_t* numbers, int centre_type, std::int64_t begin,
                                           std::int64_t end, double* row) {
    float s[kNepAngularBatch][kNepComponentCount];
    float p[kNepComponentCount];
    float phi[17];
    const int angular_count = model.angular_n_max + 1;
    const int basis_count = model.angular_basis_size + 1;
    const int top = model.l_max < 8 ? model.l_max : 8;
    const int components = (top + 1) * (top + 1) - 1;
    const int first_column = model.radial_n_max + 1;
    for (int n0 = 0; n0 < angular_count; n0 += kNepAngularBatch) {
        const int batch = angular_count - n0 < kNepAngularBatch ? angular_count - n0 : kNepAngularBatch;
        for (int i = 0; i < kNepAngularBatch; ++i) {
            for (int c = 0; c < kNepComponentCount; ++c) {
                s[i][c] = 0.0f;
            }
        }
        for (std::int64_t e = begin; e < end; ++e) {
            const int neighbor_type = nep_type_of(model.type_lookup, numbers[rows.neighbors[e]]);
            if (neighbor_type < 0) {
                continue;
            }
            const int pair = centre_type * model.type_count + neighbor_type;
            float d[3];
            float r = 0.0f;
            nep_pair_geometry(rows.vectors, e, d, r);
            const float rc = model.pair_angular_cutoffs[pair];
            if (!(r > 0.0f && r < rc)) {
                continue;
            }
            nep_basis(r, rc, model.angular_basis_size, phi);
            const float inverse_r = 1.0f / r;
            nep_angular_components(d[0] * inverse_r, d[1] * inverse_r, d[2] * inverse_r, top, p);
            const float* c = model.angular_coefficients + static_cast<std::int64_t>(pair) * angular_count * basis_count;
            for (int i = 0; i < batch; ++i) {
                float g = 0.0f;
                for (int k = 0; k < basis_count; ++k) {
                    g += c[(n0 + i) * basis_count + k] * phi[k];
                }
                for (int comp = 0; comp < components; ++comp) {
                    s[i][comp] += p[comp] * g;
                }
            }
        }
        for (int i = 0; i < batch; ++i) {
            const int n = n0 + i;
            int block = 0;
            for (int l = 1; l <= top; ++l, ++block) {
                store_nep_value(row, model, first_column + block * angular_count + n, nep_three_body(s[i], l));
            }
            for (int flag = 0; flag < 6; ++flag) {
                if (!model.flags[flag]) {
                    continue;
                }
                store_nep_value(row, model, first_column + block * angular_count + n, nep_flag_term(s[i], flag));
                ++block;
            }
        }
    }
}

__global__ void __launch_bounds__(kNepThreads)
    compute_nep_kernel(const std::int32_t* numbers, NepKernelRows rows, NepKernelModel model, std::int64_t atom_count,
                       double* output) {
    const std::int64_t i = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (i >= atom_count) {
        return;
    }
    const int dimension = model.descriptor_dimension;
    double* row = output + i * dimension;
    for (int column = 0; column < dimension; ++column) {
        row[column] = 0.0;
    }
    const int centre_type = nep_type_of(model.type_lookup, numbers[i]);
    if (centre_type < 0) {
        return;
    }
    const std::int64_t begin = rows.counts != nullptr ? i * rows.stride : rows.row_offsets[i];
    const std::int64_t end = rows.counts != nullptr ? begin + rows.counts[i] : rows.row_offsets[i + 1];
    nep_radial_columns(model, rows, numbers, centre_type, begin, end, row);
    bool any_flag = false;
    for (int flag = 0; flag < 6; ++flag) {
        any_flag = any_flag || model.flags[flag];
    }
    if ((model.l_max < 1 && !any_flag) || model.angular_n_max < 0) {
        return;
    }
    nep_angular_columns(model, rows, numbers, centre_type, begin, end, row);
}

// Mean over each source atom's replica rows.
__global__ void __launch_bounds__(kNepThreads)
    reduce_expanded_nep_kernel(std::int64_t source_atoms, int dimension, const std::int64_t* mapping,
                               const std::int64_t* strides, const std::int32_t* replica_counts,
                               const double* expanded_rows, double* output) {
    const std::int64_t t = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (t >= source_atoms * dimension) {
        return;
    }
    const std::int64_t atom = t / dimension;
    const std::int64_t column = t % dimension;
    const std::int32_t replicas = replica_counts[atom];
    double sum = 0.0;
    for (std::int32_t r = 0; r < replicas; ++r) {
        sum += expanded_rows[(mapping[atom] + r * strides[atom]) * dimension + column];
    }
    output[t] = sum / static_cast<double>(replicas);
}

}  // namespace velloquarin::cuda
