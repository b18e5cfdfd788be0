// Host driver of the matrix descriptors ("CoulombMatrix", "SineMatrix",
// "EwaldSumMatrix"): sizes, buffer requests, the Ewald settings check and the
// launch. Plain C++ types only, so the Python-facing handler and nvcc share it.
#pragma once

#include <cstdint>
#include <vector>

#include "cuda/core/batch.h"
#include "cuda/core/context.h"
#include "cuda/core/structure_batch.h"

namespace velloquarin::cuda {

// Largest matrix: the per-structure step has at most a block thread per row
// and keeps its vectors in shared arrays of this length.
constexpr std::int32_t kMaxMatrixAtoms = 256;

constexpr std::int32_t kSineMatrixMode = 0;
constexpr std::int32_t kEwaldSumMatrixMode = 1;
constexpr std::int32_t kCoulombMatrixMode = 2;

constexpr std::int32_t kPermutationNone = 0;
constexpr std::int32_t kPermutationSortedL2 = 1;
constexpr std::int32_t kPermutationEigenspectrum = 2;

struct MatrixSettings {
    std::int32_t n = 0;            // rows and columns of every matrix
    std::int32_t mode = 1;         // sine 0, Ewald sum 1, Coulomb 2
    std::int32_t permutation = 1;  // none 0, sorted_l2 1, eigenspectrum 2
    double exponent = 2.4;
    double accuracy = 1e-5;
    double w = 1.0;
    double r_cut = 0.0;
    double g_cut = 0.0;
    double a = 0.0;
};

// "SineMatrix" 0, "CoulombMatrix" 2, any other name 1 (the Ewald sum).
std::int32_t matrix_mode(const char* name);
// "none" 0, "sorted_l2" 1, "eigenspectrum" 2; throws std::invalid_argument
// "invalid CUDA matrix permutation" for anything else.
std::int32_t matrix_permutation(const char* permutation);

// n for "eigenspectrum", n^2 otherwise.
std::int64_t matrix_feature_count(const MatrixSettings& settings);
// Doubles of workspace per structure: n^2, plus 3n wrapped positions for the
// Ewald sum, plus 2n for the row norms and order of "sorted_l2".
std::int64_t matrix_workspace_stride(const MatrixSettings& settings);

// Grows the output to structures x F doubles and the workspace to
// structures x stride doubles, plus 9 per structure for the Ewald sum's
// cells; CudaOutOfMemory when the sizes pass 64 bits.
void reserve_matrix_buffers(CudaContext& context, std::int64_t structures, const MatrixSettings& settings);

// For the Ewald sum: throws std::invalid_argument "invalid CUDA Ewald sum
// settings" unless accuracy lies in (0, 1), w is positive and r_cut, g_cut and
// a are finite. Returns the rows each structure's sums lay their images out
// in, 9 per structure: a reduced basis of its lattice where that visits fewer
// images, its cell as given elsewhere; empty when every structure keeps its
// cell. Throws "CUDA Ewald sum needs too many lattice images" when a
// structure's cutoffs would make one pair visit more than kMaxEwaldImages
// images in either sum in the rows it would take.
std::vector<double> plan_ewald_rows(const StructureBatch& host, const MatrixSettings& settings);

// Launches the matrix kernels on the context's stream, the per-structure step
// in blocks sized by the batch's largest structure; nothing when there are
// no structures. The Ewald sum takes its cells from `ewald_rows` when it is
// not empty (plan_ewald_rows), from the batch otherwise.
void launch_matrix_kernel(CudaContext& context, const DeviceBatch& batch, std::int64_t structures,
                          std::int64_t largest_structure, const MatrixSettings& settings,
                          const std::vector<double>& ewald_rows);

}  // namespace velloquarin::cuda
