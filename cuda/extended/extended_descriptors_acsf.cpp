// "ACSF": the readers of its parameter sets and its handler in the extended
// descriptor table.
#include <Python.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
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
#include "cuda/extended/neighbor_pair_bound.h"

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

// The most terms one value sums: a G1, G2 or G3 value one per neighbour of a
// row, which the distance-sorted graph bounds; a G4 or G5 value one per pair
// of them, which the call holds to 2^24 once the graph has counted its rows.
constexpr double kMaxRadialTerms = static_cast<double>(kMaxDpaRowLength);
constexpr double kMaxAngularTerms = static_cast<double>(kMaxNeighborPairsPerThread);

// The log of the largest term whose sums of `terms` terms stay within
// float64: DBL_MAX / terms, halved so that the sums' rounding (2^24
// additions of relative error 2^-53) cannot reach it.
double log_term_limit(double terms) { return std::log(std::numeric_limits<double>::max() / (2.0 * terms)); }

// Written as "not above" so that NaN is refused too.
bool within(double log_term, double limit) { return log_term <= limit; }

// The log of the largest exp(-eta D) for D from 0 to `largest`, D as the
// kernel forms it: -eta largest for a negative eta, at most 0 otherwise, and
// NaN where the kernel's product is (eta 0 times a D that overflowed).
double log_largest_exponential(double eta, double largest) {
    const double exponent = -eta * largest;
    return std::isnan(exponent) ? exponent : std::max(0.0, exponent);
}

// The log of the largest max(0, (1 + lambda cos) / 2)^zeta for cos from -1
// to 1. The base is linear in cos, so its extremes are those of cos = +-1,
// which collinear neighbours reach; pow gives 1 for zeta 0, and 0^zeta is 0
// for zeta > 0 and inf for zeta < 0.
double log_largest_angular_factor(double zeta, double lambda) {
    if (zeta == 0.0) {
        return 0.0;
    }
    double largest = -std::numeric_limits<double>::infinity();
    for (const double cos_theta : {-1.0, 1.0}) {
        const double base = std::fmax(0.0, (1.0 + lambda * cos_theta) / 2.0);
        largest = std::max(largest, zeta * std::log(base));
    }
    return largest;
}

// A NaN or infinite eta, Rs, kappa, zeta or lambda turns every feature of
// its column into NaN.
void check_finite_sets(const std::vector<double>& sets, const std::string& key) {
    if (!all_finite(sets)) {
        throw std::invalid_argument(key + " must hold finite numbers");
    }
}

// Each term is the cutoff function (at most 1) times exp(-eta (r - Rs)^2),
// whose square is largest at r = 0 or r = rc; a negative eta grows it.
void check_g2_sets(const std::vector<double>& sets, double cutoff) {
    check_finite_sets(sets, "g2_params");
    const double limit = log_term_limit(kMaxRadialTerms);
    for (std::size_t p = 0; p + 1 < sets.size(); p += 2) {
        const double near = 0.0 - sets[p + 1];
        const double far = cutoff - sets[p + 1];
        if (!within(log_largest_exponential(sets[p], std::max(near * near, far * far)), limit)) {
            throw std::invalid_argument("CUDA ACSF g2_params eta and Rs give values beyond float64 within r_cut");
        }
    }
}

// cos(kappa r) is at most 1, but NaN where kappa r overflows.
void check_g3_sets(const std::vector<double>& sets, double cutoff) {
    check_finite_sets(sets, "g3_params");
    for (const double kappa : sets) {
        if (!std::isfinite(kappa * cutoff)) {
            throw std::invalid_argument("CUDA ACSF g3_params kappa times r_cut is beyond float64");
        }
    }
}

// Each term is the cutoff functions (at most 1 each) times 2 A exp(-eta D):
// `largest_sum` is the largest D, the squares of the sides it sums being at
// most rc^2 each.
void check_angular_sets(const std::vector<double>& sets, double largest_sum, const std::string& key) {
    check_finite_sets(sets, key);
    const double limit = log_term_limit(kMaxAngularTerms) - std::log(2.0);
    for (std::size_t t = 0; t + 2 < sets.size(); t += 3) {
        const double log_exponential = log_largest_exponential(sets[t], largest_sum);
        const double log_angular = log_largest_angular_factor(sets[t + 1], sets[t + 2]);
        if (!within(log_exponential, limit)) {
            throw std::invalid_argument("CUDA ACSF " + key + " eta gives values beyond float64 within r_cut");
        }
        if (!within(log_angular, limit)) {
            throw std::invalid_argument("CUDA ACSF " + key + " zeta and lambda give values beyond float64");
        }
        if (!within(log_exponential + log_angular, limit)) {
            throw std::invalid_argument("CUDA ACSF " + key + " give values beyond float64 within r_cut");
        }
    }
}

// Refuses, naming the setting, parameter sets under which a value would not
// be finite for some batch the call takes. Judges only a cutoff the graph
// builder takes: it names any other before its own work.
void check_parameter_sets(const AcsfSettings& settings) {
    const double rc = settings.cutoff;
    if (!positive_finite(rc)) {
        return;
    }
    const double rc_squared = rc * rc;
    check_g2_sets(settings.g2, rc);
    check_g3_sets(settings.g3, rc);
    // G4: r1^2 + r2^2 + r3^2; G5: r1^2 + r2^2.
    check_angular_sets(settings.g4, (rc_squared + rc_squared) + rc_squared, "g4_params");
    check_angular_sets(settings.g5, rc_squared + rc_squared, "g5_params");
}

AcsfSettings read_acsf_settings(const py::dict& params) {
    AcsfSettings settings;
    settings.species = param_species(params);
    if (settings.species.empty()) {
        throw std::invalid_argument("ACSF species must not be empty");
    }
    settings.cutoff = param_double(params, "r_cut", 6.0);
    settings.g2 = read_parameter_rows(params, "g2_params", 2);
    settings.g3 = read_parameter_list(params, "g3_params");
    settings.g4 = read_parameter_rows(params, "g4_params", 3);
    settings.g5 = read_parameter_rows(params, "g5_params", 3);
    // After every reader, whose errors come first.
    check_parameter_sets(settings);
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
