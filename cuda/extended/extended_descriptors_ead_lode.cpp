// "EAD" and "LodeSphericalExpansion": the settings readers and their shared
// handler in the extended descriptor table.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cuda/core/interpreter_lock.h"
#include "cuda/core/params.h"
#include "cuda/core/results.h"
#include "cuda/extended/extended_descriptors_common.h"
#include "cuda/extended/extended_descriptors_ead_lode.h"
#include "cuda/local/gto_radial_basis.h"

namespace velloquarin::cuda {

namespace {

constexpr const char* kEadName = "EAD";
constexpr const char* kLodeName = "LodeSphericalExpansion";

// L, eta and Rs come from the nested "parameters" dict, while Rc is read from the top level of
// `params`; L and Rc keep the struct defaults (3 and 6.0) when absent.
EadSettings read_ead_settings(const py::dict& params) {
    EadSettings settings;
    const py::dict parameters = param_object(params, "parameters");
    settings.max_angular = param_int(parameters, "L", settings.max_angular);
    settings.eta = param_float_array(parameters, "eta");
    settings.centers = param_float_array(parameters, "Rs");
    settings.cutoff = param_double(params, "Rc", settings.cutoff);
    return settings;
}

// Species are read first, and an empty list throws before any other key is looked at.
LodeSettings read_lode_settings(const py::dict& params) {
    LodeSettings settings;
    settings.species = param_species(params);
    if (settings.species.empty()) {
        throw std::invalid_argument("LODE species must not be empty");
    }
    settings.cutoff = param_double(params, "cutoff", settings.cutoff);
    settings.density_width = param_double(params, "density_width", settings.density_width);
    settings.max_radial = param_int(params, "max_radial", settings.max_radial);
    settings.max_angular = param_int(params, "max_angular", settings.max_angular);
    settings.k_cutoff = param_double(params, "k_cutoff", settings.k_cutoff);
    settings.exponent = param_int(params, "exponent", settings.exponent);
    // radial_radius falls back to the cutoff just read, not to the struct's 6.0, so a dict that
    // sets only cutoff 8 gets radial_radius 8.
    settings.radial_radius = param_double(params, "radial_radius", settings.cutoff);
    return settings;
}

// Copies n_structures + 1 offsets, so structure s owns rows [offsets[s], offsets[s + 1]); for
// example, structures of 3 and 5 atoms give {0, 3, 8}.
std::vector<std::int64_t> structure_offsets(const StructureBatch& host) {
    return std::vector<std::int64_t>(host.offsets, host.offsets + host.n_structures + 1);
}

py::object compute_ead(CudaContext& context, DeviceBatch& batch, NeighborGraph& graph, const StructureBatch& host,
                       const py::dict& params, ExtendedStateSlot& slot) {
    // Read and checked on every call: the caller may have changed its dict.
    EadSettings settings = read_ead_settings(params);
    check_ead_settings(settings);
    const std::int64_t feature_count = ead_feature_count(settings);
    // The count derived from the settings is handed to expected_feature_count, and any other
    // answer means the caller's row layout disagrees with these settings.
    if (expected_feature_count(params, feature_count) != feature_count) {
        throw std::invalid_argument("CUDA EAD feature count mismatch");
    }
    // Runs only after the count matched, which is the precondition its declaration states.
    check_ead_scales_finite(settings);
    // Checked while the lock is still held, so an oversized n_atoms x F result is refused before
    // any device work.
    check_result_width(host.n_atoms, feature_count);
    HostValues values;
    {
        // The interpreter lock is taken back when `release` leaves this block, before the result
        // dict is built.
        GilRelease release;
        // The graph depends on this batch and not on the kept settings, so it is rebuilt on every
        // call before the state lookup.
        build_ead_graph(context, batch, graph, host, settings);
        // `settings` is moved in here and must not be read afterwards; the lambda fills the tables
        // of a freshly made state.
        const EadState& state = state_for_settings<EadState>(slot, std::move(settings),
                                                             [&](EadState& fresh) { build_ead_state(context, fresh); });
        values = compute_ead_values(context, batch, graph, host, state);
    }
    return make_descriptor_result(std::move(values), host.n_atoms, feature_count, kEadName, params,
                                  /*structure_level=*/false, structure_offsets(host));
}

py::object compute_lode(CudaContext& context, DeviceBatch& batch, const StructureBatch& host, const py::dict& params,
                        ExtendedStateSlot& slot) {
    // Read and checked on every call: the caller may have changed its dict.
    LodeSettings settings = read_lode_settings(params);
    check_lode_settings(settings);
    const std::int64_t feature_count = lode_feature_count(settings);
    if (expected_feature_count(params, feature_count) != feature_count) {
        throw std::invalid_argument("CUDA LODE feature count mismatch");
    }
    HostValues values;
    {
        GilRelease release;
        // Widened to int64 before adding 1, so a max_radial at the int maximum cannot overflow the
        // count.
        check_radial_count(std::int64_t{settings.max_radial} + 1);
        // Set only by the build lambda, so it tells a fresh state from a kept one.
        bool built = false;
        LodeState& state = state_for_settings<LodeState>(slot, std::move(settings), [&](LodeState& fresh) {
            built = true;
            build_lode_state(context, host, fresh);
        });
        // A kept state still needs this call's survey and first part's k vectors, because those
        // follow the batch's cells rather than the settings.
        if (!built) {
            reuse_lode_state(context, host, state);
        }
        values = compute_lode_values(context, batch, host, state);
    }
    return make_descriptor_result(std::move(values), host.n_atoms, feature_count, kLodeName, params,
                                  /*structure_level=*/false, structure_offsets(host));
}

}  // namespace

py::object compute_ead_lode(CudaContext& context, DeviceBatch& batch, NeighborGraph& graph, const StructureBatch& host,
                            const std::string& name, const py::dict& params, const py::object& /*control*/,
                            BispectrumTableCache* /*cache*/, ExtendedStateSlot& slot) {
    // Only an exact "EAD" takes this path; every other name, including any misspelling, is served
    // as LODE.
    if (name == kEadName) {
        return compute_ead(context, batch, graph, host, params, slot);
    }
    return compute_lode(context, batch, host, params, slot);
}

}  // namespace velloquarin::cuda
