// Readers of the configuration dict ("params") shared by every descriptor
// family. A key that is absent or set to None reads as the default; a value of
// the wrong Python type fails with the binding layer's conversion error
// (py::cast_error, RuntimeError in Python). Call with the interpreter lock held.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cuda/core/element_symbols.h"

namespace velloquarin::cuda {

namespace py = pybind11;

// Value conversions of the readers, for values fetched by other means.
// An int, a bool or an object with __index__ that fits int32; floats of any kind are refused.
std::int32_t as_int32(py::handle value);
// As as_int32, for 64 bits.
std::int64_t as_int64(py::handle value);
// A float, an int or bool, or an object with __float__ or __index__.
double as_double(py::handle value);

// Python's dict(value) and list(value), a dict or list passing as that very
// object; a failed conversion propagates as the Python exception.
py::dict as_dict(py::handle value);
py::list as_list(py::handle value);
// The items of a sized sequence other than str and bytes, or nothing.
std::optional<py::tuple> sequence_items(py::handle value);

// The value under `key`, or a null object when the key is absent or None.
py::object param_value(const py::dict& params, const std::string& key);

int param_int(const py::dict& params, const std::string& key, int default_value);
double param_double(const py::dict& params, const std::string& key, double default_value);
// A str (its UTF-8 text) or bytes (as they are).
std::string param_string(const py::dict& params, const std::string& key, const std::string& default_value);
// True, False or any object with a numeric truth value.
bool param_bool(const py::dict& params, const std::string& key, bool default_value);

// A dict as that very object, any other value through Python's dict constructor;
// an empty dict when absent. Fails with "<key> must be an object".
py::dict param_object(const py::dict& params, const std::string& key);

// "species": a sequence (not str or bytes) of integers, order and duplicates kept.
std::vector<std::int32_t> param_species(const py::dict& params);

// A NumPy array of any numeric dtype and shape, flattened in C order, or a flat
// sequence of numbers; empty when absent.
std::vector<double> param_float_array(const py::dict& params, const std::string& key);

// Exactly `count` values: the default repeated, one number repeated, or a
// sequence of one value per species.
std::vector<double> per_species_values(const py::dict& params, const std::string& key, double default_value,
                                       std::size_t count);

// "_cuda_feature_count" when it is given and positive, else `fallback`.
std::int64_t expected_feature_count(const py::dict& params, std::int64_t fallback);

// One value per species entry from a mapping keyed by the atomic number (int),
// its decimal text or its element symbol, tried in that order; `default_value`
// where none is present or when `mapping` is None.
std::vector<double> mapped_species_values(py::handle mapping, const std::vector<std::int32_t>& species,
                                          double default_value);

// The "_cuda_payload" mapping of the model-backed descriptors ("DPA4", "DPA4C"):
// a dict as that very object, another mapping through Python's dict constructor.
py::dict model_payload(const py::dict& config, const std::string& name);
// The payload's positive "feature_count".
std::int64_t model_payload_feature_count(const py::dict& config, const std::string& name);

}  // namespace velloquarin::cuda
