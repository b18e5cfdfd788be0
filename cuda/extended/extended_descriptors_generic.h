// Generic moment tensor descriptors of "MTP" without an evaluator payload:
// the settings, the row layout, the state a backend keeps and the device
// driver. No Python,
// so the .cu unit can include it.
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

namespace velloquarin::cuda {

struct GenericMomentSettings {
    std::vector<std::int32_t> species;
    std::int32_t radial_basis_size = 4;   // B, Chebyshev polynomials per radial function
    std::int32_t radial_funcs_count = 1;  // F_r, powers of the scaled distance
    std::int32_t max_rank = 2;            // d
    double min_dist = 0.0;
    double max_dist = 5.0;
    std::int64_t feature_count = 0;  // D, the row width

    auto fields() const {
        return std::tie(species, radial_basis_size, radial_funcs_count, max_rank, min_dist, max_dist, feature_count);
    }
};

// The channel tables: one channel per (species, radial function, basis index),
// species outermost; the channel index is f * B + k.
struct GenericChannels {
    std::vector<std::int32_t> species;
    std::vector<std::int32_t> indices;
};

// C = S * F_r * B, saturated at the int64 maximum.
std::int64_t generic_channel_count(const GenericMomentSettings& settings);
// Built only after check_generic_settings has bounded C.
GenericChannels generic_channels(const GenericMomentSettings& settings);

// C (floor(d / 2) + 1) traces and (d + 1) C (C + 1) / 2 contractions; a
// negative rank counts as 0, and more than 256 channels give 0 (the checks
// refuse both afterwards).
std::int64_t generic_layout_count(std::int64_t channel_count, std::int32_t max_rank);

// Refuses settings the kernel cannot serve, before any device work:
// "invalid CUDA generic descriptor parameters".
void check_generic_settings(const GenericMomentSettings& settings, std::int64_t channel_count);

struct GenericMomentParams {
    PairGraphView graph;
    const std::int32_t* species;
    std::int32_t species_count;
    const std::int32_t* channel_species;
    const std::int32_t* channel_indices;
    std::int32_t channel_count;
    std::int32_t max_rank;
    double r_min;
    double r_max;
    std::int64_t feature_count;
    std::int64_t n_atoms;
    std::int64_t components;
    std::int32_t basis_size;
    double* workspace;
    double* out;
};

struct GenericMomentDeviceTables {
    DeviceAllocation<std::int32_t> species;
    DeviceAllocation<std::int32_t> channel_species;
    DeviceAllocation<std::int32_t> channel_indices;
};

// What the generic moments build once per backend: the settings read, the
// channel tables made from them and their device copies, and the kernel's
// parameters with every field the settings fix (the graph, the rows and the
// buffers are the call's).
struct GenericMomentState {
    GenericMomentSettings settings;
    GenericChannels channels;
    GenericMomentDeviceTables tables;
    GenericMomentParams kernel{};
};

// The dpa graph up to max_dist. Runs without the interpreter lock.
void build_generic_moment_graph(CudaContext& context, const DeviceBatch& batch, NeighborGraph& graph,
                                const StructureBatch& host, const GenericMomentSettings& settings);

// The channel tables of `state.settings`, uploaded, and the parameters they
// fix. Runs without the interpreter lock.
void build_generic_moment_state(CudaContext& context, GenericMomentState& state);

// The n_atoms x D rows in batch order: cleared output, workspace, one launch,
// download. Runs without the interpreter lock.
HostValues compute_generic_moment_values(CudaContext& context, const DeviceBatch& batch, const NeighborGraph& graph,
                                         const StructureBatch& host, const GenericMomentState& state);

}  // namespace velloquarin::cuda
