#include "cuda/core/settings_snapshot.h"

#include <unordered_map>
#include <vector>

namespace velloquarin::cuda {

namespace {

class SnapshotCopier {
public:
    py::object copy(py::handle value) {
        PyObject* object = value.ptr();
        if (!PyDict_Check(object) && !PyList_CheckExact(object) && !PyTuple_CheckExact(object)) {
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
        if (PyTuple_CheckExact(object)) {
            return copy_tuple(py::reinterpret_borrow<py::tuple>(value));
        }
        if (PyList_CheckExact(object)) {
            return copy_list(py::reinterpret_borrow<py::list>(value));
        }
        return copy_dict(value);
    }

    py::dict copy_dict(py::handle original) {
        // PyDict_Copy makes a plain dict of a subclass too, with the entries
        // the readers see; the values are then replaced by their copies, which
        // leaves the keys (and an iteration over them) as they are.
        py::dict result = py::reinterpret_steal<py::dict>(checked(PyDict_Copy(original.ptr())));
        remember(original, result);
        PyObject* key = nullptr;
        PyObject* item = nullptr;
        Py_ssize_t position = 0;
        while (PyDict_Next(result.ptr(), &position, &key, &item)) {
            const py::object copied = copy(item);
            if (copied.ptr() != item && PyDict_SetItem(result.ptr(), key, copied.ptr()) != 0) {
                throw py::error_already_set();
            }
        }
        return result;
    }

private:
    py::list copy_list(const py::list& original) {
        py::list result = py::reinterpret_steal<py::list>(checked(PyList_GetSlice(original.ptr(), 0, PY_SSIZE_T_MAX)));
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

    // A tuple of leaves is itself one; another is rebuilt from its items' copies.
    py::object copy_tuple(const py::tuple& original) {
        const Py_ssize_t size = PyTuple_GET_SIZE(original.ptr());
        std::vector<py::object> items;
        items.reserve(static_cast<std::size_t>(size));
        bool changed = false;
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

    // The original is held until the copy is done, so that no other object
    // takes its address meanwhile.
    void remember(py::handle original, py::handle copied) {
        originals_.push_back(py::reinterpret_borrow<py::object>(original));
        copies_.emplace(original.ptr(), copied.ptr());
    }

    static PyObject* checked(PyObject* made) {
        if (made == nullptr) {
            throw py::error_already_set();
        }
        return made;
    }

    std::unordered_map<PyObject*, PyObject*> copies_;  // original -> its copy, held by the result
    std::vector<py::object> originals_;
};

// Puts the caller's own object under `key` back in place of its copy.
void keep_callers_object(py::dict& snapshot, const py::dict& original, const char* key) {
    if (original.contains(key)) {
        snapshot[key] = original[key];
    }
}

// The same within the mapping under `outer`, when both are dicts.
void keep_callers_object_within(py::dict& snapshot, const py::dict& original, const char* outer, const char* key) {
    if (!snapshot.contains(outer) || !original.contains(outer)) {
        return;
    }
    const py::object copied = snapshot[outer];
    const py::object given = original[outer];
    if (PyDict_Check(copied.ptr()) && PyDict_Check(given.ptr())) {
        py::dict inner = py::reinterpret_borrow<py::dict>(copied);
        keep_callers_object(inner, py::reinterpret_borrow<py::dict>(given), key);
    }
}

}  // namespace

py::dict settings_snapshot(const py::dict& config) {
    SnapshotCopier copier;
    py::dict snapshot = copier.copy_dict(config);
    keep_callers_object(snapshot, config, "_cuda_labels");
    keep_callers_object_within(snapshot, config, "_cuda_payload", "labels");
    keep_callers_object_within(snapshot, config, "execution", "num_threads");
    return snapshot;
}

}  // namespace velloquarin::cuda
