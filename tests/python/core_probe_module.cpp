// Test-only module: the shared readers, result builders and batch reader of
// the backend core, reachable from pytest without a backend. Never installed.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cuda/core/context.h"
#include "cuda/core/params.h"
#include "cuda/core/results.h"
#include "cuda/core/descriptor_family.h"
#include "cuda/core/settings_snapshot.h"
#include "cuda/core/structure_batch_reader.h"

namespace py = pybind11;
namespace vq = velloquarin::cuda;

namespace {

// Builds a new NumPy array of `count` elements; with no base object given, pybind11 copies the
// data, so the result does not depend on the source buffer staying alive.
template <class T>
py::array_t<T> copy_of(const T* data, std::int64_t count) {
    return py::array_t<T>(static_cast<py::ssize_t>(count), data);
}

// Turns the pointer into an integer, which Python can compare with the data address of an array it
// passed in.
std::uintptr_t address_of(const void* pointer) { return reinterpret_cast<std::uintptr_t>(pointer); }

// What read_structure_batch produced: the converted offsets object, the view's
// contents and the addresses it points at.
py::dict read_structure_batch(py::handle batch) {
    // `view` refers into `arrays`, so every read of `view` happens here, before `arrays` is
    // destroyed at return.
    const vq::StructureBatchArrays arrays = vq::read_structure_batch(batch);
    const vq::StructureBatch& view = arrays.view;
    py::dict pointers;
    pointers["numbers"] = address_of(view.numbers);
    pointers["positions"] = address_of(view.positions);
    pointers["cells"] = address_of(view.cells);
    pointers["pbc"] = address_of(view.pbc);
    pointers["offsets"] = address_of(view.offsets);
    py::dict result;
    result["offsets_object"] = arrays.offsets_object();
    result["n_structures"] = view.n_structures;
    result["n_atoms"] = view.n_atoms;
    // Lengths follow the batch layout: three coordinates per atom, a 3x3 cell and three periodic
    // flags per structure, and n_structures + 1 offsets. For example, 2 structures with 5 atoms
    // give 15 positions, 18 cell values, 6 flags and 3 offsets.
    result["numbers"] = copy_of(view.numbers, view.n_atoms);
    result["positions"] = copy_of(view.positions, 3 * view.n_atoms);
    result["cells"] = copy_of(view.cells, 9 * view.n_structures);
    result["pbc"] = copy_of(view.pbc, 3 * view.n_structures);
    result["offsets"] = copy_of(view.offsets, view.n_structures + 1);
    result["pointers"] = pointers;
    return result;
}

// Fills the first `written` output values of a fresh context with 0.5, 1.5, ...
// and downloads `count` of them with the interpreter lock released.
vq::HostValues download_output(std::uint64_t written, std::uint64_t count) {
    // A fresh context on device 0 for each call, so earlier calls leave no output behind.
    vq::CudaContext context(0);
    std::vector<double> host(written);
    // For example, written = 3 gives 0.5, 1.5 and 2.5.
    for (std::uint64_t i = 0; i < written; ++i) {
        host[i] = static_cast<double>(i) + 0.5;
    }
    // With written zero, no output buffer is requested and nothing is copied; count still goes to
    // the download unchanged.
    if (written > 0) {
        double* output = context.ensure_output(written);
        // The copy is queued on the context's stream, and `host` lives until this function
        // returns, which is after the download call.
        vq::check_cuda(
            cudaMemcpyAsync(output, host.data(), written * sizeof(double), cudaMemcpyHostToDevice, context.stream),
            "could not fill the output");
    }
    // `count` may differ from `written`, so callers can ask for fewer or more values than were
    // filled.
    return vq::download_output_without_gil(context, count);
}

}  // namespace

// The name given here must match the built module's file name for the import to succeed.
PYBIND11_MODULE(_vq_core_probe, m) {
    m.def(
        "settings_snapshot",
        [](const py::dict& config, const std::string& name) {
            // An empty name, the default, gives false without looking up a descriptor family.
            const bool network = !name.empty() && vq::descriptor_family(name).reads_payload_when_made();
            return vq::settings_snapshot(config, network);
        },
        py::arg("config"), py::arg("name") = "");
    m.def("param_int", &vq::param_int);
    m.def("param_double", &vq::param_double);
    m.def("param_string", [](const py::dict& params, const std::string& key, const std::string& default_value) {
        // Returned as bytes, so Python gets the raw string without decoding it to str.
        return py::bytes(vq::param_string(params, key, default_value));
    });
    m.def("param_bool", &vq::param_bool);
    m.def("param_object", &vq::param_object);
    m.def("param_species", &vq::param_species);
    m.def("param_float_array", &vq::param_float_array);
    m.def("per_species_values", &vq::per_species_values);
    m.def("expected_feature_count", &vq::expected_feature_count);
    m.def("mapped_species_values", &vq::mapped_species_values);
    m.def("element_symbols",
          [] { return std::vector<std::string>(vq::element_symbols.begin(), vq::element_symbols.end()); });
    m.def("model_payload", &vq::model_payload);
    m.def("model_payload_feature_count", &vq::model_payload_feature_count);

    m.def("check_result_width", &vq::check_result_width);
    // Wrapped in a lambda so Python reads the constant by calling a function.
    m.def("max_result_columns", [] { return vq::kMaxResultColumns; });
    m.def("to_float64_matrix", &vq::to_float64_matrix);
    m.def("to_int64_array", &vq::to_int64_array);
    m.def("descriptor_labels", &vq::descriptor_labels);
    m.def("generic_labels", &vq::generic_labels);
    m.def("nep_labels", &vq::nep_labels);
    m.def("model_payload_labels", &vq::model_payload_labels);
    m.def("descriptor_metadata", &vq::descriptor_metadata);
    m.def("make_descriptor_result", &vq::make_descriptor_result);
    m.def("download_output", &download_output);

    m.def("read_structure_batch", &read_structure_batch);
}
