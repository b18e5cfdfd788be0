// "ACE": the reader of its generated basis payload and its handler in the
// extended descriptor table.
#include <Python.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cuda/core/interpreter_lock.h"
#include "cuda/core/params.h"
#include "cuda/core/results.h"
#include "cuda/extended/extended_descriptors_ace.h"
#include "cuda/extended/extended_descriptors_common.h"

namespace velloquarin::cuda {

namespace {

constexpr const char* kAceName = "ACE";

// The payload's entry under `key`; a missing key is the dict lookup's KeyError.
py::object required_item(const py::dict& payload, const char* key) { return payload[py::str(key)]; }

// Converts the entry to a vector of T. A missing key raises the lookup's KeyError, and a bad
// element raises the binding layer's cast error.
template <class T>
std::vector<T> required_integers(const py::dict& payload, const char* key) {
    return required_item(payload, key).cast<std::vector<T>>();
}

// Builds the basis from the dict under "_cuda_payload": the integer tables go through
// required_integers and the float tables through param_float_array. The shape and transform
// settings come from the payload and params, with defaults. Nothing here checks consistency;
// check_ace_basis does that.
AceBasis read_ace_basis(const py::dict& params) {
    const py::object given = param_value(params, "_cuda_payload");
    // An absent payload is refused with a named error rather than failing on a later lookup.
    if (!given) {
        throw std::invalid_argument("ACE CUDA backend requires its generated basis payload");
    }
    const py::dict payload = as_dict(given);

    AceBasis basis;
    basis.species = param_species(params);
    basis.base_species = required_integers<std::int32_t>(payload, "base_species");
    basis.base_radial = required_integers<std::int32_t>(payload, "base_radial");
    basis.base_angular = required_integers<std::int32_t>(payload, "base_angular");
    basis.base_magnetic = required_integers<std::int32_t>(payload, "base_magnetic");
    basis.radial_a = param_float_array(payload, "radial_a");
    basis.radial_b = param_float_array(payload, "radial_b");
    basis.radial_c = param_float_array(payload, "radial_c");
    basis.center_feature_offsets = required_integers<std::int64_t>(payload, "center_feature_offsets");
    basis.feature_term_offsets = required_integers<std::int64_t>(payload, "feature_term_offsets");
    basis.term_channel_offsets = required_integers<std::int64_t>(payload, "term_channel_offsets");
    basis.term_channels = required_integers<std::int32_t>(payload, "term_channels");
    basis.term_coefficients = param_float_array(payload, "term_coefficients");
    // Defaults to the number of radial_a entries.
    basis.max_radial = param_int(payload, "max_radial", static_cast<int>(basis.radial_a.size()));
    // Falls back to the params' "N", then to 3.
    basis.max_angular = param_int(payload, "max_angular", param_int(params, "N", 3));
    const py::dict trans = param_object(params, "trans");
    basis.a = param_double(trans, "a", 1.0);
    basis.p = param_double(trans, "p", 2.0);
    basis.r0 = param_double(params, "r0", 2.5);
    basis.rcut = param_double(params, "rcut", 5.0);
    basis.feature_count = expected_feature_count(params, 0);
    return basis;
}

// Looked up only when a kernel runs, so a batch without atoms never needs them.
AceEnvelope read_ace_envelope(const py::dict& params) {
    // Calls as_dict without a null check; on the same call, read_ace_basis has already refused an
    // absent payload.
    const py::dict payload = as_dict(param_value(params, "_cuda_payload"));
    AceEnvelope envelope;
    envelope.p_right = as_int32(required_item(payload, "radial_p_right"));
    envelope.p_left = as_int32(required_item(payload, "radial_p_left"));
    envelope.t_right = as_double(required_item(payload, "radial_t_right"));
    envelope.t_left = as_double(required_item(payload, "radial_t_left"));
    return envelope;
}

}  // namespace

// Runs one "ACE" call. It reads and checks the basis, then builds the graph, the state and the
// buffers with the interpreter lock released. It launches the kernel only when there are values to
// fill, downloads the output, and wraps the atom-level result.
py::object compute_ace(CudaContext& context, DeviceBatch& batch, NeighborGraph& graph, const StructureBatch& host,
                       const std::string& name, const py::dict& params, const py::object& control,
                       BispectrumTableCache* cache, ExtendedStateSlot& slot) {
    // Read and checked on every call: the caller may have changed its dict.
    AceBasis basis = read_ace_basis(params);
    // Validates before any device work, so a bad payload fails the call with nothing queued.
    check_ace_basis(basis);
    const std::int64_t value_count = ace_value_count(host, basis);
    const std::int64_t feature_count = basis.feature_count;
    check_result_width(host.n_atoms, feature_count);

    const AceState* state = nullptr;
    {
        GilRelease release;
        build_ace_graph(context, batch, graph, host, basis);
        // Moves the basis into the slot's state, so only state->settings may be read afterwards.
        // The returned state lives in the slot, which lets the pointer outlive this block.
        state = &state_for_settings<AceState>(slot, std::move(basis),
                                              [&](AceState& fresh) { build_ace_state(context, fresh); });
        prepare_ace_buffers(context, host, state->settings);
    }
    // Zero for a batch without atoms (0 x D = 0); the envelope is then never read, nothing is
    // launched, and no values are downloaded.
    if (value_count > 0) {
        // Read while holding the lock, because it touches the Python dict.
        const AceEnvelope envelope = read_ace_envelope(params);
        GilRelease release;
        launch_ace(context, batch, graph, host, *state, envelope);
    }
    HostValues values = download_output_without_gil(context, static_cast<std::uint64_t>(value_count));
    // Copies n_structures + 1 offsets. For example, structures of 3 and 2 atoms give 0, 3, 5.
    const std::vector<std::int64_t> row_offsets(host.offsets, host.offsets + host.n_structures + 1);
    return make_descriptor_result(std::move(values), host.n_atoms, feature_count, kAceName, params,
                                  /*structure_level=*/false, row_offsets);
}

}  // namespace velloquarin::cuda
