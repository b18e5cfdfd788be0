// "SO3", "SO4", "SNAP" and "LBispectrum": the settings of one call, the
// bispectrum coupling tables, the SO3 radial basis and the device driver.
// No Python, so the .cu units can include it.
#pragma once

#include <cstdint>
#include <vector>

#include "cuda/core/batch.h"
#include "cuda/core/context.h"
#include "cuda/core/device_allocation.h"
#include "cuda/core/structure_batch.h"
#include "cuda/extended/extended_descriptors_rotational_cache.h"
#include "cuda/graph/neighbor_graph.h"
#include "cuda/graph/pair_graph_view.h"

namespace velloquarin::cuda {

enum RotationalKind : std::int32_t {
    rotational_so3 = 0,
    rotational_so4 = 1,
    rotational_snap = 2,
    rotational_lbispectrum = 3,
};

// Largest doubled order J of the bispectrum kernel, which has one instance
// per order; its per-thread U sums hold (J+1)(J+2)(2J+3)/6 = 506 complex
// values at this order.
constexpr std::int32_t kMaxBispectrumOrder = 10;
// Limits of the SO3 kernel: nmax sizes its per-thread coefficients, and it
// has one instance per lmax, which sizes the rest.
constexpr std::int32_t kMaxSo3Nmax = 8;
constexpr std::int32_t kMaxSo3Lmax = 8;

// The settings error of all four kinds.
constexpr const char* kInvalidRotationalParameters = "invalid CUDA rotational descriptor parameters";

struct RotationalParameters {
    std::int32_t kind = rotational_so3;
    std::int32_t nmax = 1;
    std::int32_t lmax = 3;
    std::int32_t twojmax = 3;
    std::int32_t diagonal = 3;
    double rcut = 3.5;
    double alpha = 2.0;
    double rfac0 = 1.0;
    double rmin0 = 0.0;
    double rcutfac = 1.0;
    bool weight_on = false;
    bool normalize_U = false;
};

// Throws std::invalid_argument with the handler's messages for values the
// kernels cannot take.
void validate_rotational_parameters(const std::string& name, const RotationalParameters& parameters);
// The doubled order J of a bispectrum kind; throws beyond kMaxBispectrumOrder.
std::int32_t bispectrum_order(const std::string& name, const RotationalParameters& parameters);
// nmax (nmax + 1)/2 x (lmax + 1).
std::int64_t so3_feature_count(const RotationalParameters& parameters);

// The distinct atomic numbers of all atoms, ascending.
std::vector<std::int32_t> unique_species(const StructureBatch& host);

// ---- coupling tables (doubled momenta: j = 2J) ----

struct ZInnerTerm {
    std::int64_t first;   // U index of U_j1(mb1, ma1)
    std::int64_t second;  // U index of U_j2(mb2, ma2)
    double coefficient;   // Clebsch-Gordan coefficient of (ma1, ma2)
};

struct ZOuterTerm {
    double coefficient;  // Clebsch-Gordan coefficient of (mb1, mb2)
    std::vector<ZInnerTerm> inner;
};

struct ProjectionTerm {
    std::int64_t u_index;
    std::int64_t z_index;  // within its block
    double scale;          // 1.0, or 0.5 for the middle element of an even j
};

struct BispectrumBlock {
    std::int32_t j1 = 0;
    std::int32_t j2 = 0;
    std::int32_t j = 0;
    std::vector<std::vector<ZOuterTerm>> z_elements;
    std::vector<ProjectionTerm> projections;
};

struct BispectrumTable {
    std::int32_t order = 0;
    std::vector<std::int64_t> u_offsets{0};
    std::vector<BispectrumBlock> blocks;
};

// The ten arrays the kernel walks, in upload and parameter order.
struct FlatBispectrumTable {
    std::vector<std::int64_t> z_offsets{0};
    std::vector<std::int64_t> inner_offsets{0};
    std::vector<double> outer_coefficients;
    std::vector<std::int64_t> first_indices;
    std::vector<std::int64_t> second_indices;
    std::vector<double> cg_coefficients;
    std::vector<std::int64_t> projection_offsets{0};
    std::vector<std::int64_t> projection_u_indices;
    std::vector<std::int64_t> projection_z_indices;
    std::vector<double> projection_scales;
};

// Position of the (j+1) x (j+1) block of doubled momentum j in the U array.
constexpr std::int64_t u_block_offset(std::int64_t j) { return j * (j + 1) * (2 * j + 1) / 6; }

// <j1/2 (2m1-j1)/2, j2/2 (2m2-j2)/2 | j/2 (m1+m2-(j1+j2)/2)> by the Racah formula.
double clebsch_gordan(int j1, int j2, int j, int m1, int m2);
void add_bispectrum_block(BispectrumTable& table, int j1, int j2, int j);
BispectrumTable build_bispectrum_table(std::int32_t order, std::int32_t diagonal, bool lbispectrum);
FlatBispectrumTable flatten_bispectrum_table(const BispectrumTable& table);

// Uploads the ten arrays on `stream` into `arrays`, with the bispectrum
// upload messages; an empty array leaves its holder empty. Arrays already
// uploaded stay in `arrays` when a later one fails.
void upload_bispectrum_table(const FlatBispectrumTable& flat, BispectrumDeviceArrays& arrays, cudaStream_t stream);
BispectrumDeviceTables device_tables_of(const BispectrumDeviceArrays& arrays, std::int64_t feature_count);

// ---- SO3 radial basis ----

// nq = 10 (nmax + lmax) + 10 Gauss-Chebyshev points on [0, rcut].
std::int32_t so3_quadrature_points(std::int32_t nmax, std::int32_t lmax);
// S^(-1/2) of a symmetric positive definite n x n matrix (row-major), by Jacobi rotations.
std::vector<double> so3_overlap_inverse_sqrt(const std::vector<double>& overlap, int n);
// The nmax x nq table of orthonormalised radial functions times the
// quadrature weights; nq is so3_quadrature_points(nmax, lmax). The density's
// Gaussian exp(-alpha r_q^2) is not in it: the kernel applies it.
std::vector<double> so3_radial_basis(std::int32_t nmax, std::int32_t lmax, double rcut);

// ---- device driver ----

struct RotationalParams {
    PairGraphView graph;
    const double* weights;
    const double* radii;
    const std::int64_t* z_offsets;
    const std::int64_t* inner_offsets;
    const double* outer_coefficients;
    const std::int64_t* first_indices;
    const std::int64_t* second_indices;
    const double* cg_coefficients;
    const std::int64_t* projection_offsets;
    const std::int64_t* projection_u_indices;
    const std::int64_t* projection_z_indices;
    const double* projection_scales;
    std::int32_t kind;
    std::int32_t nmax;
    std::int32_t lmax;
    std::int32_t twojmax;
    double rcut;
    double rfac0;
    double rmin0;
    double rcutfac;
    bool normalize_u;
    std::int32_t feature_count;
    std::int64_t n_atoms;
    double* out;
};

struct So3Params {
    PairGraphView graph;
    std::int32_t nmax;
    double rcut;
    double alpha;
    bool weight_on;
    std::int32_t nq;
    const double* radial;
    std::int64_t feature_count;
    std::int64_t n_atoms;
    double* out;
};

// What a backend keeps: the parameters read, the SO3 radial table built
// from them and its upload, the kernels' parameters with every field they fix
// (the bispectrum tables come from the cache on every call), and the
// per-atom weights and radii of the last batch, grown only.
struct RotationalState {
    RotationalParameters settings;
    std::vector<double> host_radial;  // kept while its copy may be pending
    DeviceAllocation<double> radial;
    DeviceAllocation<double> weights;
    DeviceAllocation<double> radii;
    So3Params so3{};
    RotationalParams bispectrum{};
};

// Builds and uploads the SO3 radial table ("SO3" only) and fills the
// parameters. Runs without the interpreter lock.
void build_rotational_state(CudaContext& context, RotationalState& state, std::int64_t feature_count);

// What the handler prepared with the interpreter lock held.
struct RotationalInputs {
    std::vector<double> weights;  // per atom, or empty
    std::vector<double> radii;    // per atom, or empty
    std::int64_t feature_count = 0;
    // Exactly one of these for the bispectrum kinds; neither for "SO3".
    const BispectrumDeviceTables* cached_tables = nullptr;
    const FlatBispectrumTable* call_tables = nullptr;
};

// The n_atoms x F rows, row-major in batch order: dpa graph, uploads, cleared
// output, one launch, download. Runs without the interpreter lock.
HostValues compute_rotational_values(CudaContext& context, const DeviceBatch& batch, NeighborGraph& graph,
                                     const StructureBatch& host, RotationalState& state,
                                     const RotationalInputs& inputs);

}  // namespace velloquarin::cuda
