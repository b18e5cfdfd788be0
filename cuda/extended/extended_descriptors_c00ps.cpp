// "C00PSMLFF": the readers of its settings and prepared basis payload, and its
// handler in the extended descriptor table.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cuda/core/interpreter_lock.h"
#include "cuda/core/params.h"
#include "cuda/core/results.h"
#include "cuda/extended/extended_descriptors_c00ps.h"
#include "cuda/extended/extended_descriptors_common.h"

namespace velloquarin::cuda {

namespace {

// The name written into the result, whatever name the caller passed.
constexpr const char* kC00psName = "C00PSMLFF";

using Float64Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

std::vector<double> read_numeric_item(const py::sequence& items, py::ssize_t index, const std::string& key) {
    Float64Array array;
    try {
        // ensure converts the item to a C-contiguous float64 array and forces the cast.
        array = Float64Array::ensure(items[index]);
    } catch (const py::error_already_set&) {
        // A failed conversion becomes an empty array, so the caller sees the invalid_argument that
        // names the key rather than a Python error.
        array = Float64Array();
    }
    if (!array) {
        throw std::invalid_argument(key + " must be a sequence of numeric arrays");
    }
    if (array.ndim() != 1) {
        throw std::invalid_argument(key + " must contain one-dimensional arrays");
    }
    // Copies the data, so the vector outlives the Python array.
    return std::vector<double>(array.data(), array.data() + array.size());
}

// The float64 vectors of a list of arrays; empty when absent or None. A value
// that is not a sequence fails in the binding layer's sequence check.
std::vector<std::vector<double>> read_array_list(const py::dict& payload, const std::string& key) {
    const py::object value = param_value(payload, key);
    // Covers both a missing key and None, so the basis lists may be omitted.
    if (!value) {
        return {};
    }
    const py::sequence items(value);
    const py::ssize_t count = static_cast<py::ssize_t>(items.size());
    std::vector<std::vector<double>> arrays;
    arrays.reserve(static_cast<std::size_t>(count));
    for (py::ssize_t index = 0; index < count; ++index) {
        arrays.push_back(read_numeric_item(items, index, key));
    }
    return arrays;
}

// Maps the name to the kernel's integer code; any other string throws, and the match is
// case-sensitive.
std::int32_t cutoff_function_code(const std::string& name) {
    if (name == "bp") {
        return c00ps_cutoff_bp;
    }
    if (name == "mo") {
        return c00ps_cutoff_mo;
    }
    if (name == "rj") {
        return c00ps_cutoff_rj;
    }
    if (name == "wmc") {
        return c00ps_cutoff_wmc;
    }
    throw std::invalid_argument("invalid C00PSMLFF cutoff function");
}

// Every setting in the documented order, the payload's basis right after the
// species, then the checks of the whole.
C00psSettings read_c00ps_settings(const py::dict& params) {
    // Checked first, so a missing payload is reported before any other setting is read.
    if (!param_value(params, "_cuda_payload")) {
        throw std::invalid_argument("C00PSMLFF CUDA backend requires its prepared basis payload");
    }
    const py::dict payload = param_object(params, "_cuda_payload");
    C00psSettings settings;
    settings.species = param_species(params);
    // A value that cannot be cast to a list of int32 throws pybind11's cast error, not
    // invalid_argument.
    settings.radial_counts = payload["radial_counts"].cast<std::vector<std::int32_t>>();
    settings.zeros = read_array_list(payload, "basis_zeros");
    settings.norms = read_array_list(payload, "basis_norms");
    settings.tables = read_array_list(payload, "basis_values");
    settings.l_max = param_int(params, "l_max", 4);
    const double cutoff = param_double(params, "cutoff", 6.0);
    // r_cut falls back to "cutoff", which itself defaults to 6.0. Example: params {"cutoff": 5.0}
    // with no r_cut give r_cut = 5.0.
    settings.r_cut = param_double(params, "r_cut", cutoff);
    settings.radial_sigma = param_double(params, "radial_sigma", 0.5);
    settings.include_radial = param_bool(params, "include_radial", true);
    settings.include_angular = param_bool(params, "include_angular", true);
    settings.normalize_radial = param_bool(params, "normalize_radial", false);
    settings.normalize_angular = param_bool(params, "normalize_angular", false);
    settings.super_vector = param_bool(params, "super_vector", false);
    settings.exclude_self_interaction = param_bool(params, "exclude_self_interaction", true);
    settings.radial_weight = param_double(params, "radial_weight", 1.0);
    settings.angular_weight = param_double(params, "angular_weight", 1.0);
    // The string is read here but converted after validation, so payload errors are reported
    // before an unknown cutoff function.
    const std::string cutoff_function = param_string(params, "cutoff_function", "bp");

    validate_c00ps_settings(settings);
    settings.cutoff_function = cutoff_function_code(cutoff_function);
    return settings;
}

}  // namespace

py::object compute_c00psmlff(CudaContext& context, DeviceBatch& batch, NeighborGraph& graph, const StructureBatch& host,
                             const std::string& name, const py::dict& params, const py::object& control,
                             BispectrumTableCache* cache, ExtendedStateSlot& slot) {
    // Read and checked on every call: the caller may have changed its dict.
    C00psSettings settings = read_c00ps_settings(params);
    // with_values false builds only offsets and widths, which are enough to count features without
    // concatenating the tables.
    const std::int64_t feature_count = build_c00ps_tables(settings, /*with_values=*/false).feature_count;
    const std::int64_t expected = expected_feature_count(params, 0);
    // A count of zero or less is rejected even when it equals the expected count.
    if (feature_count != expected || feature_count <= 0) {
        throw std::invalid_argument("C00PSMLFF CUDA feature count mismatch");
    }
    // Checked with the lock held, before any device work.
    check_result_width(host.n_atoms, feature_count);
    HostValues values;
    {
        GilRelease release;
        // Uses `settings` before it is moved into the slot on the next statement.
        build_c00ps_graph(context, batch, graph, host, settings);
        const C00psState& state = state_for_settings<C00psState>(
            slot, std::move(settings), [&](C00psState& fresh) { build_c00ps_state(context, fresh); });
        values = compute_c00ps_values(context, batch, graph, host, state);
    }
    // Atom-level rows: structure s spans atoms offsets[s] to offsets[s + 1].
    const std::vector<std::int64_t> row_offsets(host.offsets, host.offsets + host.n_structures + 1);
    return make_descriptor_result(std::move(values), host.n_atoms, feature_count, kC00psName, params,
                                  /*structure_level=*/false, row_offsets);
}

}  // namespace velloquarin::cuda
