// Device code of the matrix descriptors ("CoulombMatrix", "SineMatrix",
// "EwaldSumMatrix"): one thread per matrix row builds the structures'
// matrices in their workspace blocks, one block per structure sorts the rows
// or finds the eigenvalues, then the output rows are written unchanged,
// norm-sorted or as eigenvalues.
#pragma once

#include <cuda_runtime.h>

#include <cmath>
#include <cstdint>

#include "cuda/core/batch_search.cuh"
#include "cuda/extended/extended_descriptors_matrix.h"

namespace velloquarin::cuda {

// Threads per block of the per-atom and per-row kernels.
constexpr int kMatrixThreads = 64;
// Bound of matrix_kernel's block, one block per structure: a thread per row
// of the largest matrix. A launch takes the whole warps that cover the
// batch's largest structure, so it still has at least as many threads as the
// batch has atoms; the kernel's loops stride by the block.
constexpr int kMatrixStructureThreads = kMaxMatrixAtoms;
// A cell whose determinant is at most this in magnitude has no inverse.
constexpr double kMinCellDeterminant = 1e-12;
// Squared-norm ties of "sorted_l2" within 2^-50 of the largest norm keep atom order.
constexpr double kSortedNormTolerance = 8.881784197001252e-16;
// QL iterations per eigenvalue before it is kept as it stands.
constexpr int kMaxQlIterations = 100;

constexpr double kPi = 3.14159265358979323846;

// 3 x 3 cell (lattice vectors as rows) and its cofactor inverse.
struct MatrixCell {
    double c[3][3];
    double inverse[3][3];
    double volume;
    bool valid;
};

// False for infinities and NaN without relying on either build's isfinite.
__host__ __device__ inline bool is_finite_value(double x) { return x - x == 0.0; }

__host__ __device__ inline MatrixCell make_matrix_cell(const double* cell) {
    MatrixCell m{};
    for (int r = 0; r < 3; ++r) {
        for (int k = 0; k < 3; ++k) {
            m.c[r][k] = cell[3 * r + k];
        }
    }
    const double(*c)[3] = m.c;
    const double c00 = c[1][1] * c[2][2] - c[1][2] * c[2][1];
    const double c01 = c[1][2] * c[2][0] - c[1][0] * c[2][2];
    const double c02 = c[1][0] * c[2][1] - c[1][1] * c[2][0];
    const double det = c[0][0] * c00 + c[0][1] * c01 + c[0][2] * c02;
    m.valid = is_finite_value(det) && fabs(det) > kMinCellDeterminant;
    m.volume = fabs(det);
    if (!m.valid) {
        return m;
    }
    m.inverse[0][0] = c00 / det;
    m.inverse[1][0] = c01 / det;
    m.inverse[2][0] = c02 / det;
    m.inverse[0][1] = (c[0][2] * c[2][1] - c[0][1] * c[2][2]) / det;
    m.inverse[1][1] = (c[0][0] * c[2][2] - c[0][2] * c[2][0]) / det;
    m.inverse[2][1] = (c[0][1] * c[2][0] - c[0][0] * c[2][1]) / det;
    m.inverse[0][2] = (c[0][1] * c[1][2] - c[0][2] * c[1][1]) / det;
    m.inverse[1][2] = (c[0][2] * c[1][0] - c[0][0] * c[1][2]) / det;
    m.inverse[2][2] = (c[0][0] * c[1][1] - c[0][1] * c[1][0]) / det;
    return m;
}

// Row vector times a 3 x 3 matrix.
__host__ __device__ inline void row_times(const double v[3], const double m[3][3], double out[3]) {
    for (int k = 0; k < 3; ++k) {
        out[k] = v[0] * m[0][k] + v[1] * m[1][k] + v[2] * m[2][k];
    }
}

__host__ __device__ inline double inverse_column_norm(const MatrixCell& cell, int k) {
    const double(*m)[3] = cell.inverse;
    return sqrt(m[0][k] * m[0][k] + m[1][k] * m[1][k] + m[2][k] * m[2][k]);
}

// |a_k|, the length of lattice vector k.
__host__ __device__ inline double lattice_vector_norm(const MatrixCell& cell, int k) {
    const double* a = cell.c[k];
    return sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
}

// Splitting, cutoffs and image ranges of one structure's Ewald sum; shared by
// the kernel and the host check that refuses sums too large to run.
struct EwaldParameters {
    double alpha;
    double real_cutoff;
    double reciprocal_cutoff;
    double fractional_reach[3];  // real cutoff in fractional units along each axis
    double reciprocal_range[3];  // ceil(gc |a_k| / 2 pi) + 1, still as double
};

__host__ __device__ inline EwaldParameters make_ewald_parameters(const MatrixCell& cell, std::int64_t atom_count,
                                                                 double accuracy, double w, double r_cut, double g_cut,
                                                                 double a) {
    EwaldParameters p{};
    const double volume = cell.volume;
    p.alpha = a > 0.0 ? a : sqrt(kPi) * pow(static_cast<double>(atom_count) * w / (volume * volume), 1.0 / 6.0);
    const double l = sqrt(-log(accuracy));
    p.real_cutoff = r_cut > 0.0 ? r_cut : l / p.alpha;
    p.reciprocal_cutoff = g_cut > 0.0 ? g_cut : 2.0 * p.alpha * l;
    for (int k = 0; k < 3; ++k) {
        p.fractional_reach[k] = p.real_cutoff * inverse_column_norm(cell, k);
        // The k-th index of G = sum k_m b_m is G . a_k / 2 pi, so |G| <= gc
        // bounds it by gc |a_k| / 2 pi. gc / |b_k| is the same bound in an
        // orthogonal cell only and misses vectors of the sphere in a skewed one.
        p.reciprocal_range[k] = ceil(p.reciprocal_cutoff * lattice_vector_norm(cell, k) / (2.0 * kPi)) + 1.0;
    }
    return p;
}

__device__ inline double z_power(std::int32_t z, double exponent) { return pow(static_cast<double>(z), exponent); }

__device__ inline void fill_coulomb_row(const std::int32_t* numbers, const double* positions, std::int64_t na,
                                        std::int64_t n, std::int64_t i, double exponent, double* m) {
    for (std::int64_t j = 0; j < na; ++j) {
        if (i == j) {
            m[i * n + i] = 0.5 * z_power(numbers[i], exponent);
            continue;
        }
        const double dx = positions[3 * i] - positions[3 * j];
        const double dy = positions[3 * i + 1] - positions[3 * j + 1];
        const double dz = positions[3 * i + 2] - positions[3 * j + 2];
        const double r = sqrt(fmax(0.0, dx * dx + dy * dy + dz * dz));
        m[i * n + j] = static_cast<double>(numbers[i]) * numbers[j] / r;
    }
}

__device__ inline void fill_sine_row(const std::int32_t* numbers, const double* positions, std::int64_t na,
                                     std::int64_t n, std::int64_t i, double exponent, const MatrixCell& cell,
                                     double* m) {
    m[i * n + i] = 0.5 * z_power(numbers[i], exponent);
    if (!cell.valid) {
        return;
    }
    for (std::int64_t j = 0; j < na; ++j) {
        if (i == j) {
            continue;
        }
        const double d[3] = {positions[3 * i] - positions[3 * j], positions[3 * i + 1] - positions[3 * j + 1],
                             positions[3 * i + 2] - positions[3 * j + 2]};
        double f[3];
        row_times(d, cell.inverse, f);
        double s[3];
        for (int k = 0; k < 3; ++k) {
            const double sine = sin(kPi * f[k]);
            s[k] = sine * sine;
        }
        double v[3];
        row_times(s, cell.c, v);
        const double length = sqrt(fmax(0.0, v[0] * v[0] + v[1] * v[1] + v[2] * v[2]));
        m[i * n + j] = length <= 1e-14 ? 0.0 : static_cast<double>(numbers[i]) * numbers[j] / length;
    }
}

// Real-space sum of erfc(alpha |d|) / |d| over the images d = q_j - q_i + n.C
// within the cutoff; the zero vector (an atom with itself) is skipped.
__device__ inline double ewald_real_part(const double* qi, const double* qj, const double ui[3], const MatrixCell& cell,
                                         const EwaldParameters& p) {
    std::int64_t low[3];
    std::int64_t high[3];
    for (int k = 0; k < 3; ++k) {
        low[k] = static_cast<std::int64_t>(floor(ui[k] - p.fractional_reach[k]));
        high[k] = static_cast<std::int64_t>(ceil(ui[k] + p.fractional_reach[k]));
    }
    const double rc2 = p.real_cutoff * p.real_cutoff;
    double sum = 0.0;
    for (std::int64_t n1 = low[0]; n1 < high[0]; ++n1) {
        for (std::int64_t n2 = low[1]; n2 < high[1]; ++n2) {
            for (std::int64_t n3 = low[2]; n3 < high[2]; ++n3) {
                double d[3];
                for (int k = 0; k < 3; ++k) {
                    d[k] = qj[k] - qi[k] + n1 * cell.c[0][k] + n2 * cell.c[1][k] + n3 * cell.c[2][k];
                }
                const double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
                if (r2 > 1e-16 && r2 <= rc2) {
                    const double r = sqrt(r2);
                    sum += erfc(p.alpha * r) / r;
                }
            }
        }
    }
    return sum;
}

// Reciprocal-space sum for the separation delta = p_j - p_i, times 4 pi / V.
__device__ inline double ewald_reciprocal_part(const double delta[3], const MatrixCell& cell,
                                               const EwaldParameters& p) {
    double b[3][3];  // b[k] = 2 pi x column k of the inverse cell
    for (int k = 0; k < 3; ++k) {
        for (int r = 0; r < 3; ++r) {
            b[k][r] = 2.0 * kPi * cell.inverse[r][k];
        }
    }
    std::int64_t range[3];
    for (int k = 0; k < 3; ++k) {
        range[k] = static_cast<std::int64_t>(p.reciprocal_range[k]);
    }
    const double gc2 = p.reciprocal_cutoff * p.reciprocal_cutoff;
    const double damping = 1.0 / (4.0 * p.alpha * p.alpha);
    double sum = 0.0;
    for (std::int64_t k1 = -range[0]; k1 <= range[0]; ++k1) {
        for (std::int64_t k2 = -range[1]; k2 <= range[1]; ++k2) {
            for (std::int64_t k3 = -range[2]; k3 <= range[2]; ++k3) {
                double g[3];
                for (int r = 0; r < 3; ++r) {
                    g[r] = k1 * b[0][r] + k2 * b[1][r] + k3 * b[2][r];
                }
                const double g2 = g[0] * g[0] + g[1] * g[1] + g[2] * g[2];
                if (g2 > 1e-24 && g2 <= gc2) {
                    const double x = g[0] * delta[0] + g[1] * delta[1] + g[2] * delta[2];
                    // cos x + sin x; the sine terms of G and -G cancel in the sum.
                    sum += sqrt(2.0) * cos(x - 0.25 * kPi) * exp(-g2 * damping) / g2;
                }
            }
        }
    }
    return sum * 4.0 * kPi / cell.volume;
}

// q = (f - floor(f)) C with f = p C^-1: the atom's position wrapped into the cell.
__device__ inline void wrap_into_cell(const double* position, const MatrixCell& cell, double* wrapped) {
    double f[3];
    row_times(position, cell.inverse, f);
    for (int k = 0; k < 3; ++k) {
        f[k] -= floor(f[k]);
    }
    row_times(f, cell.c, wrapped);
}

// Row i of the Ewald sum; `wrapped` holds the structure's wrapped positions.
__device__ inline void fill_ewald_row(const std::int32_t* numbers, const double* positions, std::int64_t na,
                                      std::int64_t n, std::int64_t i, const MatrixCell& cell, double accuracy, double w,
                                      double r_cut, double g_cut, double a, const double* wrapped, double* m) {
    if (!cell.valid) {
        return;  // the row is already zeroed
    }
    const EwaldParameters p = make_ewald_parameters(cell, na, accuracy, w, r_cut, g_cut, a);
    const double background = kPi / (cell.volume * p.alpha * p.alpha);
    const double self = p.alpha / sqrt(kPi);
    const double* qi = wrapped + 3 * i;
    double ui[3];
    row_times(qi, cell.inverse, ui);
    for (std::int64_t j = 0; j < na; ++j) {
        const double delta[3] = {positions[3 * j] - positions[3 * i], positions[3 * j + 1] - positions[3 * i + 1],
                                 positions[3 * j + 2] - positions[3 * i + 2]};
        const double pair = ewald_real_part(qi, wrapped + 3 * j, ui, cell, p) + ewald_reciprocal_part(delta, cell, p);
        const double zz = static_cast<double>(numbers[i]) * numbers[j];
        m[i * n + j] = i == j ? 0.5 * zz * pair - self * zz - 0.5 * background * zz : zz * pair - background * zz;
    }
}

// Scale of the reduction step of row i (the sum of |row[k]|, k < i), in
// step[0]; a row with nothing to reflect (i == 1 or a zero scale) gets its
// sub-diagonal e[i] = row[i - 1] here.
__device__ inline void reduction_row_scale(const double* m, std::int64_t n, std::int64_t i, double* e, double* step) {
    const double* row = m + i * n;
    const std::int64_t l = i - 1;
    double scale = 0.0;
    if (l > 0) {
        for (std::int64_t k = 0; k <= l; ++k) {
            scale += fabs(row[k]);
        }
    }
    if (scale == 0.0) {
        e[i] = row[l];
    }
    step[0] = scale;
}

// Householder reduction of the symmetric na x na block (lower triangle read,
// destroyed) to tridiagonal form: the diagonal stays in m, the sub-diagonal
// goes to e[1..na-1]. The block's threads share a step's independent work:
// the row scaling, the product with the matrix (entry j summed by one thread
// over k ascending), the new e and the rank-2 update, a row per thread. Each
// sum over a row (scale, h, f) is one thread's, in row order, so every value
// is the one of a single thread going down the rows. v holds the step's
// Householder vector (row i, scaled); scalars 6 values, a step's three in the
// half of its parity, since a step that ends at its first barrier would
// otherwise overwrite its scale before slower threads have read it.
__device__ inline void tridiagonalize_block(double* m, std::int64_t n, std::int64_t na, double* e, double* v,
                                            double* scalars) {
    const std::int64_t t = threadIdx.x;
    const std::int64_t threads = blockDim.x;
    if (t == 0 && na > 1) {
        reduction_row_scale(m, n, na - 1, e, scalars + 3 * ((na - 1) & 1));
    }
    __syncthreads();
    for (std::int64_t i = na - 1; i > 0; --i) {
        const std::int64_t l = i - 1;
        const double* row = m + i * n;
        double* step = scalars + 3 * (i & 1);
        double* next = scalars + 3 * (l & 1);
        const double scale = step[0];
        if (scale == 0.0) {
            // Nothing to reflect: row l is as it was, so its scale is due now.
            if (t == 0 && l > 0) {
                reduction_row_scale(m, n, l, e, next);
            }
            __syncthreads();
            continue;
        }
        for (std::int64_t k = t; k <= l; k += threads) {
            v[k] = row[k] / scale;
        }
        __syncthreads();
        if (t == 0) {
            double h = 0.0;
            for (std::int64_t k = 0; k <= l; ++k) {
                h += v[k] * v[k];
            }
            const double f = v[l];
            const double g = f > 0.0 ? -sqrt(h) : sqrt(h);
            e[i] = scale * g;
            step[1] = h - f * g;
            v[l] = f - g;
        }
        __syncthreads();
        const double h = step[1];
        for (std::int64_t j = t; j <= l; j += threads) {
            double g = 0.0;
            for (std::int64_t k = 0; k <= j; ++k) {
                g += m[j * n + k] * v[k];
            }
            for (std::int64_t k = j + 1; k <= l; ++k) {
                g += m[k * n + j] * v[k];
            }
            e[j] = g / h;
        }
        __syncthreads();
        if (t == 0) {
            double f = 0.0;
            for (std::int64_t j = 0; j <= l; ++j) {
                f += e[j] * v[j];
            }
            step[2] = f / (h + h);
        }
        __syncthreads();
        const double hh = step[2];
        for (std::int64_t j = t; j <= l; j += threads) {
            e[j] = e[j] - hh * v[j];
        }
        // Row j's update reads the new e[k] of every k <= j.
        __syncthreads();
        for (std::int64_t j = t; j <= l; j += threads) {
            const double f = v[j];
            const double g = e[j];
            for (std::int64_t k = 0; k <= j; ++k) {
                m[j * n + k] -= f * e[k] + g * v[k];
            }
            // Row l is the next step's: its updater sums its scale. Only this
            // thread reads e[l] in the update, so setting it here is safe.
            if (j == l && l > 0) {
                reduction_row_scale(m, n, l, e, next);
            }
        }
        __syncthreads();
    }
}

// Implicit QL with shifts on the tridiagonal (d, e); eigenvalues end in d.
__device__ inline void tridiagonal_eigenvalues(double* d, double* e, std::int64_t na) {
    for (std::int64_t i = 1; i < na; ++i) {
        e[i - 1] = e[i];
    }
    e[na - 1] = 0.0;
    for (std::int64_t l = 0; l < na; ++l) {
        for (int iteration = 0;; ++iteration) {
            std::int64_t m = l;
            for (; m < na - 1; ++m) {
                const double dd = fabs(d[m]) + fabs(d[m + 1]);
                if (fabs(e[m]) + dd == dd) {
                    break;
                }
            }
            if (m == l || iteration == kMaxQlIterations) {
                break;
            }
            double g = (d[l + 1] - d[l]) / (2.0 * e[l]);
            double r = hypot(g, 1.0);
            g = d[m] - d[l] + e[l] / (g + (g >= 0.0 ? r : -r));
            double s = 1.0;
            double c = 1.0;
            double p = 0.0;
            bool underflow = false;
            for (std::int64_t i = m - 1; i >= l; --i) {
                const double f = s * e[i];
                const double b = c * e[i];
                r = hypot(f, g);
                e[i + 1] = r;
                if (r == 0.0) {
                    d[i + 1] -= p;
                    e[m] = 0.0;
                    underflow = true;
                    break;
                }
                s = f / r;
                c = g / r;
                g = d[i + 1] - p;
                r = (d[i] - g) * s + 2.0 * c * b;
                p = s * r;
                d[i + 1] = g + p;
                g = c * r - b;
            }
            if (underflow) {
                continue;
            }
            d[l] -= p;
            e[l] = g;
            e[m] = 0.0;
        }
    }
}

// Stable insertion sort of order[0..count) by key descending; keys move along.
__device__ inline void sort_by_key_descending(double* key, std::int32_t* order, std::int64_t count) {
    for (std::int64_t i = 1; i < count; ++i) {
        const double k = key[i];
        const std::int32_t o = order[i];
        std::int64_t j = i;
        for (; j > 0 && key[j - 1] < k; --j) {
            key[j] = key[j - 1];
            order[j] = order[j - 1];
        }
        key[j] = k;
        order[j] = o;
    }
}

__device__ inline void sort_ascending(std::int32_t* order, std::int64_t count) {
    for (std::int64_t i = 1; i < count; ++i) {
        const std::int32_t o = order[i];
        std::int64_t j = i;
        for (; j > 0 && order[j - 1] > o; --j) {
            order[j] = order[j - 1];
        }
        order[j] = o;
    }
}

// Rows by descending squared norm (norms[i] of row i, sorted in place);
// rows whose norms chain within the tolerance keep ascending atom order, so
// ties do not hang on rounding.
__device__ inline void sorted_row_order(double* norms, std::int64_t na, std::int32_t* order) {
    double largest = 1.0;
    for (std::int64_t i = 0; i < na; ++i) {
        order[i] = static_cast<std::int32_t>(i);
        largest = fmax(largest, norms[i]);
    }
    sort_by_key_descending(norms, order, na);
    const double tolerance = kSortedNormTolerance * largest;
    std::int64_t run_start = 0;
    for (std::int64_t i = 1; i <= na; ++i) {
        if (i == na || norms[i - 1] - norms[i] > tolerance) {
            sort_ascending(order + run_start, i - run_start);
            run_start = i;
        }
    }
}

// The row order of sorted_row_order, worked out by the block's threads: a
// row's place in the stable descending sort is the count of larger norms
// plus that of equal norms of earlier rows, then a sorted row's place in its
// run is the run's start plus the count of its rows of a smaller atom index.
// A NaN norm is neither larger, smaller nor equal, so the counts would give
// rows the same place: a structure with one takes the serial sort. key and
// sorted_key hold na doubles, sorted_atom na int32; scalars one value, flag one.
__device__ inline void sorted_row_order_block(double* norms, std::int64_t na, std::int32_t* order, double* key,
                                              double* sorted_key, std::int32_t* sorted_atom, double* scalars,
                                              int* flag) {
    const std::int64_t t = threadIdx.x;
    const std::int64_t threads = blockDim.x;
    for (std::int64_t i = t; i < na; i += threads) {
        key[i] = norms[i];
    }
    if (t == 0) {
        double largest = 1.0;
        int nan = 0;
        for (std::int64_t i = 0; i < na; ++i) {
            largest = fmax(largest, norms[i]);
            nan |= norms[i] != norms[i];
        }
        scalars[0] = kSortedNormTolerance * largest;
        flag[0] = nan;
    }
    __syncthreads();
    if (flag[0] != 0) {
        if (t == 0) {
            sorted_row_order(norms, na, order);
        }
        return;
    }
    const double tolerance = scalars[0];
    for (std::int64_t i = t; i < na; i += threads) {
        const double k = key[i];
        std::int64_t place = 0;
        for (std::int64_t j = 0; j < na; ++j) {
            place += key[j] > k || (j < i && key[j] == k);
        }
        sorted_key[place] = k;
        sorted_atom[place] = static_cast<std::int32_t>(i);
    }
    __syncthreads();
    for (std::int64_t p = t; p < na; p += threads) {
        std::int64_t start = p;
        while (start > 0 && !(sorted_key[start - 1] - sorted_key[start] > tolerance)) {
            --start;
        }
        std::int64_t end = p + 1;
        while (end < na && !(sorted_key[end - 1] - sorted_key[end] > tolerance)) {
            ++end;
        }
        const std::int32_t atom = sorted_atom[p];
        std::int64_t place = start;
        for (std::int64_t q = start; q < end; ++q) {
            place += sorted_atom[q] < atom;
        }
        order[place] = atom;
    }
}

// Eigenvalues of the na x na block by magnitude, zero-padded to n. QL and the
// sort stay on thread 0: each QL rotation needs the one before, and both are
// O(na^2) against the reduction's O(na^3).
__device__ inline void write_eigenspectrum_block(double* m, std::int64_t n, std::int64_t na, double* d, double* e,
                                                 double* v, double* scalars, double* out) {
    tridiagonalize_block(m, n, na, e, v, scalars);
    if (threadIdx.x != 0) {
        return;
    }
    for (std::int64_t i = 0; i < na; ++i) {
        d[i] = m[i * n + i];
    }
    e[0] = 0.0;
    tridiagonal_eigenvalues(d, e, na);
    // Stable insertion sort by descending magnitude, signs kept.
    for (std::int64_t i = 1; i < na; ++i) {
        const double x = d[i];
        std::int64_t j = i;
        for (; j > 0 && fabs(d[j - 1]) < fabs(x); --j) {
            d[j] = d[j - 1];
        }
        d[j] = x;
    }
    for (std::int64_t i = 0; i < n; ++i) {
        out[i] = i < na ? d[i] : 0.0;
    }
}

struct MatrixParams {
    const std::int32_t* numbers;
    const double* positions;
    const double* cells;
    // The Ewald sum's cells, 9 per structure: the batch's, or rows of a
    // reduced basis of the same lattice where that visits fewer images.
    const double* ewald_cells;
    const std::int64_t* offsets;
    std::int64_t structure_count;
    std::int64_t atom_count;
    std::int32_t n;
    std::int64_t stride;
    std::int32_t mode;
    std::int32_t permutation;
    double exponent;
    double accuracy;
    double w;
    double r_cut;
    double g_cut;
    double a;
    double* workspace;
    double* output;
};

// A structure's block of the workspace: its n x n matrix, then the wrapped
// positions (3n, Ewald sum), then the row norms (n) and the row order (n
// int32 in n doubles) of "sorted_l2". The Ewald sum's uploaded cells follow
// the last block.
__device__ inline double* matrix_block(const MatrixParams& params, std::int64_t s) {
    return params.workspace + s * params.stride;
}

__device__ inline double* wrapped_positions(const MatrixParams& params, std::int64_t s) {
    const std::int64_t n = params.n;
    return matrix_block(params, s) + n * n;
}

__device__ inline double* row_norms(const MatrixParams& params, std::int64_t s) {
    const std::int64_t n = params.n;
    return wrapped_positions(params, s) + (params.mode == kEwaldSumMatrixMode ? 3 * n : 0);
}

__device__ inline std::int32_t* row_order(const MatrixParams& params, std::int64_t s) {
    return reinterpret_cast<std::int32_t*>(row_norms(params, s) + params.n);
}

__device__ inline std::int64_t matrix_feature_count(const MatrixParams& params) {
    const std::int64_t n = params.n;
    return params.permutation == kPermutationEigenspectrum ? n : n * n;
}

// Structure s and row i of a thread of a (structure, row) launch; false past the last row.
__device__ inline bool thread_matrix_row(const MatrixParams& params, std::int64_t& s, std::int64_t& i) {
    const std::int64_t size = params.n;
    const std::int64_t index = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (index >= params.structure_count * size) {
        return false;
    }
    s = index / size;
    i = index % size;
    return true;
}

// The Ewald sum's wrapped positions, one thread per atom of the batch.
__global__ void __launch_bounds__(kMatrixThreads) matrix_wrap_kernel(const MatrixParams params) {
    const std::int64_t atom = static_cast<std::int64_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (atom >= params.atom_count) {
        return;
    }
    const std::int64_t s = find_range(params.offsets, params.structure_count, atom);
    const MatrixCell cell = make_matrix_cell(params.ewald_cells + 9 * s);
    if (cell.valid) {
        wrap_into_cell(params.positions + 3 * atom, cell,
                       wrapped_positions(params, s) + 3 * (atom - params.offsets[s]));
    }
}

// Row i of structure s's matrix, and its squared norm for "sorted_l2"; one
// thread per (structure, row), rows past the structure's atoms do nothing.
__global__ void __launch_bounds__(kMatrixThreads) matrix_row_kernel(const MatrixParams params) {
    const std::int64_t size = params.n;
    std::int64_t s = 0;
    std::int64_t i = 0;
    if (!thread_matrix_row(params, s, i)) {
        return;
    }
    const std::int64_t first = params.offsets[s];
    const std::int64_t na = params.offsets[s + 1] - first;
    if (i >= na) {
        return;
    }
    const std::int32_t* z = params.numbers + first;
    const double* p = params.positions + 3 * first;
    double* m = matrix_block(params, s);
    for (std::int64_t k = 0; k < size; ++k) {
        m[i * size + k] = 0.0;
    }
    if (params.mode == kCoulombMatrixMode) {
        fill_coulomb_row(z, p, na, size, i, params.exponent, m);
    } else {
        if (params.mode == kSineMatrixMode) {
            fill_sine_row(z, p, na, size, i, params.exponent, make_matrix_cell(params.cells + 9 * s), m);
        } else {
            fill_ewald_row(z, p, na, size, i, make_matrix_cell(params.ewald_cells + 9 * s), params.accuracy, params.w,
                           params.r_cut, params.g_cut, params.a, wrapped_positions(params, s), m);
        }
    }
    if (params.permutation == kPermutationSortedL2) {
        double q = 0.0;
        for (std::int64_t j = 0; j < na; ++j) {
            q += m[i * size + j] * m[i * size + j];
        }
        row_norms(params, s)[i] = q;
    }
}

// The step of a whole structure, one block each: the row order of
// "sorted_l2", or the eigenvalues and the output row of "eigenspectrum". The
// per-structure vectors live in the block's shared memory (7 KiB), the
// matrix stays in the workspace. Two resident blocks: while one block's
// thread 0 runs QL or a row sum alone, the other's threads keep the
// multiprocessor busy (ptxas fits them in 124 registers on sm_90, no spills).
__global__ void __launch_bounds__(kMatrixStructureThreads, 2) matrix_kernel(const MatrixParams params) {
    __shared__ double vectors[3][kMaxMatrixAtoms];
    __shared__ std::int32_t atoms[kMaxMatrixAtoms];
    __shared__ double scalars[6];
    __shared__ int flag[1];
    const std::int64_t size = params.n;
    for (std::int64_t s = blockIdx.x; s < params.structure_count; s += gridDim.x) {
        const std::int64_t na = params.offsets[s + 1] - params.offsets[s];
        double* out = params.output + s * size;
        if (params.permutation == kPermutationSortedL2) {
            sorted_row_order_block(row_norms(params, s), na, row_order(params, s), vectors[0], vectors[1], atoms,
                                   scalars, flag);
        } else if (na < 1) {
            for (std::int64_t k = threadIdx.x; k < size; k += blockDim.x) {
                out[k] = 0.0;
            }
        } else {
            write_eigenspectrum_block(matrix_block(params, s), size, na, vectors[0], vectors[1], vectors[2], scalars,
                                      out);
        }
        if (s + gridDim.x < params.structure_count) {
            __syncthreads();  // the next structure takes the shared arrays
        }
    }
}

// Output row i of structure s, n values: the matrix unchanged ("none") or
// with rows and columns in the sorted order, zero past the atoms.
__global__ void __launch_bounds__(kMatrixThreads) matrix_output_kernel(const MatrixParams params) {
    const std::int64_t size = params.n;
    std::int64_t s = 0;
    std::int64_t i = 0;
    if (!thread_matrix_row(params, s, i)) {
        return;
    }
    const std::int64_t na = params.offsets[s + 1] - params.offsets[s];
    const double* m = matrix_block(params, s);
    const std::int32_t* order = params.permutation == kPermutationSortedL2 ? row_order(params, s) : nullptr;
    double* out = params.output + s * matrix_feature_count(params) + i * size;
    for (std::int64_t j = 0; j < size; ++j) {
        double value = 0.0;
        if (i < na && j < na) {
            const std::int64_t oi = order == nullptr ? i : order[i];
            const std::int64_t oj = order == nullptr ? j : order[j];
            value = m[oi * size + oj];
        }
        out[j] = value;
    }
}

}  // namespace velloquarin::cuda
