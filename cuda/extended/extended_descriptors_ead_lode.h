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
// For settings that check_ead_settings accepts and whose feature count is
// the expected one: throws std::invalid_argument naming Rc, eta or Rs for a
// finite Rc whose scale, or a width or centre whose Gaussian, is not finite.
void check_ead_scales_finite(const EadSettings& settings);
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

// Inverse of a row-major 3 x 3 matrix by its adjugate; throws
// std::invalid_argument "cell matrix is singular".
void invert_cell_matrix(const double* cell, double* inverse);

// The most k vectors of one structure, and of one part of a call (a call
// whose structures list more is served part after part): their tables take
// 32 bytes each on the host and the device (128 MiB at the bound), the
// part's structure factors 16 per species, and every one costs the
// radial transforms of (L + 1) N series and a harmonics table. A 3 A cell at
// k_cutoff 400 lists 1.4e7 and ran for hours; a box of 400,000 atoms at
// k_cutoff 4 lists about 2.2e6, a 63-atom water box at k_cutoff 12.6 10,539.
constexpr std::int64_t kLodeMaxKVectors = std::int64_t{1} << 22;
// The most terms of one radial series: Kummer's series of a transform runs to
// about 500 + 4 |z| terms, |z| = k^2 sigma^2 / 2, and its GTO widths sigma
// grow with radial_radius ("cutoff" 1e6 asked for 1.7e7 terms per series and
// ran for minutes). 2^18 terms allow k_cutoff sigma up to 361: k_cutoff 10
// with radial_radius 100 at max_radial 6.
constexpr double kLodeMaxSeriesTerms = 262144.0;

// A basis of a structure's lattice in which its k vectors are listed: the
// reciprocal rows b_i, the candidate counts along them and the volume V that
// the amplitudes take. Each cell's lattice is listed in the basis of its
// rows, or, when they are skewed (a small crystal given in a sheared basis),
// in a reduced basis of the same lattice.
struct LodeKFrame {
    double b[3][3];
    double counts[3];
    double volume;
};

// What each structure of a call lists, found before any of its k vectors
// goes to the device: its basis, the offsets of its k vectors in the call's
// list, and its shortest and longest |k|.
struct LodeKSurvey {
    std::vector<LodeKFrame> frames;
    std::vector<std::int64_t> offsets;
    std::vector<double> shortest;
    std::vector<double> longest;
};

// The structures [first_structure, end_structure) of the call whose k
// vectors are on the device together.
struct LodeCallPart {
    std::int64_t first_structure;
    std::int64_t end_structure;
};

// The reciprocal vectors of the structures of a part, one range each
// (offsets from the part's first), and the volume of the basis each was
// listed in.
struct LodeKTables {
    std::vector<std::int64_t> offsets;
    std::vector<double> vectors;
    std::vector<double> norms;
    std::vector<double> volumes;
};

// The radial tables of every channel: widths and prefactors of l = 0, the
// gamma tables and orthonormalization rows of each l (the exponents are not
// needed by the LODE kernel).
struct LodeRadialTables : GtoChannelTables {
    std::vector<double> widths;
    std::vector<double> prefactors;
};

// The k vectors [first_k, first_k + count) of the call whose structure
// factors a factors table holds.
struct LodeFactorRange {
    std::int64_t first_k;
    std::int64_t count;
};

// One piece of a part's reciprocal sum: whole structures [first_structure,
// end_structure) of the part with their atoms [first_atom, end_atom) of the
// batch, or one structure and a run of its k vectors; [first_k, end_k) in the
// part's list. Its tables live in the workspace: per k vector, and the phases
// of its atoms, `stride` slots per atom (the most k vectors of one of its
// structures).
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
    double* factors;      // (C, D) per (neighbour species, k of the factor range)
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
    const double* k_volumes;  // V of each structure's frame
    const double* widths;
    const double* prefactors;
    const double* gamma_values;
    const double* gamma_denominators;
    const double* orthonormalization;
    std::int64_t n_structures;
    std::int64_t n_atoms;
    std::int64_t feature_count;
    double* out;
    LodeChunk chunk;
    LodeFactorRange factor_range;
    LodeChunkTables tables;
};

// The settings' tables, and the reciprocal vectors of the batch, which grow
// only; freed with the holder.
struct LodeDeviceTables {
    DeviceAllocation<std::int32_t> species;
    DeviceAllocation<std::int64_t> k_offsets;
    DeviceAllocation<double> k_vectors;
    DeviceAllocation<double> k_norms;
    DeviceAllocation<double> k_volumes;
    DeviceAllocation<double> widths;
    DeviceAllocation<double> prefactors;
    DeviceAllocation<double> gamma_values;
    DeviceAllocation<double> gamma_denominators;
    DeviceAllocation<double> orthonormalization;
};

// Workspace of one chunk of the reciprocal sum, in doubles (32 MiB), while the
// device has room for it: the phases of a 999-atom water box at k_cutoff 4
// (5,413 k vectors, 86 MB) take three chunks, each wide enough to fill a GPU;
// a larger budget saves launches, not work.
constexpr std::int64_t kLodeChunkDoubles = std::int64_t{1} << 22;

// How a call cuts its workspace: chunks of at most `chunk_doubles` doubles
// of tables, and the structure factors of all the k vectors of a part in one
// table, or of each chunk's (on a device that cannot hold the part's).
struct LodeWorkspacePlan {
    std::int64_t chunk_doubles = kLodeChunkDoubles;
    bool part_factors = true;
};

// What "LodeSphericalExpansion" builds once per backend: the settings read,
// the radial tables made from them, the device tables, the kernel's
// parameters with every field the settings fix, and, after a call whose
// cheapest workspace plan the device refused, the doubles of the workspace it
// then had room for (0 otherwise). The reciprocal vectors depend on the
// batch's cells: each call surveys its structures, cuts them into parts and
// copies each part's vectors into the state's arrays in turn.
struct LodeState {
    LodeSettings settings;
    LodeRadialTables radial;
    LodeKSurvey survey;
    std::vector<LodeCallPart> parts;
    LodeKTables k_tables;  // of the part last copied
    LodeDeviceTables tables;
    LodeExactParams kernel{};
    std::int64_t pressure_doubles = 0;
};

// For a new state: the radial tables of `state.settings` and the bound on
// their series, this call's survey of its structures and the checks of their
// k vectors, potential and rows, then the uploads (species, the first part's
// reciprocal vectors, radial tables) and the parameters they fix. Runs
// without the interpreter lock.
void build_lode_state(CudaContext& context, const StructureBatch& host, LodeState& state);

// For a kept state: this call's survey and its checks, and the first part's
// vectors into the state's arrays. Runs without the interpreter lock.
void reuse_lode_state(CudaContext& context, const StructureBatch& host, LodeState& state);

// The n_atoms x F rows: cleared output, then part after part the structure
// factors and the launches of every chunk, download. The workspace plan is
// the cheapest (in launches) the device has room for. Runs without the
// interpreter lock.
HostValues compute_lode_values(CudaContext& context, const DeviceBatch& batch, const StructureBatch& host,
                               LodeState& state);

}  // namespace velloquarin::cuda
