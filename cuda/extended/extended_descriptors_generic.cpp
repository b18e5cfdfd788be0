// The generic moment descriptors: settings from the configuration keys alone
// and the atom-level result dict.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cuda/core/interpreter_lock.h"
#include "cuda/core/params.h"
#include "cuda/core/results.h"
#include "cuda/extended/extended_descriptors_common.h"
#include "cuda/extended/extended_descriptors_generic.h"
#include "cuda/extended/extended_descriptors_generic_entry.h"

namespace velloquarin::cuda {

namespace {

// Returns settings whose feature_count already holds the width the caller expects, so later code
// reads it instead of recomputing it.
GenericMomentSettings read_generic_settings(const std::string& name, const py::dict& params) {
    GenericMomentSettings settings;
    settings.species = param_species(params);
    if (settings.species.empty()) {
        throw std::invalid_argument(name + " species must not be empty");
    }
    settings.radial_basis_size = param_int(params, "radial_basis_size", 4);
    settings.radial_funcs_count = param_int(params, "radial_funcs_count", 1);
    settings.max_rank = param_int(params, "max_rank", 2);
    settings.min_dist = param_double(params, "min_dist", 0.0);
    // max_dist falls back to r_cut, which is itself 5.0 when absent; r_cut 4 with no max_dist
    // gives max_dist 4.
    const double r_cut = param_double(params, "r_cut", 5.0);
    settings.max_dist = param_double(params, "max_dist", r_cut);
    // Checked before the channel count, which multiplies these sizes.
    if (settings.radial_basis_size < 1 || settings.radial_funcs_count < 1) {
        throw std::invalid_argument("MTP radial basis sizes must be positive");
    }
    const std::int64_t channel_count = generic_channel_count(settings);
    // For a negative rank or more than 256 channels, the layout count is 0, and
    // check_generic_settings then refuses them. With 1 species, F_r 1 and B 4, C = 4, and rank 2
    // gives 8 traces and 30 contractions.
    settings.feature_count = expected_feature_count(params, generic_layout_count(channel_count, settings.max_rank));
    check_generic_settings(settings, channel_count);
    return settings;
}

}  // namespace

py::object compute_generic_moments(CudaContext& context, DeviceBatch& batch, NeighborGraph& graph,
                                   const StructureBatch& host, const std::string& name, const py::dict& params,
                                   ExtendedStateSlot& slot) {
    // Read and checked on every call: the caller may have changed its dict.
    GenericMomentSettings settings = read_generic_settings(name, params);
    // Read out before `settings` is moved into the state lookup below.
    const std::int64_t feature_count = settings.feature_count;
    check_result_width(host.n_atoms, feature_count);
    HostValues values;
    {
        GilRelease release;
        build_generic_moment_graph(context, batch, graph, host, settings);
        const GenericMomentState& state = state_for_settings<GenericMomentState>(
            slot, std::move(settings), [&](GenericMomentState& fresh) { build_generic_moment_state(context, fresh); });
        values = compute_generic_moment_values(context, batch, graph, host, state);
    }
    // One row per atom, so structure s owns rows [offsets[s], offsets[s + 1]) of the result.
    const std::vector<std::int64_t> row_offsets(host.offsets, host.offsets + host.n_structures + 1);
    return make_descriptor_result(std::move(values), host.n_atoms, feature_count, name, params,
                                  /*structure_level=*/false, row_offsets);
}

}  // namespace velloquarin::cuda
