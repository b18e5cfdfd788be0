// The per-atom spherical-expansion descriptors "SphericalExpansion",
// "SoapRadialSpectrum" and "SoapPowerSpectrum": options, feature counts and
// the device pipeline that computes one batch.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cuda/core/batch.h"
#include "cuda/core/context.h"
#include "cuda/core/device_allocation.h"
#include "cuda/local/local_descriptor_params.h"

namespace velloquarin::cuda {

struct NeighborGraph;

// Selects the descriptor; 1 is unassigned, and every value but 2 and 3
// computes the expansion coefficients.
using LocalDescriptorKind = std::int32_t;
constexpr LocalDescriptorKind kSphericalExpansionKind = 0;
constexpr LocalDescriptorKind kRadialSpectrumKind = 2;
constexpr LocalDescriptorKind kPowerSpectrumKind = 3;

// Highest angular order with a compiled edge basis kernel.
constexpr std::int32_t kMaxLocalAngularOrder = 31;

// "SoapRadialSpectrum" -> 2, "SoapPowerSpectrum" -> 3, any other name -> 0.
LocalDescriptorKind local_descriptor_kind(const std::string& name);

struct LocalDescriptorOptions {
    std::vector<std::int32_t> species;
    double cutoff = 6.0;
    double density_width = 0.3;
    std::int32_t max_radial = 6;
    std::int32_t max_angular = 4;

    LocalDescriptorOptions() = default;

    // Throws std::invalid_argument "invalid local descriptor descriptor
    // parameters" unless cutoff and density_width are finite and positive and
    // both orders are non-negative.
    void validate() const;

    // Row width of the kind; throws std::invalid_argument for empty species
    // or negative orders, and CudaOutOfMemory when the count exceeds int64.
    std::int64_t feature_count(LocalDescriptorKind kind) const;
};

// validate(), then the species check, then feature_count(kind): the entry
// point of the compute dispatch.
std::int64_t local_descriptor_feature_count(const LocalDescriptorOptions& options, LocalDescriptorKind kind);

// Refuses, with the output-too-large CudaOutOfMemory and before any device
// work, a call whose `features` columns cannot be held; a call that its own
// host checks would refuse first fails with their error instead.
void check_local_result_width(const LocalDescriptorOptions& options, LocalDescriptorKind kind, std::int64_t features,
                              std::int64_t n_atoms);

// What a call of the local pipeline is computed from.
struct LocalSettings {
    LocalDescriptorOptions options;
    LocalDescriptorKind kind = kSphericalExpansionKind;
};

bool same_local_settings(const LocalSettings& a, const LocalSettings& b);

// What the edge basis reads of the radial bases of l = 0 ... Le, concatenated
// channel after channel: (l, n) at l * N + n, (l, n, k) at (l * N + n) * N + k.
struct LocalRadialTables {
    std::vector<double> constants;           // exponents b_n
    std::vector<double> gamma_ratios;        // Gamma(A) / Gamma(B)
    std::vector<double> log_betas;           // log(a + b_n), n only: b_n is the same in every channel
    std::vector<double> orthonormalization;  // W
    std::vector<double> powers;              // density powers (a + b_n)^-A
    std::vector<double> series_reciprocals;  // per l, kHypergeometricMaxTerms
    std::vector<double> asymptotic_factors;  // per (l, n), kAsymptoticTerms
};

struct LocalDeviceTables {
    DeviceAllocation<std::int32_t> species;
    DeviceAllocation<double> constants;
    DeviceAllocation<double> gamma_ratios;
    DeviceAllocation<double> log_betas;
    DeviceAllocation<double> orthonormalization;
    DeviceAllocation<double> powers;
    DeviceAllocation<double> series_reciprocals;
    DeviceAllocation<double> asymptotic_factors;
};

// What a local-descriptor backend builds at its first compute and keeps
// while its settings stay the same: the settings, the radial tables on the
// host (the sources of their copies) and on the device, and the kernels'
// parameters with every field the settings fix (the graph, the batch, the
// workspace pieces and the counts are the call's).
struct LocalState {
    LocalSettings settings;
    LocalRadialTables host_tables;
    LocalDeviceTables tables;
    ComputeEdgeBasisParams edge_basis{};
    ComputeCoefficientsParams coefficients{};
    AssembleFeaturesParams assemble{};
};

// The argument and size checks of a call of `n_atoms` atoms, in the order
// the call makes them; none needs the radial bases, so a kept state does not
// spare them. The density width's range (check_density_width) is checked
// once the bases are built, with the state.
void check_local_call(const LocalSettings& settings, std::int64_t n_atoms);

// Builds the radial bases of the state's settings (their errors propagate),
// uploads the tables on the context's stream and fills the parameters.
void build_local_state(CudaContext& context, LocalState& state);

// Computes n_atoms x F values (row-major, one row per atom in batch order) on
// the context's stream from a canonical graph with self pairs built for the
// same batch and the state's cutoff, after check_local_call. Touches no
// Python object.
HostValues compute_local_descriptors(CudaContext& context, const DeviceBatch& batch, const NeighborGraph& graph,
                                     const LocalState& state);

// The same for one call with a state of its own.
HostValues compute_local_descriptors(CudaContext& context, const DeviceBatch& batch, const NeighborGraph& graph,
                                     const std::vector<std::int32_t>& species, double cutoff, double density_width,
                                     int max_radial, int max_angular, int kind);

}  // namespace velloquarin::cuda
