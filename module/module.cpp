// The _cuda extension module.
#include <pybind11/pybind11.h>

#include <memory>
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
        .def_property_readonly("feature_count", [](const Backend& backend) { return backend.feature_count; })
        .def("compute", &Backend::compute, py::arg("batch"), py::arg("control") = py::none())
        .def("metadata", &Backend::metadata)
        .def("close", &Backend::close);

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
