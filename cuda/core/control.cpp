#include "cuda/core/control.h"

#include <stdexcept>

#include "cuda/core/interpreter_lock.h"

namespace velloquarin::cuda {

namespace {

const char* const kCancelled = "descriptor computation cancelled";

// control.<method>(argument) or control.<method>() when `argument` is null.
// Called through the C API, so that no frame of the binding layer lies
// between the guard and the Python code of the method.
py::object call_control_method(const py::object& control, const char* method, const py::object& argument) {
    const py::str method_name(method);
    PyObject* result = nullptr;
    auto call = [&] { result = PyObject_CallMethodObjArgs(control.ptr(), method_name.ptr(), argument.ptr(), nullptr); };
    parked_if_thread_ends(call);
    if (result == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(result);
}

// Python's truth value; an exception of __bool__ or __len__ propagates.
bool truth_value(const py::object& answer) {
    int truth = -1;
    auto read = [&] { truth = PyObject_IsTrue(answer.ptr()); };
    parked_if_thread_ends(read);
    if (truth < 0) {
        throw py::error_already_set();
    }
    return truth != 0;
}

}  // namespace

void control_reset(const py::object& control, std::int64_t structures) {
    if (!control.is_none()) {
        call_control_method(control, "reset", py::int_(structures));
    }
}

bool is_cancelled(const py::object& control) {
    if (control.is_none()) {
        return false;
    }
    return truth_value(call_control_method(control, "cancelled", py::object()));
}

void throw_if_cancelled(const py::object& control) {
    if (is_cancelled(control)) {
        throw std::runtime_error(kCancelled);
    }
}

void control_mark_completed(const py::object& control) {
    if (!control.is_none()) {
        call_control_method(control, "mark_completed", py::object());
    }
}

}  // namespace velloquarin::cuda
