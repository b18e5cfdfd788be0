#include "cuda/core/settings_snapshot.h"

#include <pybind11/numpy.h>

#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace velloquarin::cuda {

namespace {

bool is_key(PyObject* key, const char* text) {
    return PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, text) == 0;
}

// Immutable values, which the snapshot holds as they are without asking
// anything more of them. A range is one too: its items are computed, and a
// list of range(10**9) would take 8 GB.
bool is_plain_leaf(PyObject* value) {
    return value == Py_None || PyLong_Check(value) || PyFloat_Check(value) || PyUnicode_Check(value) ||
           PyBytes_Check(value) || PyComplex_Check(value) || PyRange_Check(value);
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

std::string type_name(py::handle value) { return py::str(py::type::handle_of(value)).cast<std::string>(); }

// Whether `value` has the attribute: dict(value) takes an object with keys()
// as a mapping, whatever its class.
bool has_attribute(py::handle value, const char* name) {
    PyObject* found = PyObject_GetAttrString(value.ptr(), name);
    if (found != nullptr) {
        Py_DECREF(found);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        throw py::error_already_set();
    }
    PyErr_Clear();
    return false;
}

// A sequence with a length, as the readers' conversions take one; one
// without a length may never end, so it is not copied.
bool is_sized_sequence(py::handle value) {
    if (PySequence_Check(value.ptr()) == 0) {
        return false;
    }
    if (PyObject_Size(value.ptr()) < 0) {
        PyErr_Clear();
        return false;
    }
    return true;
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
            setting_ = key;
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
        if (Py_TYPE(object) == last_scalar_type_ || is_plain_leaf(object) || is_numpy_scalar(object)) {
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
            py::dict result = py::reinterpret_steal<py::dict>(checked(PyDict_Copy(object)));
            remember(value, result);
            return copy_items(std::move(result));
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
        if (PyObject_TypeCheck(object, numpy_void_type())) {
            // A record of a structured array is a view of the array's memory.
            refuse_records_holding_objects(value.attr("dtype"));
            return value.attr("copy")();
        }
        // The string readers refuse a bytearray and the sequence readers take
        // one, so it stays one.
        if (PyByteArray_Check(object)) {
            return remembered(value, py::reinterpret_steal<py::object>(checked(PyByteArray_FromObject(object))));
        }
        if (PyMemoryView_Check(object)) {
            return copy_memoryview(value);
        }
        if (has_attribute(value, "keys")) {
            return copy_mapping(value);
        }
        if (is_sized_sequence(value)) {
            return copy_list(readable_list(value), value);
        }
        return py::reinterpret_borrow<py::object>(value);
    }

    // The items of a dict or other mapping in a dict of their own, the kept
    // ones as they are; anything else copied as it comes.
    py::object copy_entries(py::handle value, KeptEntry kept) {
        if (!PyDict_Check(value.ptr()) && (is_plain_leaf(value.ptr()) || !has_attribute(value, "keys"))) {
            return copy(value);
        }
        py::dict result = readable_items(value);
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

    // dict(value) of an object with keys(): its keys and the items under
    // them, as the readers' dict conversion takes them.
    py::dict readable_items(py::handle value) {
        py::dict result;
        if (PyDict_Merge(result.ptr(), value.ptr(), 1) != 0) {
            refuse_unreadable(value);
        }
        return result;
    }

    // list(value) of a sequence that is not a list.
    py::list readable_list(py::handle value) {
        PyObject* items = PySequence_List(value.ptr());
        if (items == nullptr) {
            refuse_unreadable(value);
        }
        return py::reinterpret_steal<py::list>(items);
    }

    // A container whose items cannot be read now could be read differently
    // by the call's readers; the Python error that stopped the copy is the cause.
    [[noreturn]] void refuse_unreadable(py::handle value) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) {
            throw py::error_already_set();
        }
        const std::string message = unsupported_setting() + "the items of a " + type_name(value) + " cannot be read";
        py::raise_from(PyExc_ValueError, message.c_str());
        throw py::error_already_set();
    }

    std::string unsupported_setting() const {
        return "unsupported CUDA setting " + py::str(setting_).cast<std::string>() + ": ";
    }

    // A mapping that is no dict, as a read-only view of a dict of its items:
    // dict(copy) gives what dict(value) gave, and like the caller's object
    // the copy passes no dict check (a reader of rows takes a dict as a grid).
    py::object copy_mapping(py::handle value) {
        py::dict items = readable_items(value);
        const py::object view =
            remembered(value, py::reinterpret_steal<py::object>(checked(PyDictProxy_New(items.ptr()))));
        copy_items(std::move(items));
        return view;
    }

    py::dict copy_items(py::dict result) {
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
    // owns a copy of the values; the objects of an object array are copied in
    // turn, as numpy copies only the references to them.
    py::object copy_array(py::handle value) {
        const py::dtype dtype = py::reinterpret_borrow<py::array>(value).dtype();
        if (dtype.kind() != 'O') {
            refuse_records_holding_objects(dtype);
            return remembered(value, numpy().attr("array")(value));
        }
        auto result = py::reinterpret_borrow<py::array>(numpy().attr("array")(value, py::arg("order") = "C"));
        remember(value, result);
        auto** items = static_cast<PyObject**>(result.mutable_data());
        for (py::ssize_t i = 0; i < result.size(); ++i) {
            py::object copied = copy(items[i]);
            if (copied.ptr() != items[i]) {
                PyObject* original = items[i];
                items[i] = copied.release().ptr();
                Py_DECREF(original);
            }
        }
        return std::move(result);
    }

    // Records copy the references of their object fields, not the objects.
    void refuse_records_holding_objects(const py::handle dtype) const {
        if (dtype.attr("hasobject").cast<bool>()) {
            throw std::invalid_argument(unsupported_setting() + "records holding objects cannot be copied");
        }
    }

    // A memoryview of the same format and shape over bytes of the
    // snapshot's own, writable when the caller's view is.
    py::object copy_memoryview(py::handle value) {
        py::object format;
        py::object shape;
        bool readonly = false;
        try {
            readonly = value.attr("readonly").cast<bool>();
            format = value.attr("format");
            shape = value.attr("shape");
        } catch (const py::error_already_set& error) {
            if (!error.matches(PyExc_ValueError)) {
                throw;
            }
            return py::reinterpret_borrow<py::object>(value);  // released: it stays so, and refuses every read
        }
        py::object bytes = value.attr("tobytes")();
        py::object owned =
            readonly ? bytes : py::reinterpret_steal<py::object>(checked(PyByteArray_FromObject(bytes.ptr())));
        const py::object view = py::reinterpret_steal<py::object>(checked(PyMemoryView_FromObject(owned.ptr())));
        PyObject* copied = py::len(shape) == 1
                               ? PyObject_CallMethod(view.ptr(), "cast", "O", format.ptr())
                               : PyObject_CallMethod(view.ptr(), "cast", "OO", format.ptr(), shape.ptr());
        if (copied == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) {
                throw py::error_already_set();
            }
            PyErr_Clear();
            throw std::invalid_argument(unsupported_setting() + "a memoryview of format '" +
                                        format.cast<std::string>() + "' and shape " +
                                        py::str(shape).cast<std::string>() + " cannot be copied");
        }
        return remembered(value, py::reinterpret_steal<py::object>(copied));
    }

    // A NumPy scalar other than a record is immutable. The type of the last
    // one met answers for a run of items alike with one comparison: a list of
    // 10^6 np.int64 took 0.8 s with two abstract-base-class checks an item.
    bool is_numpy_scalar(PyObject* value) {
        if (!PyObject_TypeCheck(value, numpy_type(numpy_generic_, "generic")) ||
            PyObject_TypeCheck(value, numpy_void_type())) {
            return false;
        }
        last_scalar_type_ = Py_TYPE(value);
        return true;
    }

    PyTypeObject* numpy_void_type() { return numpy_type(numpy_void_, "void"); }

    PyTypeObject* numpy_type(py::object& held, const char* name) {
        if (!held) {
            held = numpy().attr(name);
        }
        return reinterpret_cast<PyTypeObject*>(held.ptr());
    }

    const py::module_& numpy() {
        if (!numpy_) {
            numpy_ = py::module_::import("numpy");
        }
        return numpy_;
    }

    py::object remembered(py::handle original, py::object copied) {
        remember(original, copied);
        return copied;
    }

    // The original is held until the copy is done, so that no other object
    // takes its address meanwhile.
    void remember(py::handle original, py::handle copied) {
        originals_.push_back(py::reinterpret_borrow<py::object>(original));
        copies_.emplace(original.ptr(), copied.ptr());
    }

    KeptEntry kept_in_payload_;
    PyObject* setting_ = nullptr;                      // the top-level key being copied, borrowed from the result
    std::unordered_map<PyObject*, PyObject*> copies_;  // original -> its copy, held by the result
    std::vector<py::object> originals_;
    py::module_ numpy_;
    py::object numpy_generic_;
    py::object numpy_void_;
    PyTypeObject* last_scalar_type_ = nullptr;
};

}  // namespace

py::dict settings_snapshot(const py::dict& config, bool payload_read_when_made) {
    SnapshotCopier copier(payload_read_when_made ? kept_in_network_payload : kept_in_payload);
    return copier.configuration(config);
}

}  // namespace velloquarin::cuda
