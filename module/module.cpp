// The _cuda extension module.
#include <pybind11/pybind11.h>

#include "cuda/core/context.h"

namespace py = pybind11;

PYBIND11_MODULE(_cuda, m) {
    m.doc() = "Velloquarin optional CUDA backend";
    static py::exception<velloquarin::cuda::CudaUnavailable> unavailable(m, "CudaUnavailable", PyExc_ImportError);
    static py::exception<velloquarin::cuda::CudaOutOfMemory> out_of_memory(m, "CudaOutOfMemory", PyExc_MemoryError);
}
