// "EAD" (embedded-atom density) and "LodeSphericalExpansion" (long-distance
// equivariant spherical expansion in reciprocal space): their settings, feature
// counts and host drivers with plain C++ types, so the .cu unit can include it.
#pragma once

#include <cstdint>
#include <vector>

#include "cuda/core/batch.h"
#include "cuda/core/context.h"
#include "cuda/core/structure_batch.h"
#include "cuda/graph/neighbor_graph.h"

namespace velloquarin::cuda {

// Highest angular order of "EAD".
constexpr int kEadMaxAngular = 8;
// Highest angular order of "LodeSphericalExpansion": the kernel has one
// instance per order, its per-thread harmonics sized by it.
constexpr int kLodeMaxAngular = 20;
// Range of the inverse-power exponent p, each with a closed-form potential.
constexpr int kLodeMinExponent = 1;
constexpr int kLodeMaxExponent = 9;

struct EadSettings {
    int max_angular = 3;  // "L"
    std::vector<double> eta;
    std::vector<double> centers;  // "Rs"
    double cutoff = 6.0;          // "Rc"
};

// Throws std::invalid_argument "invalid CUDA EAD parameters" for unusable
// settings.
void check_ead_settings(const EadSettings& settings);
// F = n_Rs (L + 1) n_eta.
std::int64_t ead_feature_count(const EadSettings& settings);

// The n_atoms x F rows, row-major in batch order: dpa graph, uploads, cleared
// output, one launch, download. Runs without the interpreter lock.
std::vector<double> compute_ead_values(CudaContext& context, const DeviceBatch& batch, NeighborGraph& graph,
                                       const StructureBatch& host, const EadSettings& settings);

struct LodeSettings {
    std::vector<std::int32_t> species;
    double cutoff = 6.0;
    double density_width = 0.3;
    int max_radial = 6;
    int max_angular = 4;
    double k_cutoff = 2.5;
    int exponent = 1;
    double radial_radius = 6.0;
};

// Throws std::invalid_argument "invalid CUDA LODE parameters" for unusable
// settings (the species are checked by the reader).
void check_lode_settings(const LodeSettings& settings);
// F = S^2 (max_radial + 1) (L + 1)^2.
std::int64_t lode_feature_count(const LodeSettings& settings);

struct LodeKVector {
    double k[3];
    double norm;
};

// Inverse of a row-major 3 x 3 matrix by its adjugate; throws
// std::invalid_argument "cell matrix is singular".
void invert_cell_matrix(const double* cell, double* inverse);

// One vector of every +-k pair of the reciprocal lattice of `cell` (rows are
// lattice vectors) with 0 < |k| < k_cutoff.
std::vector<LodeKVector> lode_reciprocal_vectors(const double* cell, double k_cutoff);

// The n_atoms x F rows: reciprocal vectors of every structure, radial tables,
// uploads, cleared output, one launch, download. Runs without the
// interpreter lock.
std::vector<double> compute_lode_values(CudaContext& context, const DeviceBatch& batch, const StructureBatch& host,
                                        const LodeSettings& settings);

}  // namespace velloquarin::cuda
