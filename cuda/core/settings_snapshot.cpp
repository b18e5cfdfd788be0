#include "cuda/core/settings_snapshot.h"

#include <pybind11/numpy.h>

#include <unordered_map>
#include <vector>

namespace velloquarin::cuda {

namespace {

bool is_key(PyObject* key, const char* text) {
    return PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, text) == 0;
}

// Immutable values, which the snapshot holds as they are without asking
// anything more of them.
bool is_plain_leaf(PyObject* value) {
    return value == Py_None || PyLong_Check(value) || PyFloat_Check(value) || PyUnicode_Check(value) ||
           PyBytes_Check(value) || PyComplex_Check(value);
}

// Which entries of a mapping stay the caller's objects.
using KeptEntry = bool (*)(PyObject* key, PyObject* value);

// The result's labels take a list as that very object.
bool kept_at_top_level(PyObject* key, PyObject* value) { return is_key(key, "_cuda_labels") && PyList_Check(value); }
// The metadata passes the thread count on as it stands.
bool kept_in_execution(PyObject* key, PyObject* /*value*/) { return is_key(key, "num_threads"); }
bool kept_in_payload(PyObject* key, PyObject* value) { return is_key(key, "labels") && PyList_Check(value); }
// A network's weights went to the device when its backend was made; a call
// reads only the type map and the labels again.
bool kept_in_network_payload(PyObject* key, PyObject* value) {
    return kept_in_payload(key, value) || !(is_key(key, "type_numbers") || is_key(key, "labels"));
}

PyObject* checked(PyObject* made) {
    if (made == nullptr) {
        throw py::error_already_set();
    }
    return made;
}

class SnapshotCopier {
public:
    explicit SnapshotCopier(KeptEntry kept_in_payload) : kept_in_payload_(kept_in_payload) {}

    py::dict configuration(const py::dict& config) {
        // PyDict_Copy makes a plain dict of a subclass too, with the entries
        // the readers see; the values are then replaced by their copies, which
        // leaves the keys (and an iteration over them) as they are.
        py::dict result = py::reinterpret_steal<py::dict>(checked(PyDict_Copy(config.ptr())));
        remember(config, result);
        PyObject* key = nullptr;
        PyObject* item = nullptr;
        Py_ssize_t position = 0;
        while (PyDict_Next(result.ptr(), &position, &key, &item)) {
            if (kept_at_top_level(key, item)) {
                continue;
            }
            const py::object copied = is_key(key, "execution")       ? copy_entries(item, kept_in_execution)
                                      : is_key(key, "_cuda_payload") ? copy_entries(item, kept_in_payload_)
                                                                     : copy(item);
            replace_value(result, key, item, copied);
        }
        return result;
    }

private:
    py::object copy(py::handle value) {
        PyObject* object = value.ptr();
        if (is_plain_leaf(object)) {
            return py::reinterpret_borrow<py::object>(value);
        }
        // A container met again (a shared or self-referencing one) gets the same copy.
        if (const auto known = copies_.find(object); known != copies_.end()) {
            return py::reinterpret_borrow<py::object>(known->second);
        }
        if (Py_EnterRecursiveCall(" while copying the CUDA backend configuration") != 0) {
            throw py::error_already_set();
        }
        struct LeaveRecursiveCall {
            ~LeaveRecursiveCall() { Py_LeaveRecursiveCall(); }
        } leave;
        if (PyDict_Check(object)) {
            return copy_items(py::reinterpret_steal<py::dict>(checked(PyDict_Copy(object))), value);
        }
        if (PyTuple_Check(object)) {
            return copy_tuple(py::reinterpret_borrow<py::tuple>(value));
        }
        if (PyList_Check(object)) {
            // The list's own items, a subclass's too, in a plain list.
            return copy_list(py::reinterpret_steal<py::list>(checked(PyList_GetSlice(object, 0, PY_SSIZE_T_MAX))),
                             value);
        }
        if (py::array::check_(value)) {
            return copy_array(value);
        }
        if (PyByteArray_Check(object)) {
            return py::reinterpret_steal<py::object>(checked(PyBytes_FromObject(object)));
        }
        if (is_instance(value, "Mapping")) {
            return copy_items(mapping_items(value), value);
        }
        if (is_instance(value, "MutableSequence")) {
            return copy_list(py::reinterpret_steal<py::list>(checked(PySequence_List(object))), value);
        }
        return py::reinterpret_borrow<py::object>(value);
    }

    // The items of a dict or other mapping in a dict of their own, the kept
    // ones as they are; anything else copied as it comes.
    py::object copy_entries(py::handle value, KeptEntry kept) {
        const bool mapping = PyDict_Check(value.ptr()) || is_instance(value, "Mapping");
        if (!mapping) {
            return copy(value);
        }
        py::dict result = mapping_items(value);
        PyObject* key = nullptr;
        PyObject* item = nullptr;
        Py_ssize_t position = 0;
        while (PyDict_Next(result.ptr(), &position, &key, &item)) {
            if (!kept(key, item)) {
                replace_value(result, key, item, copy(item));
            }
        }
        return std::move(result);
    }

    // dict(value): its keys and the items under them, as the readers' dict
    // conversion takes them.
    static py::dict mapping_items(py::handle value) {
        py::dict result;
        if (PyDict_Merge(result.ptr(), value.ptr(), 1) != 0) {
            throw py::error_already_set();
        }
        return result;
    }

    py::dict copy_items(py::dict result, py::handle original) {
        remember(original, result);
        PyObject* key = nullptr;
        PyObject* item = nullptr;
        Py_ssize_t position = 0;
        while (PyDict_Next(result.ptr(), &position, &key, &item)) {
            replace_value(result, key, item, copy(item));
        }
        return result;
    }

    static void replace_value(const py::dict& dict, PyObject* key, PyObject* item, const py::object& copied) {
        if (copied.ptr() != item && PyDict_SetItem(dict.ptr(), key, copied.ptr()) != 0) {
            throw py::error_already_set();
        }
    }

    py::list copy_list(py::list result, py::handle original) {
        remember(original, result);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(result.ptr()); ++i) {
            PyObject* item = PyList_GET_ITEM(result.ptr(), i);
            py::object copied = copy(item);
            if (copied.ptr() != item) {
                PyList_SetItem(result.ptr(), i, copied.release().ptr());
            }
        }
        return result;
    }

    // A tuple of leaves is itself one; another, or a subclass, is a plain
    // tuple of its items' copies.
    py::object copy_tuple(const py::tuple& original) {
        const Py_ssize_t size = PyTuple_GET_SIZE(original.ptr());
        std::vector<py::object> items;
        items.reserve(static_cast<std::size_t>(size));
        bool changed = !PyTuple_CheckExact(original.ptr());
        for (Py_ssize_t i = 0; i < size; ++i) {
            items.push_back(copy(PyTuple_GET_ITEM(original.ptr(), i)));
            changed = changed || items.back().ptr() != PyTuple_GET_ITEM(original.ptr(), i);
        }
        if (!changed) {
            return original;
        }
        py::tuple result(size);
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyTuple_SET_ITEM(result.ptr(), i, items[static_cast<std::size_t>(i)].release().ptr());
        }
        return std::move(result);
    }

    // numpy.array(value): a base-class array of the same dtype and shape that
    // owns a copy of the values.
    py::object copy_array(py::handle value) {
        if (!numpy_array_) {
            numpy_array_ = py::module_::import("numpy").attr("array");
        }
        py::object result = numpy_array_(value);
        remember(value, result);
        return result;
    }

    bool is_instance(py::handle value, const char* abstract_type) {
        if (!abstract_types_) {
            abstract_types_ = py::module_::import("collections.abc");
        }
        const int answer = PyObject_IsInstance(value.ptr(), abstract_types_.attr(abstract_type).ptr());
        if (answer < 0) {
            throw py::error_already_set();
        }
        return answer != 0;
    }

    // The original is held until the copy is done, so that no other object
    // takes its address meanwhile.
    void remember(py::handle original, py::handle copied) {
        originals_.push_back(py::reinterpret_borrow<py::object>(original));
        copies_.emplace(original.ptr(), copied.ptr());
    }

    KeptEntry kept_in_payload_;
    std::unordered_map<PyObject*, PyObject*> copies_;  // original -> its copy, held by the result
    std::vector<py::object> originals_;
    py::object numpy_array_;
    py::object abstract_types_;
};

}  // namespace

py::dict settings_snapshot(const py::dict& config, bool payload_read_when_made) {
    SnapshotCopier copier(payload_read_when_made ? kept_in_network_payload : kept_in_payload);
    return copier.configuration(config);
}

}  // namespace velloquarin::cuda
