// "ACSF": the readers of its parameter sets and its handler in the extended
// descriptor table.
#include <Python.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cuda/core/finite_values.h"
#include "cuda/core/interpreter_lock.h"
#include "cuda/core/params.h"
#include "cuda/core/results.h"
#include "cuda/extended/extended_descriptors_acsf.h"
#include "cuda/extended/extended_descriptors_common.h"

namespace velloquarin::cuda {

namespace {

constexpr const char* kAcsfName = "ACSF";

// The list under `key` of a grid dict; a failed conversion is the binding
// layer's own error.
std::vector<double> read_dict_doubles(const py::dict& dict, const std::string& key) {
    const py::object value = param_value(dict, key);
    if (!value) {
        return {};
    }
    return value.cast<std::vector<double>>();
}

// The list under `key`, or under `fallback` when that one is missing or empty.
std::vector<double> read_dict_doubles(const py::dict& dict, const std::string& key, const std::string& fallback) {
    std::vector<double> values = read_dict_doubles(dict, key);
    return values.empty() ? read_dict_doubles(dict, fallback) : values;
}

// The cartesian product of the axes, the first axis outermost; empty when
// any axis is.
std::vector<double> grid_sets(const std::vector<std::vector<double>>& axes) {
    std::size_t set_total = 1;
    for (const std::vector<double>& axis : axes) {
        set_total *= axis.size();
    }
    std::vector<double> sets;
    sets.reserve(set_total * axes.size());
    for (std::size_t set = 0; set < set_total; ++set) {
        std::size_t stride = set_total;
        for (const std::vector<double>& axis : axes) {
            stride /= axis.size();
            sets.push_back(axis[(set / stride) % axis.size()]);
        }
    }
    return sets;
}

std::vector<double> read_parameter_grid(const py::dict& grid, std::size_t width) {
    if (width == 2) {
        return grid_sets({read_dict_doubles(grid, "eta"), read_dict_doubles(grid, "Rs", "rs")});
    }
    return grid_sets({read_dict_doubles(grid, "eta"), read_dict_doubles(grid, "zeta"),
                      read_dict_doubles(grid, "lambda", "lambdas")});
}

std::vector<double> read_parameter_sequence(py::handle value, const std::string& key, std::size_t width) {
    const std::string not_an_array = key + " must be an array or object";
    const std::optional<py::tuple> rows = sequence_items(value);
    if (!rows) {
        throw std::invalid_argument(not_an_array);
    }
    std::vector<double> sets;
    for (py::handle row : *rows) {
        const std::optional<py::tuple> items = sequence_items(row);
        if (!items) {
            throw std::invalid_argument(not_an_array);
        }
        if (items->size() != width) {
            throw std::invalid_argument(key + " has an invalid row width");
        }
        for (py::handle item : *items) {
            try {
                sets.push_back(as_double(item));
            } catch (const py::cast_error&) {
                throw std::invalid_argument(not_an_array);
            }
        }
    }
    return sets;
}

// Flat sets of `width` values (2 or 3): a grid dict or a sequence of rows.
std::vector<double> read_parameter_rows(const py::dict& params, const std::string& key, std::size_t width) {
    const py::object value = param_value(params, key);
    if (!value) {
        return {};
    }
    if (PyDict_Check(value.ptr())) {
        return read_parameter_grid(py::reinterpret_borrow<py::dict>(value), width);
    }
    return read_parameter_sequence(value, key, width);
}

std::vector<double> read_parameter_list(const py::dict& params, const std::string& key) {
    const py::object value = param_value(params, key);
    if (!value) {
        return {};
    }
    try {
        return value.cast<std::vector<double>>();
    } catch (const py::cast_error&) {
        throw std::invalid_argument(key + " must be an array");
    }
}

// A NaN or infinite eta, Rs, kappa, zeta or lambda turns every feature of
// its column into NaN.
std::vector<double> finite_parameters(std::vector<double> sets, const std::string& key) {
    if (!all_finite(sets)) {
        throw std::invalid_argument(key + " must hold finite numbers");
    }
    return sets;
}

AcsfSettings read_acsf_settings(const py::dict& params) {
    AcsfSettings settings;
    settings.species = param_species(params);
    if (settings.species.empty()) {
        throw std::invalid_argument("ACSF species must not be empty");
    }
    settings.cutoff = param_double(params, "r_cut", 6.0);
    settings.g2 = finite_parameters(read_parameter_rows(params, "g2_params", 2), "g2_params");
    settings.g3 = finite_parameters(read_parameter_list(params, "g3_params"), "g3_params");
    settings.g4 = finite_parameters(read_parameter_rows(params, "g4_params", 3), "g4_params");
    settings.g5 = finite_parameters(read_parameter_rows(params, "g5_params", 3), "g5_params");
    return settings;
}

bool same_acsf_settings(const AcsfSettings& a, const AcsfSettings& b) {
    return a.species == b.species && a.cutoff == b.cutoff && same_bits(a.g2, b.g2) && same_bits(a.g3, b.g3) &&
           same_bits(a.g4, b.g4) && same_bits(a.g5, b.g5);
}

}  // namespace

py::object compute_acsf(CudaContext& context, DeviceBatch& batch, NeighborGraph& graph, const StructureBatch& host,
                        const std::string& name, const py::dict& params, const py::object& control,
                        BispectrumTableCache* cache, ExtendedStateSlot& slot) {
    // Read and checked on every call: the caller may have changed its dict.
    AcsfSettings settings = read_acsf_settings(params);
    const std::int64_t feature_count = acsf_feature_count(settings);
    check_result_width(host.n_atoms, feature_count);
    HostValues values;
    {
        GilRelease release;
        prepare_acsf_call(context, batch, graph, host, settings);
        const AcsfState& state = state_for_settings<AcsfState>(
            slot, std::move(settings), same_acsf_settings, [&](AcsfState& fresh) { build_acsf_state(context, fresh); });
        values = compute_acsf_values(context, batch, graph, host, state);
    }
    const std::vector<std::int64_t> row_offsets(host.offsets, host.offsets + host.n_structures + 1);
    return make_descriptor_result(std::move(values), host.n_atoms, feature_count, kAcsfName, params,
                                  /*structure_level=*/false, row_offsets);
}

}  // namespace velloquarin::cuda
