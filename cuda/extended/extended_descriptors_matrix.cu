// Host driver of the matrix descriptors: sizes, buffers, the Ewald settings
// check and the basis each structure's Ewald sum takes, and the launches:
// wrapped positions, matrix rows, the per-structure sort or eigenvalues,
// output rows.
#include "cuda/extended/extended_descriptors_matrix.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "cuda/core/checked_sizes.h"
#include "cuda/core/lattice_reduction.h"
#include "cuda/core/launch.h"
#include "cuda/extended/extended_descriptors_matrix_kernels.cuh"

namespace velloquarin::cuda {

namespace {

// Lattice images one pair may visit in each of the real and reciprocal sums:
// 2^24 images of 256 x 256 pairs is already hours on a device, and the cap keeps
// absurd cutoffs or needle-like cells from overflowing the image loops.
constexpr double kMaxEwaldImages = 16777216.0;
constexpr const char* kTooLarge = "CUDA matrix descriptor batch is too large";

std::uint64_t checked_product(std::uint64_t a, std::uint64_t b) { return cuda::checked_multiply(a, b, kTooLarge); }

// Threads of a warp, the unit a multiprocessor schedules.
constexpr std::int64_t kWarpThreads = 32;

// matrix_kernel's block: whole warps covering the largest structure's rows,
// at most its bound. A batch of small molecules would otherwise keep most
// warps of a 256-thread block idle through every barrier of a reduction.
unsigned int matrix_structure_threads(std::int64_t largest_structure) {
    const std::int64_t warps = std::max<std::int64_t>(1, (largest_structure + kWarpThreads - 1) / kWarpThreads);
    return static_cast<unsigned int>(std::min<std::int64_t>(warps * kWarpThreads, kMatrixStructureThreads));
}

// Images one pair visits at most in each sum with the structure's images
// laid out in the rows of one cell: ceil(u + t) - floor(u - t) <= ceil(2t) + 1
// real-space translates per axis, 2K + 1 reciprocal indices. Whole numbers,
// so that a permutation of the rows costs exactly the same.
struct EwaldImageCounts {
    double real = 1.0;
    double reciprocal = 1.0;

    // Written so that NaN fails too.
    bool fit() const { return real <= kMaxEwaldImages && reciprocal <= kMaxEwaldImages; }
    double work() const { return real + reciprocal; }
};

EwaldImageCounts ewald_image_counts(const MatrixCell& cell, std::int64_t atoms, const MatrixSettings& settings) {
    const EwaldParameters p =
        make_ewald_parameters(cell, atoms, settings.accuracy, settings.w, settings.r_cut, settings.g_cut, settings.a);
    EwaldImageCounts counts;
    for (int k = 0; k < 3; ++k) {
        counts.real *= std::ceil(2.0 * p.fractional_reach[k]) + 1.0;
        counts.reciprocal *= 2.0 * p.reciprocal_range[k] + 1.0;
    }
    return counts;
}

enum class EwaldRows { given, reduced, too_many_images };

// The rows one structure's Ewald sum lays its images out in, into `rows`.
// The image ranges run along the rows, so a skewed basis of a lattice visits
// far more images than its reduced basis for the same translates within the
// cutoffs: 50 to 1,000 times the work for a 4-atom cell given with max |U| 50
// to 121, and 7 of 24 such bases past kMaxEwaldImages. A reduced basis is
// taken when it is sound (reduced_lattice_frame) and visits fewer, so a cell
// already reduced, in any order of its rows, keeps them and its values bit
// for bit.
EwaldRows choose_ewald_rows(const double* given, std::int64_t atoms, const MatrixSettings& settings, double* rows) {
    std::copy(given, given + 9, rows);
    const EwaldImageCounts given_counts = ewald_image_counts(make_matrix_cell(given), atoms, settings);
    LatticeFrame lattice;
    if (reduced_lattice_frame(given, lattice) && !is_identity_change(lattice.change)) {
        const MatrixCell reduced = make_matrix_cell(lattice.rows);
        if (reduced.valid) {
            const EwaldImageCounts counts = ewald_image_counts(reduced, atoms, settings);
            if (counts.fit() && (!given_counts.fit() || counts.work() < given_counts.work())) {
                std::copy(lattice.rows, lattice.rows + 9, rows);
                return EwaldRows::reduced;
            }
        }
    }
    return given_counts.fit() ? EwaldRows::given : EwaldRows::too_many_images;
}

}  // namespace

std::int32_t matrix_mode(const char* name) {
    if (std::strcmp(name, "SineMatrix") == 0) {
        return kSineMatrixMode;
    }
    if (std::strcmp(name, "CoulombMatrix") == 0) {
        return kCoulombMatrixMode;
    }
    return kEwaldSumMatrixMode;
}

std::int32_t matrix_permutation(const char* permutation) {
    if (std::strcmp(permutation, "none") == 0) {
        return kPermutationNone;
    }
    if (std::strcmp(permutation, "sorted_l2") == 0) {
        return kPermutationSortedL2;
    }
    if (std::strcmp(permutation, "eigenspectrum") == 0) {
        return kPermutationEigenspectrum;
    }
    throw std::invalid_argument("invalid CUDA matrix permutation");
}

std::int64_t matrix_feature_count(const MatrixSettings& settings) {
    const std::int64_t n = settings.n;
    return settings.permutation == kPermutationEigenspectrum ? n : n * n;
}

std::int64_t matrix_workspace_stride(const MatrixSettings& settings) {
    const std::int64_t n = settings.n;
    const std::int64_t wrapped = settings.mode == kEwaldSumMatrixMode ? 3 * n : 0;
    const std::int64_t sorting = settings.permutation == kPermutationSortedL2 ? 2 * n : 0;
    return n * n + wrapped + sorting;
}

void reserve_matrix_buffers(CudaContext& context, std::int64_t structures, const MatrixSettings& settings) {
    const auto count = static_cast<std::uint64_t>(structures);
    const std::uint64_t outputs = checked_product(count, static_cast<std::uint64_t>(matrix_feature_count(settings)));
    // The structures' blocks, then for the Ewald sum 9 per structure: the
    // cells of plan_ewald_rows.
    const std::uint64_t per_structure =
        static_cast<std::uint64_t>(matrix_workspace_stride(settings)) + (settings.mode == kEwaldSumMatrixMode ? 9 : 0);
    const std::uint64_t doubles = checked_product(count, per_structure);
    context.ensure_output(outputs);
    context.ensure_workspace(checked_product(doubles, sizeof(double)));
}

std::vector<double> plan_ewald_rows(const StructureBatch& host, const MatrixSettings& settings) {
    const bool valid = settings.accuracy > 0.0 && settings.accuracy < 1.0 && settings.w > 0.0 &&
                       std::isfinite(settings.w) && std::isfinite(settings.r_cut) && std::isfinite(settings.g_cut) &&
                       std::isfinite(settings.a);
    if (!valid) {
        throw std::invalid_argument("invalid CUDA Ewald sum settings");
    }
    std::vector<double> rows;
    bool reduced = false;
    for (std::int64_t s = 0; s < host.n_structures; ++s) {
        const std::int64_t atoms = host.offsets[s + 1] - host.offsets[s];
        const double* given = host.cells + 9 * s;
        rows.insert(rows.end(), given, given + 9);
        if (atoms < 1 || !make_matrix_cell(given).valid) {
            continue;  // the kernel writes zeros without summing images
        }
        const EwaldRows chosen = choose_ewald_rows(given, atoms, settings, rows.data() + 9 * s);
        if (chosen == EwaldRows::too_many_images) {
            throw std::invalid_argument("CUDA Ewald sum needs too many lattice images");
        }
        reduced = reduced || chosen == EwaldRows::reduced;
    }
    if (!reduced) {
        rows.clear();
    }
    return rows;
}

void launch_matrix_kernel(CudaContext& context, const DeviceBatch& batch, std::int64_t structures,
                          std::int64_t largest_structure, const MatrixSettings& settings,
                          const std::vector<double>& ewald_rows) {
    if (structures < 1) {
        return;
    }
    auto* workspace = static_cast<double*>(context.workspace);
    const double* ewald_cells = static_cast<const double*>(batch.cells);
    if (!ewald_rows.empty()) {
        // After the structures' blocks (reserve_matrix_buffers); the copy
        // reads `ewald_rows` when it is issued.
        double* uploaded = workspace + structures * matrix_workspace_stride(settings);
        check_cuda(cudaMemcpyAsync(uploaded, ewald_rows.data(), ewald_rows.size() * sizeof(double),
                                   cudaMemcpyHostToDevice, context.stream),
                   "could not upload CUDA Ewald sum cells");
        ewald_cells = uploaded;
    }
    MatrixParams matrix_params{};
    matrix_params.numbers = static_cast<const std::int32_t*>(batch.numbers);
    matrix_params.positions = static_cast<const double*>(batch.positions);
    matrix_params.cells = static_cast<const double*>(batch.cells);
    matrix_params.ewald_cells = ewald_cells;
    matrix_params.offsets = static_cast<const std::int64_t*>(batch.offsets);
    matrix_params.structure_count = structures;
    matrix_params.atom_count = batch.n_atoms;
    matrix_params.n = settings.n;
    matrix_params.stride = matrix_workspace_stride(settings);
    matrix_params.mode = settings.mode;
    matrix_params.permutation = settings.permutation;
    matrix_params.exponent = settings.exponent;
    matrix_params.accuracy = settings.accuracy;
    matrix_params.w = settings.w;
    matrix_params.r_cut = settings.r_cut;
    matrix_params.g_cut = settings.g_cut;
    matrix_params.a = settings.a;
    matrix_params.workspace = workspace;
    matrix_params.output = context.output;
    const char* message = "CUDA matrix kernel launch failed";
    const dim3 threads(kMatrixThreads);
    if (settings.mode == kEwaldSumMatrixMode && batch.n_atoms > 0) {
        launch_checked(message, matrix_wrap_kernel, dim3(blocks_for(batch.n_atoms, kMatrixThreads)), threads,
                       context.stream, matrix_params);
    }
    // structures x n fits: the output holds at least as many values.
    const dim3 row_blocks(blocks_for(structures * settings.n, kMatrixThreads));
    launch_checked(message, matrix_row_kernel, row_blocks, threads, context.stream, matrix_params);
    if (settings.permutation != kPermutationNone) {
        // One block per structure; past the grid limit a block takes several.
        const dim3 structure_blocks(static_cast<unsigned int>(std::min<std::int64_t>(structures, kMaxGridBlocks)));
        launch_checked(message, matrix_kernel, structure_blocks, dim3(matrix_structure_threads(largest_structure)),
                       context.stream, matrix_params);
    }
    if (settings.permutation != kPermutationEigenspectrum) {
        launch_checked(message, matrix_output_kernel, row_blocks, threads, context.stream, matrix_params);
    }
}

}  // namespace velloquarin::cuda
