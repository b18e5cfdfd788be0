// The branch of the backend for "SphericalExpansion", "SoapRadialSpectrum"
// and "SoapPowerSpectrum", and for any name no other family serves.
#include "cuda/local/local_family.h"

#include <utility>
#include <vector>

#include "cuda/core/backend.h"
#include "cuda/core/control.h"
#include "cuda/core/family_state.h"
#include "cuda/core/interpreter_lock.h"
#include "cuda/core/params.h"
#include "cuda/core/results.h"
#include "cuda/core/structure_batch_reader.h"
#include "cuda/graph/neighbor_graph.h"

namespace velloquarin::cuda {

namespace {

bool is_local_descriptor(const std::string& name) {
    return name == "SphericalExpansion" || name == "SoapRadialSpectrum" || name == "SoapPowerSpectrum";
}

// Construction-time width of a local descriptor: the formulas of the local
// family without its full option checks. A count beyond int64 is a bad
// setting here, refused before any device is touched.
std::int64_t local_feature_count_at_construction(const LocalDescriptorOptions& orders, LocalDescriptorKind kind) {
    try {
        return orders.feature_count(kind);
    } catch (const CudaOutOfMemory& too_large) {
        throw std::invalid_argument(too_large.what());
    }
}

LocalDescriptorOptions read_local_options(const py::dict& config) {
    LocalDescriptorOptions options;
    options.species = param_species(config);
    options.cutoff = param_double(config, "cutoff", options.cutoff);
    options.density_width = param_double(config, "density_width", options.density_width);
    options.max_radial = param_int(config, "max_radial", options.max_radial);
    options.max_angular = param_int(config, "max_angular", options.max_angular);
    return options;
}

// The state of the settings (kept from an earlier call when they are the
// same), the canonical graph with self pairs and the device pipeline; runs no
// Python code. The state comes first, so that settings whose radial basis is
// singular fail before the graph is built.
HostValues local_descriptors(Backend& backend, const StructureBatch& view, LocalSettings settings) {
    CudaContext& context = *backend.context;
    const LocalState& state =
        state_for_settings<LocalState>(backend.family_state, std::move(settings), same_local_settings,
                                       [&context](LocalState& fresh) { build_local_state(context, fresh); });
    build_neighbor_graph(*backend.graph, context, backend.source_batch, view, state.settings.options.cutoff,
                         /*image_tie_break=*/true, /*float32_vectors=*/false, /*include_self=*/true,
                         /*wrap_positions=*/false, /*inclusive_cutoff=*/true, GraphOrdering::canonical);
    return compute_local_descriptors(context, backend.source_batch, *backend.graph, state);
}

class LocalFamily final : public DescriptorFamily {
public:
    // The last family: it takes every name the others leave.
    bool serves(const std::string&) const override { return true; }

    std::int64_t feature_count(const std::string& name, const py::dict& config) const override {
        const LocalDescriptorOptions orders = read_local_orders(config);
        if (is_local_descriptor(name)) {
            return local_feature_count_at_construction(orders, local_descriptor_kind(name));
        }
        if (const std::optional<std::int64_t> given = configured_feature_count(config)) {
            return *given;
        }
        throw_unsupported_descriptor();
    }

    FamilyOutcome compute(Backend& backend, const FamilyCall& call) const override {
        if (!is_local_descriptor(backend.name)) {
            // Made from "_cuda_feature_count" alone: nothing computes this name.
            throw_unsupported_descriptor();
        }
        // Read and checked on every call: the caller may have changed its dict.
        LocalDescriptorOptions options = read_local_options(call.config);
        const LocalDescriptorKind kind = local_descriptor_kind(backend.name);
        const std::int64_t features = local_descriptor_feature_count(options, kind);
        check_local_result_width(options, kind, features, call.arrays.view.n_atoms);
        LocalSettings settings{std::move(options), kind};
        // Every settings error before the device work.
        check_local_call(settings, call.arrays.view.n_atoms);
        throw_if_cancelled(call.control);
        HostValues values;
        {
            GilRelease release;
            values = local_descriptors(backend, call.arrays.view, std::move(settings));
        }
        FamilyOutcome outcome;
        outcome.result = [&backend, &call, features, values = std::move(values)]() mutable {
            return atom_level_result(call, std::move(values), features, generic_labels(backend.name, features));
        };
        return outcome;
    }
};

}  // namespace

LocalDescriptorOptions read_local_orders(const py::dict& config) {
    LocalDescriptorOptions orders;
    orders.species = param_species(config);
    orders.max_radial = param_int(config, "max_radial", orders.max_radial);
    orders.max_angular = param_int(config, "max_angular", orders.max_angular);
    return orders;
}

const DescriptorFamily& local_family() {
    static const LocalFamily family;
    return family;
}

}  // namespace velloquarin::cuda
