// Reads the Python batch object of a compute call into arrays of fixed element
// types and a checked StructureBatch view. Call with the interpreter lock held.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

#include "cuda/core/structure_batch.h"

namespace velloquarin::cuda {

namespace py = pybind11;

constexpr int kBatchArrayFlags = py::array::c_style | py::array::forcecast;

template <class T>
using BatchArray = py::array_t<T, kBatchArrayFlags>;

// The converted batch arrays and the view into them; lives for one compute
// call. The view points at data private to this record, never at the caller's
// arrays: the interpreter lock is released during the upload, and another
// thread could otherwise change what was validated.
struct StructureBatchArrays {
    BatchArray<std::int32_t> numbers;
    BatchArray<double> positions;
    BatchArray<double> cells;
    BatchArray<std::int32_t> pbc;
    // The converted offsets themselves (the caller's array when it already was
    // C-contiguous int64): the "row_offsets" of atom-level results.
    BatchArray<std::int64_t> offsets;
    // What the view's offsets point at: `offsets`, or a copy when that is the caller's data.
    BatchArray<std::int64_t> private_offsets;
    StructureBatch view;

    const BatchArray<std::int64_t>& offsets_object() const { return offsets; }
};

// Reads the attributes numbers, positions, cells, pbc and offsets, checks their
// shapes and lengths and validates the view (std::invalid_argument on failure).
// A missing attribute raises Python's AttributeError.
StructureBatchArrays read_structure_batch(py::handle batch);

}  // namespace velloquarin::cuda
