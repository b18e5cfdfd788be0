#include "cuda/core/structure_batch_reader.h"

#include <stdexcept>
#include <vector>

namespace velloquarin::cuda {

namespace {

// The attribute converted with NumPy's forced cast to a C-contiguous array, or
// a null array (its Python error cleared) when the conversion fails.
template <class T>
BatchArray<T> read_batch_array(py::handle batch, const char* name) {
    py::object value = batch.attr(name);
    return BatchArray<T>::ensure(value);
}

// Whether the object has weak references: a weak reference reaches it as
// well as a strong one does. A type that keeps them where this cannot look
// is taken to have some.
bool has_weak_references(PyObject* object) {
    const Py_ssize_t offset = Py_TYPE(object)->tp_weaklistoffset;
    if (offset == 0) {
        return false;
    }
    if (offset < 0) {
        return true;
    }
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(object) + offset) != nullptr;
}

// Whether anyone but this record can reach the array's data: the caller's own
// array, a view of someone's buffer, or an array object held elsewhere,
// weakly included (a control can change such an array after validation).
bool is_shared(const py::array& array) {
    return !array.owndata() || array.ref_count() > 1 || has_weak_references(array.ptr());
}

template <class T>
BatchArray<T> private_data(const BatchArray<T>& array) {
    if (!is_shared(array)) {
        return array;
    }
    std::vector<py::ssize_t> shape(array.shape(), array.shape() + array.ndim());
    return BatchArray<T>(shape, array.data());  // copies, having no base object
}

bool has_rows_of(const py::array& array, py::ssize_t ndim, py::ssize_t row_length) {
    if (array.ndim() != ndim) {
        return false;
    }
    for (py::ssize_t axis = 1; axis < ndim; ++axis) {
        if (array.shape(axis) != row_length) {
            return false;
        }
    }
    return true;
}

bool has_valid_shapes(const StructureBatchArrays& arrays) {
    if (!arrays.numbers || !arrays.positions || !arrays.cells || !arrays.pbc || !arrays.offsets) {
        return false;
    }
    return arrays.numbers.ndim() == 1 && has_rows_of(arrays.positions, 2, 3) && has_rows_of(arrays.cells, 3, 3) &&
           has_rows_of(arrays.pbc, 2, 3) && arrays.offsets.ndim() == 1 && arrays.offsets.shape(0) >= 1;
}

bool has_consistent_lengths(const StructureBatchArrays& arrays) {
    const py::ssize_t entries = arrays.offsets.shape(0);
    return arrays.numbers.shape(0) == arrays.positions.shape(0) && entries == arrays.cells.shape(0) + 1 &&
           entries == arrays.pbc.shape(0) + 1;
}

}  // namespace

StructureBatchArrays read_structure_batch(py::handle batch) {
    StructureBatchArrays arrays;
    arrays.numbers = read_batch_array<std::int32_t>(batch, "numbers");
    arrays.positions = read_batch_array<double>(batch, "positions");
    arrays.cells = read_batch_array<double>(batch, "cells");
    arrays.pbc = read_batch_array<std::int32_t>(batch, "pbc");
    arrays.offsets = read_batch_array<std::int64_t>(batch, "offsets");
    if (!has_valid_shapes(arrays)) {
        throw std::invalid_argument("invalid StructureBatch array shapes");
    }
    if (!has_consistent_lengths(arrays)) {
        throw std::invalid_argument("StructureBatch arrays have inconsistent lengths");
    }

    arrays.numbers = private_data(arrays.numbers);
    arrays.positions = private_data(arrays.positions);
    arrays.cells = private_data(arrays.cells);
    arrays.pbc = private_data(arrays.pbc);
    arrays.private_offsets = private_data(arrays.offsets);

    StructureBatch& view = arrays.view;
    view.numbers = arrays.numbers.data();
    view.positions = arrays.positions.data();
    view.cells = arrays.cells.data();
    view.pbc = arrays.pbc.data();
    view.offsets = arrays.private_offsets.data();
    view.n_structures = arrays.offsets.shape(0) - 1;
    view.n_atoms = arrays.numbers.shape(0);
    validate_structure_batch(view);
    return arrays;
}

}  // namespace velloquarin::cuda
