// "EAD" (embedded-atom density) and "LodeSphericalExpansion" (long-distance
// equivariant spherical expansion in reciprocal space): their settings, feature
// counts, the states a backend keeps and host drivers with plain C++ types, so
// the .cu unit can include it.
#pragma once

#include <cstdint>
#include <tuple>
#include <vector>

#include "cuda/core/batch.h"
#include "cuda/core/context.h"
#include "cuda/core/device_allocation.h"
#include "cuda/core/structure_batch.h"
#include "cuda/graph/neighbor_graph.h"
#include "cuda/graph/pair_graph_view.h"
#include "cuda/local/gto_radial_basis.h"

namespace velloquarin::cuda {

// Highest angular order of "EAD".
constexpr int kEadMaxAngular = 8;
// Highest angular order of "LodeSphericalExpansion".
constexpr int kLodeMaxAngular = 20;
// Range of the inverse-power exponent p, each with a closed-form potential.
constexpr int kLodeMinExponent = 1;
constexpr int kLodeMaxExponent = 9;

struct EadSettings {
    int max_angular = 3;  // "L"
    std::vector<double> eta;
    std::vector<double> centers;  // "Rs"
    double cutoff = 6.0;          // "Rc"

    auto fields() const { return std::tie(max_angular, eta, centers, cutoff); }
};

// Throws std::invalid_argument "invalid CUDA EAD parameters" for unusable
// settings.
void check_ead_settings(const EadSettings& settings);
// F = n_Rs (L + 1) n_eta.
std::int64_t ead_feature_count(const EadSettings& settings);

struct EadParams {
    PairGraphView graph;
    double cutoff;
    const double* eta;
    std::int32_t eta_count;
    const double* centers;
    std::int32_t center_count;
    std::int32_t max_angular;
    std::int64_t n_atoms;
    double* out;
};

struct EadDeviceTables {
    DeviceAllocation<double> eta;
    DeviceAllocation<double> centers;
};

// What "EAD" builds once per backend: the settings read, their device
// tables and the kernel's parameters with every field the settings fix (the
// graph, the rows and the output are the call's).
struct EadState {
    EadSettings settings;
    EadDeviceTables tables;
    EadParams kernel{};
};

// The dpa graph up to Rc. Runs without the interpreter lock.
void build_ead_graph(CudaContext& context, const DeviceBatch& batch, NeighborGraph& graph, const StructureBatch& host,
                     const EadSettings& settings);

// Uploads the tables of `state.settings` and fills the parameters they fix.
// Runs without the interpreter lock.
void build_ead_state(CudaContext& context, EadState& state);

// The n_atoms x F rows, row-major in batch order: cleared output, one
// launch, download. Runs without the interpreter lock.
HostValues compute_ead_values(CudaContext& context, const DeviceBatch& batch, const NeighborGraph& graph,
                              const StructureBatch& host, const EadState& state);

struct LodeSettings {
    std::vector<std::int32_t> species;
    double cutoff = 6.0;
    double density_width = 0.3;
    int max_radial = 6;
    int max_angular = 4;
    double k_cutoff = 2.5;
    int exponent = 1;
    double radial_radius = 6.0;

    auto fields() const {
        return std::tie(species, cutoff, density_width, max_radial, max_angular, k_cutoff, exponent, radial_radius);
    }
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

// The reciprocal vectors of every structure of the batch, one range each;
// throws std::invalid_argument "no LODE reciprocal vectors for the current
// cell and k_cutoff" for a structure without any.
struct LodeKTables {
    std::vector<std::int64_t> offsets;
    std::vector<double> vectors;
    std::vector<double> norms;
};
LodeKTables lode_k_tables(const StructureBatch& host, double k_cutoff);

// The radial tables of every channel: widths and prefactors of l = 0, the
// gamma tables and orthonormalization rows of each l (the exponents are not
// needed by the LODE kernel).
struct LodeRadialTables : GtoChannelTables {
    std::vector<double> widths;
    std::vector<double> prefactors;
};

// One piece of a call's reciprocal sum: whole structures [first_structure,
// end_structure) with their atoms [first_atom, end_atom), or one structure and
// a part of its k vectors; [first_k, end_k) in the batch's list. Its tables
// live in the workspace: per k vector, and the phases of its atoms, `stride`
// slots per atom (the most k vectors of one of its structures).
struct LodeChunk {
    std::int64_t first_structure;
    std::int64_t end_structure;
    std::int64_t first_atom;
    std::int64_t end_atom;
    std::int64_t first_k;
    std::int64_t end_k;
    std::int64_t stride;
};

// The workspace tables of a chunk, k vectors counted from its first_k.
struct LodeChunkTables {
    double* amplitudes;   // 2 (4 pi / V) G(|k|) per k
    double* harmonics;    // Y_lm(k / |k|) per (lm, k)
    double* legendre;     // scratch of the harmonics
    double* transforms;   // I_n'l(|k|) per (l, n', k)
    double* radial_sums;  // sum_n' W_l[n'][n] I_n'l(|k|) per (l, n, k)
    double* factors;      // (C, D) per (neighbour species, k)
    double* phases;       // (cos, sin) of k . r_i per (tile of atoms, slot, atom)
};

struct LodeExactParams {
    const std::int32_t* numbers;
    const double* positions;
    const std::int64_t* offsets;
    const std::int32_t* species;
    std::int32_t species_count;
    std::int32_t radial_count;
    std::int32_t max_angular;
    double density_width;
    std::int32_t exponent;
    const std::int64_t* k_offsets;
    const double* k_vectors;
    const double* k_norms;
    const double* widths;
    const double* prefactors;
    const double* gamma_values;
    const double* gamma_denominators;
    const double* orthonormalization;
    const double* cells;
    std::int64_t n_structures;
    std::int64_t n_atoms;
    std::int64_t feature_count;
    double* out;
    LodeChunk chunk;
    LodeChunkTables tables;
};

// The settings' tables, and the reciprocal vectors of the batch, which grow
// only; freed with the holder.
struct LodeDeviceTables {
    DeviceAllocation<std::int32_t> species;
    DeviceAllocation<std::int64_t> k_offsets;
    DeviceAllocation<double> k_vectors;
    DeviceAllocation<double> k_norms;
    DeviceAllocation<double> widths;
    DeviceAllocation<double> prefactors;
    DeviceAllocation<double> gamma_values;
    DeviceAllocation<double> gamma_denominators;
    DeviceAllocation<double> orthonormalization;
};

// What "LodeSphericalExpansion" builds once per backend: the settings read,
// the radial tables made from them, the device tables, and the kernel's
// parameters with every field the settings fix. The reciprocal vectors
// depend on the batch's cells: each call copies its own into the state's
// arrays, its host tables kept until the next call.
struct LodeState {
    LodeSettings settings;
    LodeRadialTables radial;
    LodeKTables k_tables;
    LodeDeviceTables tables;
    LodeExactParams kernel{};
};

// For a new state: the radial tables of `state.settings`, the width check of
// the call's rows, then the uploads (species, this call's reciprocal vectors,
// radial tables) and the parameters they fix. Runs without the interpreter
// lock.
void build_lode_state(CudaContext& context, const StructureBatch& host, LodeState& state, LodeKTables k_tables);

// For a kept state: the width check of the call's rows and this call's
// reciprocal vectors into the state's arrays. Runs without the interpreter
// lock.
void reuse_lode_state(CudaContext& context, const StructureBatch& host, LodeState& state, LodeKTables k_tables);

// The n_atoms x F rows: cleared output, the launches of every chunk,
// download. Runs without the interpreter lock.
HostValues compute_lode_values(CudaContext& context, const DeviceBatch& batch, const StructureBatch& host,
                               const LodeState& state);

}  // namespace velloquarin::cuda
