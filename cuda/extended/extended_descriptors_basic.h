// Host driver of the basic extended descriptors ("AtomicComposition",
// "SortedDistances", "SphericalExpansionByPair"): their settings, the state a
// backend keeps for each, and the checks, graph, uploads and launches with
// plain C++ types. Each step leaves its values in the context's output buffer.
#pragma once

#include <cstdint>
#include <vector>

#include "cuda/core/batch.h"
#include "cuda/core/context.h"
#include "cuda/core/device_allocation.h"
#include "cuda/core/structure_batch.h"
#include "cuda/graph/neighbor_graph.h"
#include "cuda/local/gto_radial_basis.h"
#include "cuda/graph/pair_graph_view.h"

namespace velloquarin::cuda {

// Rows x features of the values a step left in the output buffer.
struct BasicDescriptorShape {
    std::int64_t rows = 0;
    std::int64_t features = 0;
};

// ---- "AtomicComposition" ----

struct AtomicCompositionSettings {
    bool per_system = true;
    std::vector<std::int32_t> species;
};

// The settings read and their species uploaded.
struct AtomicCompositionState {
    AtomicCompositionSettings settings;
    DeviceAllocation<std::int32_t> species;
};

// Checks the species, then the cleared rows x S output.
BasicDescriptorShape prepare_atomic_composition(CudaContext& context, const DeviceBatch& batch,
                                                const AtomicCompositionSettings& settings);
void build_atomic_composition_state(CudaContext& context, AtomicCompositionState& state);
void launch_atomic_composition(CudaContext& context, const DeviceBatch& batch, const AtomicCompositionState& state);

// ---- "SortedDistances" ----

struct SortedDistancesSettings {
    bool separate = true;
    int max_neighbors = 8;
    double cutoff = 6.0;
    std::vector<std::int32_t> species;
};

struct SortedDistancesParams {
    PairGraphView graph;
    const std::int32_t* species;
    std::int32_t species_count;
    std::int32_t max_neighbors;
    bool separate;
    double cutoff;
    std::int64_t n_atoms;
    double* out;
};

// The settings read, their species uploaded and the kernel's parameters
// with every field they fix.
struct SortedDistancesState {
    SortedDistancesSettings settings;
    DeviceAllocation<std::int32_t> species;
    SortedDistancesParams params{};
};

// Checks, the dpa graph and the cleared n_atoms x F output.
BasicDescriptorShape prepare_sorted_distances(CudaContext& context, const DeviceBatch& batch, NeighborGraph& graph,
                                              const StructureBatch& host, const SortedDistancesSettings& settings);
void build_sorted_distances_state(CudaContext& context, SortedDistancesState& state);
void launch_sorted_distances(CudaContext& context, const DeviceBatch& batch, const NeighborGraph& graph,
                             const SortedDistancesState& state);

// ---- "SphericalExpansionByPair" ----

struct PairExpansionSettings {
    int max_angular = 4;
    int max_radial = 6;
    double density_width = 0.3;
    double cutoff = 6.0;
};

struct SphericalPairParams {
    PairGraphView graph;
    std::int64_t n_atoms;
    double cutoff;
    double density_width;
    std::int32_t radial_count;
    std::int32_t max_angular;  // == L, the instance's order
    const double* radial_constants;
    const double* gamma_values;
    const double* gamma_denominators;
    const double* orthonormalization;
    double* records;
    double* out;
};

// The settings read, the four radial tables built from them (the first four
// of the local descriptors, channel after channel; the pair kernel computes
// the density powers itself) and their uploads, the kernel's parameters with
// every field they fix, and the pair records of the last call, grown only.
struct PairExpansionState {
    PairExpansionSettings settings;
    GtoChannelTables host_tables;  // kept while their copies may be pending
    DeviceAllocation<double> radial_constants;
    DeviceAllocation<double> gamma_values;
    DeviceAllocation<double> gamma_denominators;
    DeviceAllocation<double> orthonormalization;
    DeviceAllocation<double> records;
    SphericalPairParams params{};
};

// The orders, the density width and the cutoff, before any device work
// (std::invalid_argument).
void check_spherical_expansion_by_pair(const PairExpansionSettings& settings);
// The canonical graph with self pairs and the pairs x F output.
BasicDescriptorShape prepare_spherical_expansion_by_pair(CudaContext& context, const DeviceBatch& batch,
                                                         NeighborGraph& graph, const StructureBatch& host,
                                                         const PairExpansionSettings& settings);
// Builds the radial tables of `state.settings` (std::invalid_argument when
// the basis is singular, then when the density width's integrals leave
// float64: check_density_width) and uploads them.
void build_pair_expansion_state(CudaContext& context, PairExpansionState& state);
// The records array and the launch.
void launch_spherical_expansion_by_pair(CudaContext& context, const DeviceBatch& batch, const NeighborGraph& graph,
                                        PairExpansionState& state);

// What a pair call copies to the host, after one wait for the stream.
struct PairExpansionDownload {
    HostValues values;
    HostValues records;
    std::vector<std::int64_t> graph_offsets;  // n_atoms + 1, empty without atoms
};

PairExpansionDownload download_spherical_expansion_by_pair(CudaContext& context, const NeighborGraph& graph,
                                                           const StructureBatch& host, const PairExpansionState& state,
                                                           const BasicDescriptorShape& shape);

}  // namespace velloquarin::cuda
