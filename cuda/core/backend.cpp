#include "cuda/core/backend.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "cuda/core/interpreter_lock.h"
#include "cuda/core/params.h"
#include "cuda/core/results.h"
#include "cuda/core/structure_batch_reader.h"
#include "cuda/extended/extended_descriptors_common.h"
#include "cuda/graph/neighbor_list.h"
#include "cuda/local/local_descriptors.h"
#include "cuda/nep/nep.h"
#include "cuda/nep/nep_model_file.h"

namespace velloquarin::cuda {

namespace {

const char* const kUnsupportedDescriptor = "CUDA backend does not support this descriptor";
const char* const kBackendClosed = "CUDA backend is closed";
const char* const kBackendBusy = "CUDA backend is busy in this thread";
const char* const kCancelled = "descriptor computation cancelled";

// Columns of a "NeighborList" row: dx, dy, dz, distance.
constexpr std::int64_t kNeighborListFeatures = 4;
constexpr std::int64_t kPairRecordColumns = 5;

bool is_neighbor_list(const std::string& name) { return name == "NeighborList"; }
bool is_nep(const std::string& name) { return name == "NEP"; }
bool is_dpa_network(const std::string& name) { return name == "DPA4" || name == "DPA4C"; }
bool needs_bispectrum_cache(const std::string& name) {
    return name == "SO4" || name == "SNAP" || name == "LBispectrum";
}
bool is_local_descriptor(const std::string& name) {
    return name == "SphericalExpansion" || name == "SoapRadialSpectrum" || name == "SoapPowerSpectrum";
}

[[noreturn]] void throw_unsupported_descriptor() { throw std::invalid_argument(kUnsupportedDescriptor); }

// Construction-time width of a local descriptor: the formulas of the local
// family without its full option checks. A count beyond int64 is a bad
// setting here, refused before any device is touched.
std::int64_t local_feature_count_at_construction(const LocalDescriptorOptions& orders, LocalDescriptorKind kind) {
    try {
        return orders.feature_count(kind);
    } catch (const CudaOutOfMemory& too_large) {
        throw std::invalid_argument(too_large.what());
    }
}

// Holds a backend's mutex for one compute or close call. The mutex is waited
// for with the interpreter lock released, so the holder (which needs the
// interpreter lock between its device steps) can always finish.
class BackendLock {
public:
    explicit BackendLock(Backend& backend) : backend_(backend) {
        if (backend_.lock_owner.load() == std::this_thread::get_id()) {
            throw std::runtime_error(kBackendBusy);
        }
        {
            GilRelease release;
            backend_.mutex.lock();
        }
        backend_.lock_owner.store(std::this_thread::get_id());
    }
    ~BackendLock() {
        backend_.lock_owner.store(std::thread::id());
        backend_.mutex.unlock();
    }
    BackendLock(const BackendLock&) = delete;
    BackendLock& operator=(const BackendLock&) = delete;

private:
    Backend& backend_;
};

// The end of every family's device work: one last cancellation check, then
// one completion per structure.
void finish_structures(const py::object& control, std::int64_t structures) {
    throw_if_cancelled(control);
    for (std::int64_t s = 0; s < structures; ++s) {
        control_mark_completed(control);
    }
}

NeighborListOptions read_neighbor_list_options(const py::dict& config) {
    NeighborListOptions options;
    options.cutoff = param_double(config, "cutoff", options.cutoff);
    options.full_neighbor_list = param_bool(config, "full_neighbor_list", options.full_neighbor_list);
    options.self_pairs = param_bool(config, "self_pairs", options.self_pairs);
    return options;
}

LocalDescriptorOptions read_local_options(const py::dict& config) {
    LocalDescriptorOptions options;
    options.species = param_species(config);
    options.cutoff = param_double(config, "cutoff", options.cutoff);
    options.density_width = param_double(config, "density_width", options.density_width);
    options.max_radial = param_int(config, "max_radial", options.max_radial);
    options.max_angular = param_int(config, "max_angular", options.max_angular);
    return options;
}

py::list neighbor_list_labels() {
    py::list labels;
    for (const char* label : {"dx", "dy", "dz", "distance"}) {
        labels.append(label);
    }
    return labels;
}

}  // namespace

// ---------------------------------------------------------------- construction

std::int64_t backend_feature_count(const Backend& backend, const py::dict& config) {
    const std::string& name = backend.name;
    if (is_neighbor_list(name)) {
        return kNeighborListFeatures;
    }
    if (is_dpa_network(name)) {
        return model_payload_feature_count(config, name);
    }
    // Read for every remaining name, so a setting that does not convert
    // fails the construction whatever the descriptor.
    LocalDescriptorOptions orders;
    orders.species = param_species(config);
    orders.max_radial = param_int(config, "max_radial", orders.max_radial);
    orders.max_angular = param_int(config, "max_angular", orders.max_angular);
    if (is_local_descriptor(name)) {
        return local_feature_count_at_construction(orders, local_descriptor_kind(name));
    }
    if (config.contains("_cuda_feature_count")) {
        const py::object given = config["_cuda_feature_count"];
        if (!given.is_none()) {
            const std::int64_t count = as_int64(given);
            return count < 0 ? 0 : count;
        }
    }
    if (is_extended_descriptor(name)) {
        return 0;  // learnt from the first result
    }
    throw_unsupported_descriptor();
}

Backend::Backend(std::string descriptor_name, py::dict configuration)
    : name(std::move(descriptor_name)), config(std::move(configuration)) {
    // Before any device call, so a bad name or bad orders never touch the GPU.
    feature_count = is_nep(name) ? 0 : backend_feature_count(*this, config);
    context = std::make_unique<CudaContext>(0);
    build_engine();
}

// One engine per family that needs one. The families that are not part of
// this build refuse their names here, after the device has been opened.
void Backend::build_engine() {
    if (needs_bispectrum_cache(name)) {
        bispectrum_cache = std::make_unique<BispectrumTableCache>(make_bispectrum_table_cache());
    } else if (is_nep(name)) {
        build_nep_model();
    } else if (name == "DPA4") {
        auto holder = std::make_unique<Dpa4ModelHolder>();
        load_dpa4_model(*holder, *context, model_payload(config, name));
        dpa4_model = std::move(holder);
    } else if (name == "DPA4C") {
        dpa4c_model = std::make_unique<Dpa4cCudaModel>(*context, model_payload(config, name));
    }
}

// Reads the model file (or reuses the process's cached model) and keeps only
// its descriptor tables, on the device.
void Backend::build_nep_model() {
    const std::string model_path = param_string(config, "model_path", "");
    if (model_path.empty()) {
        throw std::invalid_argument("CUDA NEP backend requires model_path");
    }
    NepCalculatorSettings settings;
    settings.model_path = model_path;
    settings.model_digest = param_string(config, "model_digest", "");
    settings.num_threads = 0;
    const NepDescriptorParameters parameters = nep_descriptor_parameters(make_nep_calculator(settings));
    feature_count = parameters.descriptor_dimension;
    nep_model = std::make_unique<NepCudaModel>(*context, parameters);
}

Backend::~Backend() {
    // The last reference is gone, so nothing else can hold the mutex.
    if (!closed) {
        closed = true;
        release_device_resources();
    }
}

void Backend::close() {
    BackendLock lock(*this);
    if (closed) {
        return;
    }
    closed = true;
    release_device_resources();
}

void Backend::release_device_resources() noexcept {
    graph.release();
    expanded_batch.release();
    source_batch.release();
    if (bispectrum_cache) {
        destroy_bispectrum_table_cache(*bispectrum_cache);
        bispectrum_cache.reset();
    }
    dpa4c_model.reset();
    if (dpa4_model) {
        reset_dpa4_model(*dpa4_model);
        dpa4_model.reset();
    }
    nep_model.reset();
    if (context) {
        context->close();
        context.reset();
    }
}

py::dict Backend::metadata() const { return descriptor_metadata(config, name); }

// ---------------------------------------------------------------- control calls

namespace {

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

std::vector<std::int32_t> model_type_indices(const py::dict& config, const StructureBatchArrays& arrays,
                                             const std::string& name) {
    const py::dict payload = model_payload(config, name);
    if (!payload.contains("type_numbers")) {
        throw std::invalid_argument(name + " CUDA model payload is missing type_numbers");
    }
    using TypeNumbers = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;
    const TypeNumbers type_numbers = TypeNumbers::ensure(payload["type_numbers"]);
    if (!type_numbers || type_numbers.ndim() != 1 || type_numbers.size() == 0) {
        throw std::invalid_argument(name + " CUDA model payload has invalid type_numbers");
    }
    const std::int32_t* known = type_numbers.data();
    const py::ssize_t known_count = type_numbers.size();
    const StructureBatch& view = arrays.view;
    std::vector<std::int32_t> types(static_cast<std::size_t>(view.n_atoms));
    for (std::int64_t i = 0; i < view.n_atoms; ++i) {
        const std::int32_t number = view.numbers[i];
        py::ssize_t j = 0;
        while (j < known_count && known[j] != number) {
            ++j;
        }
        if (j == known_count) {
            throw std::invalid_argument(name + " batch contains an element absent from the checkpoint type map: " +
                                        std::to_string(number));
        }
        types[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(j);
    }
    return types;
}

// ---------------------------------------------------------------- compute road

py::object Backend::compute(py::object batch, py::object control) {
    BackendLock lock(*this);
    if (closed || !context) {
        throw std::runtime_error(kBackendClosed);
    }
    // Declared after the lock: the batch arrays are dropped before it is released.
    const StructureBatchArrays arrays = read_structure_batch(batch);
    control_reset(control, arrays.view.n_structures);
    throw_if_cancelled(control);
    if (!is_nep(name)) {
        GilRelease release;
        upload_structure_batch(source_batch, *context, arrays.view);
    }
    if (is_neighbor_list(name)) {
        return compute_neighbor_list_family(arrays, control);
    }
    if (is_nep(name)) {
        return compute_nep_family(arrays, control);
    }
    if (is_dpa_network(name)) {
        return compute_dpa_family(arrays, control);
    }
    if (is_extended_descriptor(name)) {
        return compute_extended_family(arrays, control);
    }
    if (is_local_descriptor(name)) {
        return compute_local_family(arrays, control);
    }
    // Made from "_cuda_feature_count" alone: no family computes this name.
    throw_unsupported_descriptor();
}

py::object Backend::compute_neighbor_list_family(const StructureBatchArrays& arrays, const py::object& control) {
    const NeighborListOptions options = read_neighbor_list_options(config);
    NeighborListResult pairs;
    {
        GilRelease release;
        pairs = compute_neighbor_list(graph, *context, source_batch, arrays.view, options);
    }
    finish_structures(control, arrays.view.n_structures);

    py::dict result;
    result["values"] = to_float64_matrix(std::move(pairs.values), pairs.pair_count, kNeighborListFeatures);
    result["level"] = "pair";
    result["row_offsets"] = to_int64_array(pairs.row_offsets);
    result["pair_records"] = to_float64_matrix(std::move(pairs.pair_records), pairs.pair_count, kPairRecordColumns);
    result["labels"] = neighbor_list_labels();
    result["metadata"] = metadata();
    return std::move(result);
}

py::object Backend::compute_nep_family(const StructureBatchArrays& arrays, const py::object& control) {
    const StructureBatch& view = arrays.view;
    const std::int64_t features = feature_count;
    if (view.n_atoms == 0) {
        // Nothing is uploaded and nothing runs, so there is nothing to cancel.
        for (std::int64_t s = 0; s < view.n_structures; ++s) {
            control_mark_completed(control);
        }
        return atom_level_result(arrays, {}, features, nep_labels(features));
    }
    for (std::int64_t i = 0; i < view.n_atoms; ++i) {
        if (!nep_model->has_atomic_number(view.numbers[i])) {
            throw std::invalid_argument("structure contains an element not present in the NEP model: " +
                                        std::to_string(view.numbers[i]));
        }
    }
    std::vector<double> values;
    {
        GilRelease release;
        const double cutoff = std::max(nep_model->radial_cutoff_max, nep_model->angular_cutoff_max);
        upload_structure_batch(source_batch, *context, view);
        if (expand_nep_batch(expanded_batch, *context, source_batch, view, cutoff)) {
            StructureBatch expanded_view;
            expanded_view.cells = expanded_batch.host_cells.data();
            expanded_view.pbc = expanded_batch.host_pbc.data();
            expanded_view.offsets = expanded_batch.host_offsets.data();
            expanded_view.n_structures = expanded_batch.n_structures;
            expanded_view.n_atoms = expanded_batch.n_atoms;
            build_nep_neighbor_list(graph, *context, expanded_batch, expanded_view, cutoff);
            values = compute_nep_descriptors(*context, expanded_batch, graph, *nep_model);
        } else {
            build_nep_neighbor_list(graph, *context, source_batch, view, cutoff);
            values = compute_nep_descriptors(*context, source_batch, graph, *nep_model);
        }
    }
    finish_structures(control, view.n_structures);
    return atom_level_result(arrays, std::move(values), features, nep_labels(features));
}

// "DPA4" and "DPA4C": type indices (also for a batch without atoms), the
// distance-sorted graph at the model's cutoff and the network's forward pass.
py::object Backend::compute_dpa_family(const StructureBatchArrays& arrays, const py::object& control) {
    const StructureBatch& view = arrays.view;
    const std::vector<std::int32_t> types = model_type_indices(config, arrays, name);
    const bool dpa4 = name == "DPA4";
    std::vector<double> values;
    if (view.n_atoms > 0) {
        GilRelease release;
        const double cutoff = dpa4 ? dpa4_model_cutoff(*dpa4_model) : dpa4c_model->rcut;
        // "DPA4" breaks ties by image and stores single-precision vectors; "DPA4C" does neither.
        build_neighbor_graph(graph, *context, source_batch, view, cutoff, /*image_tie_break=*/dpa4,
                             /*float32_vectors=*/dpa4, /*include_self=*/false, /*wrap_positions=*/true,
                             /*inclusive_cutoff=*/true, GraphOrdering::dpa);
        values = dpa4 ? dpa4_forward(*dpa4_model, *context, source_batch, graph, types)
                      : dpa4c_model->compute(*context, source_batch, graph, types);
    }
    finish_structures(control, view.n_structures);
    return atom_level_result(arrays, std::move(values), feature_count,
                             model_payload_labels(config, name, feature_count));
}

py::object Backend::compute_extended_family(const StructureBatchArrays& arrays, const py::object& control) {
    py::object result = compute_extended_descriptor(*context, source_batch, graph, arrays.view, name, config, control,
                                                    bispectrum_cache.get());
    finish_structures(control, arrays.view.n_structures);
    learn_feature_count(result);
    return result;
}

// An extended backend made without a usable "_cuda_feature_count" takes the
// width of its first two-dimensional "values".
void Backend::learn_feature_count(const py::object& result) {
    if (feature_count > 0 || !py::isinstance<py::dict>(result)) {
        return;
    }
    const py::dict dict = py::reinterpret_borrow<py::dict>(result);
    if (!dict.contains("values")) {
        return;
    }
    const py::array values(dict["values"]);  // a failed conversion raises its Python error
    if (values.ndim() == 2) {
        feature_count = static_cast<std::int64_t>(values.shape(1));
    }
}

py::object Backend::compute_local_family(const StructureBatchArrays& arrays, const py::object& control) {
    const LocalDescriptorOptions options = read_local_options(config);
    const LocalDescriptorKind kind = local_descriptor_kind(name);
    const std::int64_t features = local_descriptor_feature_count(options, kind);
    throw_if_cancelled(control);
    std::vector<double> values;
    {
        GilRelease release;
        build_neighbor_graph(graph, *context, source_batch, arrays.view, options.cutoff, /*image_tie_break=*/true,
                             /*float32_vectors=*/false, /*include_self=*/true, /*wrap_positions=*/false,
                             /*inclusive_cutoff=*/true, GraphOrdering::canonical);
        values = compute_local_descriptors(*context, source_batch, graph, options.species, options.cutoff,
                                           options.density_width, options.max_radial, options.max_angular, kind);
    }
    finish_structures(control, arrays.view.n_structures);
    return atom_level_result(arrays, std::move(values), features, generic_labels(name, features));
}

py::dict Backend::atom_level_result(const StructureBatchArrays& arrays, std::vector<double> values,
                                    std::int64_t features, py::list labels) const {
    py::dict result;
    result["values"] = to_float64_matrix(std::move(values), arrays.view.n_atoms, features);
    result["level"] = "atom";
    result["row_offsets"] = arrays.offsets;  // the converted array object itself
    result["labels"] = std::move(labels);
    result["metadata"] = metadata();
    return result;
}

}  // namespace velloquarin::cuda
