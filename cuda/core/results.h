// The result dict of a compute call: value arrays, labels and metadata, and the
// download of the context's output with the interpreter lock released. All of
// it runs with the interpreter lock held.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cuda/core/context.h"
#include "cuda/core/params.h"
#include "cuda/core/result_width.h"

namespace velloquarin::cuda {

namespace py = pybind11;

// A C-ordered (rows, cols) float64 array over the storage of `values` (rows x
// cols values), which the array keeps: a moved-in vector is never copied.
py::array_t<double> to_float64_matrix(HostValues values, std::int64_t rows, std::int64_t cols);
// Two C-ordered float64 arrays, (rows, first_cols) and (rows, second_cols),
// over the storage of `values` (the first's values, then the second's), which
// both keep: one download fills both.
std::pair<py::array_t<double>, py::array_t<double>> to_float64_matrix_pair(HostValues values, std::int64_t rows,
                                                                           std::int64_t first_cols,
                                                                           std::int64_t second_cols);
py::array_t<std::int64_t> to_int64_array(const std::vector<std::int64_t>& values);

// "_cuda_labels" when it has one label per column, else the generic labels.
py::list descriptor_labels(const py::dict& params, const std::string& name, std::int64_t feature_count);
// name:0, name:1, ...; empty when count <= 0.
py::list generic_labels(const std::string& name, std::int64_t count);
// nep:q1, nep:q2, ...
py::list nep_labels(std::int64_t count);
// The model payload's "labels" as given, else the generic labels.
py::list model_payload_labels(const py::dict& params, const std::string& name, std::int64_t feature_count);

// {"descriptor": name, "backend": "velloquarin-cuda",
//  "execution": {"device": "cuda", "num_threads": execution["num_threads"] or None}}
py::dict descriptor_metadata(const py::dict& params, const std::string& name);

// The result dict of an extended descriptor; "row_offsets" only at atom level.
py::dict make_descriptor_result(HostValues values, std::int64_t rows, std::int64_t cols, const std::string& name,
                                const py::dict& params, bool structure_level,
                                const std::vector<std::int64_t>& row_offsets);

// CudaContext::download_output(n) with the interpreter lock released, taken back
// also when the download throws.
HostValues download_output_without_gil(CudaContext& context, std::uint64_t n);

// `count` 8-byte values copied from `device` on the context's stream with the
// interpreter lock released (taken back also when the copy throws); failures
// report `message`. Count 0 returns an empty vector without any CUDA call.
HostValues download_array_without_gil(const double* device, std::uint64_t count, CudaContext& context,
                                      const char* message);
std::vector<std::int64_t> download_array_without_gil(const std::int64_t* device, std::uint64_t count,
                                                     CudaContext& context, const char* message);

}  // namespace velloquarin::cuda
