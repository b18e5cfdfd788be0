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
        const value_and_holder held = reinterpret_cast<instance*>(source.ptr())->get_value_and_holder();
        value.backend = held.holder_constructed() ? held.value_ptr<Backend>() : nullptr;
        return true;
    }
    explicit operator BackendSelf() const { return value; }

private:
    BackendSelf value;
};

}  // namespace pybind11::detail

namespace {

// The module body. std::invalid_argument, std::overflow_error and
// std::runtime_error reach Python as ValueError, OverflowError and
// RuntimeError through the binding layer's own translation; the two system
// exceptions get translators of their own, tried before it.
void define_module(py::module_& m) {
    m.doc() = "Velloquarin optional CUDA backend";
    py::register_exception<CudaUnavailable>(m, "CudaUnavailable", PyExc_ImportError);
    py::register_exception<CudaOutOfMemory>(m, "CudaOutOfMemory", PyExc_MemoryError);

    py::class_<Backend, std::shared_ptr<Backend>>(m, "CudaBackend")
        .def(py::init<std::string, py::dict>())
        .def_property_readonly("feature_count", [](BackendSelf self) { return initialised(self).feature_count; })
        .def(
            "compute",
            [](BackendSelf self, py::object batch, py::object control) {
                return initialised(self).compute(std::move(batch), std::move(control));
            },
            py::arg("batch"), py::arg("control") = py::none())
        .def("metadata", [](BackendSelf self) { return initialised(self).metadata(); })
        .def("close", [](BackendSelf self) { initialised(self).close(); });

    m.def("create_backend", &create_backend);
}

}  // namespace

// Single-phase initialisation without per-module state; the interpreter check
// comes before anything is created.
PYBIND11_PLUGIN_IMPL(_cuda) {
    const char* runtime_version = Py_GetVersion();
    if (!velloquarin::cuda::interpreter_version_matches(runtime_version, kCompiledForPython)) {
        PyErr_Format(PyExc_ImportError,
                     "Python version mismatch: module was compiled for Python %s, "
                     "but the interpreter version is incompatible: %s.",
                     kCompiledForPython, runtime_version);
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
