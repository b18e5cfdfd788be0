// The _cuda extension module.
#include <pybind11/pybind11.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "cuda/core/backend.h"
#include "cuda/core/context.h"
#include "module/import_guard.h"

namespace py = pybind11;
using velloquarin::cuda::Backend;
using velloquarin::cuda::CudaOutOfMemory;
using velloquarin::cuda::CudaUnavailable;

namespace {

// The interpreter minor version this module is built for.
constexpr const char kCompiledForPython[] = PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION);

// Like the constructor, but device problems arrive as the plain built-in
// ImportError and MemoryError.
std::shared_ptr<Backend> create_backend(std::string name, py::dict config) {
    try {
        return std::make_shared<Backend>(std::move(name), std::move(config));
    } catch (const CudaUnavailable& unavailable) {
        py::set_error(PyExc_ImportError, unavailable.what());
        throw py::error_already_set();
    } catch (const CudaOutOfMemory& out_of_memory) {
        py::set_error(PyExc_MemoryError, out_of_memory.what());
        throw py::error_already_set();
    }
}

// The `self` of a CudaBackend method: the backend of the instance, or null
// for an instance made with __new__ alone, which holds none. The binding
// layer would hand such an instance over as raw, unconstructed memory.
struct BackendSelf {
    Backend* backend = nullptr;
};

Backend& initialised(BackendSelf self) {
    if (self.backend == nullptr) {
        throw std::runtime_error("CUDA backend is not initialised");
    }
    return *self.backend;
}

// The backend held by a CudaBackend instance; null for any other object and
// for an instance whose construction has not completed.
Backend* held_backend(py::handle source) {
    if (!py::isinstance<Backend>(source)) {
        return nullptr;
    }
    const py::detail::value_and_holder held =
        reinterpret_cast<py::detail::instance*>(source.ptr())->get_value_and_holder();
    return held.holder_constructed() ? held.value_ptr<Backend>() : nullptr;
}

}  // namespace

namespace pybind11::detail {

template <>
struct type_caster<BackendSelf> {
    static constexpr auto name = const_name<Backend>();
    template <typename>
    using cast_op_type = BackendSelf;

    bool load(handle source, bool /*convert*/) {
        if (!isinstance<Backend>(source)) {
            return false;
        }
        value.backend = held_backend(source);
        return true;
    }
    explicit operator BackendSelf() const { return value; }

private:
    BackendSelf value;
};

}  // namespace pybind11::detail

namespace {

// The binding layer's __init__ of CudaBackend, kept for the life of the process.
PyObject* binding_init = nullptr;

// The binding layer ignores a second __init__ of a constructed instance (it
// cannot rebuild the C++ object in place), so a backend would silently keep
// its first name, or stay closed. This __init__ refuses that and passes every
// other call, its first argument being self, to the binding's own.
PyObject* init_once(PyObject* /*unbound*/, PyObject* args, PyObject* kwargs) {
    if (PyTuple_GET_SIZE(args) > 0 && held_backend(PyTuple_GET_ITEM(args, 0)) != nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "CUDA backend is already initialised");
        return nullptr;
    }
    return PyObject_Call(binding_init, args, kwargs);
}

void refuse_second_init(py::class_<Backend, std::shared_ptr<Backend>>& cls) {
    static std::string doc;
    static PyMethodDef definition{"__init__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(init_once)),
                                  METH_VARARGS | METH_KEYWORDS, nullptr};
    py::object original = cls.attr("__dict__")["__init__"];
    doc = py::str(cls.attr("__init__").attr("__doc__"));
    definition.ml_doc = doc.c_str();
    const py::object function = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&definition, nullptr, nullptr));
    if (!function) {
        throw py::error_already_set();
    }
    const py::object method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(function.ptr()));
    if (!method) {
        throw py::error_already_set();
    }
    binding_init = original.release().ptr();
    py::setattr(cls, "__init__", method);
}

// A backend owns a device context and its buffers: it is neither pickled nor
// copied. Without this, protocols 0 and 1 fall back to copyreg, which calls
// the binding layer's base type and ends the interpreter.
py::object refuse_pickling(py::handle self, const py::args& /*protocol*/) {
    throw py::type_error(std::string("cannot pickle '") + Py_TYPE(self.ptr())->tp_name + "' object");
}

// The module body. std::invalid_argument, std::overflow_error and
// std::runtime_error reach Python as ValueError, OverflowError and
// RuntimeError through the binding layer's own translation; the two system
// exceptions get translators of their own, tried before it.
void define_module(py::module_& m) {
    m.doc() = "Velloquarin optional CUDA backend";
    py::register_exception<CudaUnavailable>(m, "CudaUnavailable", PyExc_ImportError);
    py::register_exception<CudaOutOfMemory>(m, "CudaOutOfMemory", PyExc_MemoryError);

    py::class_<Backend, std::shared_ptr<Backend>> backend(m, "CudaBackend");
    backend.def(py::init<std::string, py::dict>())
        .def_property_readonly("feature_count", [](BackendSelf self) { return initialised(self).feature_count; })
        .def(
            "compute",
            [](BackendSelf self, py::object batch, py::object control) {
                return initialised(self).compute(std::move(batch), std::move(control));
            },
            py::arg("batch"), py::arg("control") = py::none())
        .def("metadata", [](BackendSelf self) { return initialised(self).metadata(); })
        .def("close", [](BackendSelf self) { initialised(self).close(); })
        .def("__reduce__", &refuse_pickling)
        .def("__reduce_ex__", &refuse_pickling);
    refuse_second_init(backend);

    m.def("create_backend", &create_backend);
}

}  // namespace

// Single-phase initialisation without per-module state; the interpreter check
// comes before anything is created.
PYBIND11_PLUGIN_IMPL(_cuda) {
    if (const auto refusal = velloquarin::cuda::interpreter_refusal(Py_GetVersion(), kCompiledForPython)) {
        PyErr_SetString(PyExc_ImportError, refusal->c_str());
        return nullptr;
    }
    try {
        py::detail::ensure_internals();
        static PyModuleDef definition;
        py::module_ m = py::module_::create_extension_module("_cuda", nullptr, &definition);
        define_module(m);
        return m.release().ptr();
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
    return nullptr;
}
