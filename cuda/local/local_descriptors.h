// The per-atom spherical-expansion descriptors "SphericalExpansion",
// "SoapRadialSpectrum" and "SoapPowerSpectrum": options, feature counts and
// the device pipeline that computes one batch.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cuda/core/batch.h"
#include "cuda/core/context.h"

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

// Computes n_atoms x F values (row-major, one row per atom in batch order) on
// the context's stream from a canonical graph with self pairs built for the
// same batch and cutoff. Touches no Python object.
std::vector<double> compute_local_descriptors(CudaContext& context, const DeviceBatch& batch,
                                              const NeighborGraph& graph, const std::vector<std::int32_t>& species,
                                              double cutoff, double density_width, int max_radial, int max_angular,
                                              int kind);

}  // namespace velloquarin::cuda
