/*
 * Turns values of a Python configuration dict into C++ values for the descriptor families. Every
 * param_* reader starts with param_value, which treats an absent key and None alike, then passes
 * the value to a converter. Integers go through __index__ before pybind11's own load, doubles and
 * bools through pybind11's converting load, and sequences through a tuple copy from
 * sequence_items. Failures surface either as py::cast_error in pybind11's wording or as
 * std::invalid_argument naming the key; Python errors raised while reading a dict propagate as
 * py::error_already_set.
 */
#include "cuda/core/params.h"

#include <pybind11/numpy.h>

#include <optional>
#include <stdexcept>

namespace velloquarin::cuda {

namespace {

// The binding layer's conversion error, in its own wording.
[[noreturn]] void throw_conversion_error(py::handle value, const char* cpp_type) {
    // The message names the type of `value`, which can differ from the object actually loaded:
    // load_integer loads the __index__ result but reports the original value.
    throw py::cast_error("Unable to cast Python instance of type " +
                         py::str(py::type::handle_of(value)).cast<std::string>() + " to C++ type '" + cpp_type + "'");
}

// pybind11's converting load of T, reporting `value` when it fails.
template <class T>
T load_or_throw(py::handle source, py::handle value, const char* cpp_type) {
    py::detail::make_caster<T> caster;
    // The second argument enables pybind11's implicit conversions, such as __float__ for a double.
    if (!caster.load(source, true)) {
        throw_conversion_error(value, cpp_type);
    }
    return py::detail::cast_op<T>(std::move(caster));
}

// Integers only through __index__: pybind11 alone would also truncate NumPy
// float32 or Decimal values through __int__.
template <class T>
T load_integer(py::handle value, const char* cpp_type) {
    // Objects without __index__, floats among them, are refused before any conversion runs, so
    // nothing is truncated.
    if (PyIndex_Check(value.ptr()) == 0) {
        throw_conversion_error(value, cpp_type);
    }
    PyObject* index = PyNumber_Index(value.ptr());
    if (index == nullptr) {
        // The Python error from __index__ is cleared so that the cast_error is the only error
        // raised.
        PyErr_Clear();
        throw_conversion_error(value, cpp_type);
    }
    // PyNumber_Index returned a new reference, which the object takes over; pybind11's integer
    // load fails for a value outside T's range, and that failure is reported against the original
    // value.
    return load_or_throw<T>(py::reinterpret_steal<py::object>(index), value, cpp_type);
}

// Python's dict(value), or nothing when that fails.
std::optional<py::dict> dict_from(py::handle value) {
    // Any Python exception from the dict constructor becomes nullopt, so callers can raise their
    // own invalid_argument instead.
    try {
        return as_dict(value);
    } catch (const py::error_already_set&) {
        return std::nullopt;  // the fetched error goes with the exception
    }
}

// The value under a key object (None included), or a null object when absent.
py::object dict_item(const py::dict& dict, py::handle key) {
    // Returns a borrowed reference; a missing key gives null with no error set, while a key whose
    // hash or comparison raises gives null with an error set.
    PyObject* item = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (item == nullptr) {
        if (PyErr_Occurred() != nullptr) {
            throw py::error_already_set();
        }
        return py::object();
    }
    return py::reinterpret_borrow<py::object>(item);
}

}  // namespace

std::optional<py::tuple> sequence_items(py::handle value) {
    PyObject* object = value.ptr();
    // str and bytes pass PySequence_Check but are refused, so text is never read as a sequence of
    // characters.
    if (PySequence_Check(object) == 0 || PyUnicode_Check(object) || PyBytes_Check(object)) {
        return std::nullopt;
    }
    PyObject* items = PySequence_Tuple(object);  // fails for unsized objects such as 0-d arrays
    if (items == nullptr) {
        // Clearing the error lets callers choose their own failure for values that cannot be
        // turned into a tuple.
        PyErr_Clear();
        return std::nullopt;
    }
    return py::reinterpret_steal<py::tuple>(items);
}

py::dict as_dict(py::handle value) {
    // A dict is returned as that same object, not copied, so changes through the result reach the
    // caller's dict.
    if (PyDict_Check(value.ptr())) {
        return py::reinterpret_borrow<py::dict>(value);
    }
    PyObject* made = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), value.ptr());
    if (made == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::dict>(made);
}

py::list as_list(py::handle value) {
    if (PyList_Check(value.ptr())) {
        return py::reinterpret_borrow<py::list>(value);
    }
    // Any iterable is accepted here, not only sequences.
    PyObject* made = PySequence_List(value.ptr());
    if (made == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::list>(made);
}

// "int" and "long" are only the type names shown in conversion error messages.
std::int32_t as_int32(py::handle value) { return load_integer<std::int32_t>(value, "int"); }

std::int64_t as_int64(py::handle value) { return load_integer<std::int64_t>(value, "long"); }

double as_double(py::handle value) { return load_or_throw<double>(value, value, "double"); }

py::object param_value(const py::dict& params, const std::string& key) {
    py::object value = dict_item(params, py::str(key));
    // A null object means the key is absent; None is mapped to null as well, so both read as the
    // default.
    if (value && value.is_none()) {
        return py::object();
    }
    return value;
}

int param_int(const py::dict& params, const std::string& key, int default_value) {
    py::object value = param_value(params, key);
    return value ? as_int32(value) : default_value;
}

double param_double(const py::dict& params, const std::string& key, double default_value) {
    py::object value = param_value(params, key);
    return value ? as_double(value) : default_value;
}

std::string param_string(const py::dict& params, const std::string& key, const std::string& default_value) {
    py::object value = param_value(params, key);
    if (!value) {
        return default_value;
    }
    // pybind11 would also take a bytearray.
    if (!PyUnicode_Check(value.ptr()) && !PyBytes_Check(value.ptr())) {
        throw_conversion_error(value, "std::string");
    }
    // A bytes value is taken as its raw bytes, with no decoding.
    return load_or_throw<std::string>(value, value, "std::string");
}

bool param_bool(const py::dict& params, const std::string& key, bool default_value) {
    py::object value = param_value(params, key);
    return value ? load_or_throw<bool>(value, value, "bool") : default_value;
}

py::dict param_object(const py::dict& params, const std::string& key) {
    py::object value = param_value(params, key);
    if (!value) {
        return py::dict();
    }
    // A non-dict value goes through dict(); when Python refuses it, the error becomes "<key> must
    // be an object".
    std::optional<py::dict> dict = dict_from(value);
    if (!dict) {
        throw std::invalid_argument(key + " must be an object");
    }
    return *dict;
}

std::vector<std::int32_t> param_species(const py::dict& params) {
    py::object value = param_value(params, "species");
    std::vector<std::int32_t> species;
    if (!value) {
        return species;
    }
    std::optional<py::tuple> items = sequence_items(value);
    // An unsized value, or a str or bytes value, fails as a whole; each item then goes through
    // as_int32, so a float item also raises cast_error.
    if (!items) {
        throw_conversion_error(value, "std::vector<int>");
    }
    species.reserve(items->size());
    for (py::handle item : *items) {
        species.push_back(as_int32(item));
    }
    return species;
}

std::vector<double> param_float_array(const py::dict& params, const std::string& key) {
    py::object value = param_value(params, key);
    if (!value) {
        return {};
    }
    if (py::isinstance<py::array>(value)) {
        // forcecast converts any numeric dtype to float64 and c_style copies non-contiguous data
        // into C order; size() counts every element, so any shape comes out flattened.
        auto array = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(value);
        if (!array) {
            throw std::invalid_argument(key + " must be a numeric array");
        }
        return std::vector<double>(array.data(), array.data() + array.size());
    }
    std::optional<py::tuple> items = sequence_items(value);
    if (!items) {
        throw std::invalid_argument(key + " must be an array of numbers");
    }
    std::vector<double> values;
    values.reserve(items->size());
    // A nested list or a non-numeric item such as "x" becomes "<key> must be an array of numbers"
    // instead of a cast_error.
    try {
        for (py::handle item : *items) {
            values.push_back(as_double(item));
        }
    } catch (const py::cast_error&) {
        throw std::invalid_argument(key + " must be an array of numbers");
    }
    return values;
}

std::vector<double> per_species_values(const py::dict& params, const std::string& key, double default_value,
                                       std::size_t count) {
    py::object value = param_value(params, key);
    if (!value) {
        return std::vector<double>(count, default_value);
    }
    std::vector<double> values;
    try {
        // A sequence gives one value per item and a scalar is repeated count times; the size check
        // below applies to both, so with count 3, [1.0, 2.0] fails while 0.5 gives three copies of
        // 0.5.
        if (std::optional<py::tuple> items = sequence_items(value)) {
            values.reserve(items->size());
            for (py::handle item : *items) {
                values.push_back(as_double(item));
            }
        } else {
            values.assign(count, as_double(value));
        }
    } catch (const py::cast_error&) {
        throw std::invalid_argument(key + " must be a number or numeric array");
    }
    if (values.size() != count) {
        throw std::invalid_argument(key + " must have one value per species");
    }
    return values;
}

std::int64_t expected_feature_count(const py::dict& params, std::int64_t fallback) {
    py::object value = param_value(params, "_cuda_feature_count");
    if (!value) {
        return fallback;
    }
    std::int64_t count = as_int64(value);
    // A zero or negative count that is given also falls back, so 0 reads as `fallback`.
    return count > 0 ? count : fallback;
}

std::vector<double> mapped_species_values(py::handle mapping, const std::vector<std::int32_t>& species,
                                          double default_value) {
    std::vector<double> values(species.size(), default_value);
    // A null handle and None both leave every entry at the default.
    if (!mapping || mapping.is_none()) {
        return values;
    }
    // Unlike the settings readers, a mapping that is not one fails with Python's own error.
    const py::dict dict = as_dict(mapping);
    for (std::size_t i = 0; i < species.size(); ++i) {
        const std::int32_t number = species[i];
        // The first key found wins, so for species 8 the mapping {8: 1.0, "8": 2.0} gives 1.0.
        py::object value = dict_item(dict, py::int_(number));
        if (!value) {
            value = dict_item(dict, py::str(std::to_string(number)));
        }
        if (!value) {
            // When element_symbol returns null, only the two numeric keys are tried.
            if (const char* symbol = element_symbol(number)) {
                value = dict_item(dict, py::str(symbol));
            }
        }
        if (value) {
            // A value that is present but not a number raises cast_error, which is not caught
            // here.
            values[i] = as_double(value);
        }
    }
    return values;
}

py::dict model_payload(const py::dict& config, const std::string& name) {
    // A payload set to None counts as absent and gets the "requires" message.
    py::object value = param_value(config, "_cuda_payload");
    if (!value) {
        throw std::invalid_argument(name + " CUDA backend requires the validated private model payload");
    }
    std::optional<py::dict> payload = dict_from(value);
    if (!payload) {
        throw std::invalid_argument(name + " CUDA model payload is not a mapping");
    }
    return *payload;
}

std::int64_t model_payload_feature_count(const py::dict& config, const std::string& name) {
    py::dict payload = model_payload(config, name);
    py::object value = dict_item(payload, py::str("feature_count"));
    if (!value) {
        throw std::invalid_argument(name + " CUDA model payload is missing feature_count");
    }
    // A value that is not an integer raises cast_error from as_int64; zero and negative counts are
    // refused below.
    const std::int64_t count = as_int64(value);
    if (count <= 0) {
        throw std::invalid_argument(name + " CUDA model payload has an invalid feature count");
    }
    return count;
}

}  // namespace velloquarin::cuda
