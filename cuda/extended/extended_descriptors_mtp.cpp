// "MTP": the handler that chooses among the MLIP-4 evaluator, the MLIP-2
// evaluator and the generic moments by the private payload, and the readers
// of the two evaluator payloads.
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cuda/core/interpreter_lock.h"
#include "cuda/core/params.h"
#include "cuda/core/results.h"
#include "cuda/extended/extended_descriptors_common.h"
#include "cuda/extended/extended_descriptors_generic_entry.h"
#include "cuda/extended/extended_descriptors_mtp.h"

namespace velloquarin::cuda {

namespace {

// The descriptor name that each evaluator's result is labelled with.
constexpr const char* kMtpName = "MTP";
// The private key that both evaluator readers look up in params, and the key whose contents decide
// which evaluator compute_mtp runs.
constexpr const char* kPayloadKey = "_cuda_payload";

// payload[key]: a missing key raises the lookup's KeyError.
py::object required_item(const py::dict& payload, const char* key) { return payload[py::str(key)]; }

// Casts through pybind11's list caster, so a value that is not a sequence of integers raises a
// cast error rather than being skipped.
std::vector<std::int32_t> required_int32_list(const py::dict& payload, const char* key) {
    return required_item(payload, key).cast<std::vector<std::int32_t>>();
}

std::vector<std::int64_t> required_int64_list(const py::dict& payload, const char* key) {
    return required_item(payload, key).cast<std::vector<std::int64_t>>();
}

std::int32_t required_int32(const py::dict& payload, const char* key) { return as_int32(required_item(payload, key)); }

double required_double(const py::dict& payload, const char* key) { return as_double(required_item(payload, key)); }

// Reads `params[kPayloadKey]` with the subscript, so a missing payload raises KeyError. Species
// come from params, not from the payload. Every other field except radial_basis_type is required.
Mlip2Payload read_mlip2_payload(const py::dict& params) {
    const py::dict payload = as_dict(params[py::str(kPayloadKey)]);
    Mlip2Payload p;
    p.species = param_species(params);
    p.radial_coefficients = param_float_array(payload, "radial_coefficients");
    p.alpha_index_basic = required_int32_list(payload, "alpha_index_basic");
    p.alpha_index_times = required_int32_list(payload, "alpha_index_times");
    p.alpha_moment_mapping = required_int32_list(payload, "alpha_moment_mapping");
    p.species_count = required_int32(payload, "species_count");
    p.radial_basis_size = required_int32(payload, "radial_basis_size");
    p.radial_funcs_count = required_int32(payload, "radial_funcs_count");
    p.alpha_moments_count = required_int32(payload, "alpha_moments_count");
    p.radial_min_dist = required_double(payload, "radial_min_dist");
    p.radial_max_dist = required_double(payload, "radial_max_dist");
    p.scaling = required_double(payload, "scaling");
    // Only the exact string "RBChebyshev_repuls" turns the repulsive basis on. The default, and
    // any other name, leaves it off.
    p.repulsive = param_string(payload, "radial_basis_type", "RBChebyshev") == "RBChebyshev_repuls";
    p.feature_count = expected_feature_count(params, 0);
    return p;
}

Mlip4Payload read_mlip4_payload(const py::dict& params) {
    const py::dict payload = as_dict(params[py::str(kPayloadKey)]);
    Mlip4Payload p;
    p.species = param_species(params);
    // Only the length of "model_species" is kept; its entries are read for their count and then
    // dropped.
    p.model_species_count = static_cast<std::int64_t>(required_int32_list(payload, "model_species").size());
    p.model_parameters = param_float_array(payload, "model_parameters");
    p.radial_recursive = param_float_array(payload, "radial_recursive");
    p.radial_vdw_params = param_float_array(payload, "radial_vdw_params");
    p.moments = required_int32_list(payload, "moments");
    p.eval_kinds = required_int32_list(payload, "eval_kinds");
    p.eval_linear_ids = required_int32_list(payload, "eval_linear_ids");
    p.eval_linear_coefficients = param_float_array(payload, "eval_linear_coefficients");
    p.eval_product_offsets = required_int64_list(payload, "eval_product_offsets");
    p.eval_product_left = required_int32_list(payload, "eval_product_left");
    p.eval_product_right = required_int32_list(payload, "eval_product_right");
    p.eval_product_coefficients = param_float_array(payload, "eval_product_coefficients");
    p.scalar_output_ids = required_int32_list(payload, "scalar_output_ids");
    p.feature_count = expected_feature_count(params, 0);
    p.radial_kind = required_int32(payload, "radial_kind");
    p.radial_basis_size = required_int32(payload, "radial_basis_size");
    p.radial_funcs_count = required_int32(payload, "radial_funcs_count");
    p.radial_min_dist = required_double(payload, "radial_min_dist");
    p.radial_max_dist = required_double(payload, "radial_max_dist");
    p.radial_scaling = required_double(payload, "radial_scaling");
    p.radial_zeroth = required_double(payload, "radial_zeroth");
    p.radial_exp_ratio = required_double(payload, "radial_exp_ratio");
    p.radial_maxdist_sq = required_double(payload, "radial_maxdist_sq");
    p.radial_maxdist_sq_minus_eps = required_double(payload, "radial_maxdist_sq_minus_eps");
    return p;
}

// Every MTP result has one row per atom. row_offsets copies the n_structures + 1 batch offsets so
// rows can be grouped by structure. For example, offsets {0, 3, 5} give atoms 0 to 2 to the first
// structure and atoms 3 and 4 to the second.
py::object mtp_result(HostValues values, const StructureBatch& host, std::int64_t feature_count,
                      const py::dict& params) {
    const std::vector<std::int64_t> row_offsets(host.offsets, host.offsets + host.n_structures + 1);
    return make_descriptor_result(std::move(values), host.n_atoms, feature_count, kMtpName, params,
                                  /*structure_level=*/false, row_offsets);
}

}  // namespace

py::object compute_mlip2_mtp(CudaContext& context, DeviceBatch& batch, NeighborGraph& graph, const StructureBatch& host,
                             const py::dict& params, ExtendedStateSlot& slot) {
    // Read and checked on every call: the caller may have changed its dict.
    Mlip2Payload payload = read_mlip2_payload(params);
    // Checked while the interpreter lock is still held, so a bad payload raises before any graph
    // or device work.
    check_mlip2_payload(payload);
    // Copied here because `payload` is moved into the state lookup below and must not be read
    // after that.
    const std::int64_t feature_count = payload.feature_count;
    // The width is refused here, before any device work, for the n_atoms rows that mtp_result will
    // ask for.
    check_result_width(host.n_atoms, feature_count);
    HostValues values;
    {
        // Everything in this block runs without the interpreter lock. The block closes before
        // mtp_result, which builds Python objects.
        GilRelease release;
        // The graph is rebuilt on every call up to this payload's radial_max_dist. It has to come
        // before the move on the next line, which leaves `payload` unusable.
        build_mtp_graph(graph, context, batch, host, payload.radial_max_dist);
        const Mlip2State& state = state_for_settings<Mlip2State>(
            slot, std::move(payload), [&](Mlip2State& fresh) { build_mlip2_state(context, fresh); });
        values = compute_mlip2_values(context, batch, graph, host, state);
    }
    return mtp_result(std::move(values), host, feature_count, params);
}

// The MLIP-4 counterpart of compute_mlip2_mtp, with the same order of steps: read, check, width,
// then graph and state without the lock, then the result.
py::object compute_mlip4_mtp(CudaContext& context, DeviceBatch& batch, NeighborGraph& graph, const StructureBatch& host,
                             const py::dict& params, ExtendedStateSlot& slot) {
    // Read and checked on every call: the caller may have changed its dict.
    Mlip4Payload payload = read_mlip4_payload(params);
    check_mlip4_payload(payload);
    const std::int64_t feature_count = payload.feature_count;
    check_result_width(host.n_atoms, feature_count);
    HostValues values;
    {
        GilRelease release;
        build_mtp_graph(graph, context, batch, host, payload.radial_max_dist);
        const Mlip4State& state = state_for_settings<Mlip4State>(
            slot, std::move(payload), [&](Mlip4State& fresh) { build_mlip4_state(context, fresh); });
        values = compute_mlip4_values(context, batch, graph, host, state);
    }
    return mtp_result(std::move(values), host, feature_count, params);
}

// Chooses the evaluator by which keys the private payload holds. "model_parameters" is tested
// first, so a payload that has both keys runs MLIP-4. A payload with neither key, or no payload at
// all, falls through to the generic moments. Control and cache go unused; they are part of the
// handler signature.
py::object compute_mtp(CudaContext& context, DeviceBatch& batch, NeighborGraph& graph, const StructureBatch& host,
                       const std::string& name, const py::dict& params, const py::object& /*control*/,
                       BispectrumTableCache* /*cache*/, ExtendedStateSlot& slot) {
    // Reached only when param_value yields a value for the key; otherwise the generic moments run.
    if (const py::object value = param_value(params, kPayloadKey)) {
        const py::dict payload = as_dict(value);
        if (payload.contains("model_parameters")) {
            return compute_mlip4_mtp(context, batch, graph, host, params, slot);
        }
        if (payload.contains("alpha_index_basic")) {
            return compute_mlip2_mtp(context, batch, graph, host, params, slot);
        }
    }
    // The generic path gets `name` passed through, unlike the two evaluators, which label their
    // results with kMtpName.
    return compute_generic_moments(context, batch, graph, host, name, params, slot);
}

}  // namespace velloquarin::cuda
