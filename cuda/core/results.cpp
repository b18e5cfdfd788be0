#include "cuda/core/results.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include "cuda/core/interpreter_lock.h"

namespace velloquarin::cuda {

namespace {

// Wide results carry tens of thousands of labels (a 256-atom matrix has
// 65,536): each is formatted in place and becomes a str of its exact length
// in a list made at its final size, about a third of the cost of building
// std::strings and appending py::str objects.
py::list make_labels(const std::string& prefix, std::int64_t first, std::int64_t count) {
    py::list labels(static_cast<py::ssize_t>(count));
    // The prefix, then at most 20 characters of an int64.
    std::string text = prefix + std::string(24, '\0');
    char* const digits = text.data() + prefix.size();
    for (std::int64_t i = 0; i < count; ++i) {
        const char* const end = std::to_chars(digits, text.data() + text.size(), first + i).ptr;
        PyObject* label = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(end - text.data()));
        if (label == nullptr) {
            throw py::error_already_set();
        }
        PyList_SET_ITEM(labels.ptr(), static_cast<Py_ssize_t>(i), label);
    }
    return labels;
}

// The last label list made, kept for the next result of its prefix: labels
// depend only on the name and the width, so a backend's repeated calls share
// the (immutable) strings, 46,656 of them in 0.2 ms instead of 4 ms, and each
// result still gets a list of its own. One list at most, read and replaced
// only with the interpreter lock held; never freed, since the interpreter may
// be gone when the process ends.
//
// Making any list can run the collector, and with it Python code (a
// collector callback, a __del__, another thread while the collector waits)
// that computes labels of another prefix and replaces the kept list. So a
// reader holds a reference of its own for as long as it copies, and a
// replacement drops the old list only once the new state is complete.
struct KeptLabels {
    std::string prefix;
    std::int64_t first = 0;
    py::object labels;
};

KeptLabels& kept_labels() {
    static auto* kept = new KeptLabels();
    return *kept;
}

// The kept list when it starts with the `count` labels asked for, else null.
py::object kept_labels_for(const std::string& prefix, std::int64_t first, std::int64_t count) {
    const KeptLabels& kept = kept_labels();
    if (kept.labels && kept.prefix == prefix && kept.first == first && PyList_GET_SIZE(kept.labels.ptr()) >= count) {
        return kept.labels;
    }
    return py::object();
}

void keep_labels(std::string prefix, std::int64_t first, py::list labels) {
    KeptLabels& kept = kept_labels();
    const py::object replaced = std::move(kept.labels);  // dropped on return, once the state is whole
    kept.prefix = std::move(prefix);
    kept.first = first;
    kept.labels = std::move(labels);
}

// A new list of the first `count` items of `labels`, which the caller holds.
py::list list_head(const py::object& labels, std::int64_t count) {
    PyObject* head = PyList_GetSlice(labels.ptr(), 0, static_cast<Py_ssize_t>(count));
    if (head == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::list>(head);
}

py::list labels_from(const std::string& prefix, std::int64_t first, std::int64_t count) {
    check_result_width(0, count);
    count = std::max<std::int64_t>(count, 0);
    if (const py::object kept = kept_labels_for(prefix, first, count)) {
        return list_head(kept, count);
    }
    py::list labels = make_labels(prefix, first, count);
    py::list copy = list_head(labels, count);
    keep_labels(prefix, first, std::move(labels));
    return copy;
}

py::object execution_threads(const py::dict& params) {
    py::object execution = param_value(params, "execution");
    if (!execution) {
        return py::none();
    }
    const py::dict settings = as_dict(execution);
    return settings.contains("num_threads") ? py::object(settings["num_threads"]) : py::object(py::none());
}

template <class Host>
Host download_words_without_gil(const typename Host::value_type* device, std::uint64_t count, CudaContext& context,
                                const char* message) {
    using Word = typename Host::value_type;
    if (count == 0) {
        return {};
    }
    Host host(count);
    GilRelease release;
    check_cuda(cudaMemcpyAsync(host.data(), device, count * sizeof(Word), cudaMemcpyDeviceToHost, context.stream),
               message);
    context.synchronize();
    return host;
}

}  // namespace

namespace {

void check_values_shape(const HostValues& values, std::int64_t rows, std::int64_t cols) {
    const bool valid_shape = rows >= 0 && cols >= 0 &&
                             (cols == 0 || rows <= std::numeric_limits<std::int64_t>::max() / cols) &&
                             static_cast<std::uint64_t>(rows * cols) == values.size();
    if (!valid_shape) {
        throw std::runtime_error("descriptor values do not match their shape");
    }
    check_result_width(rows, cols);
}

std::vector<py::ssize_t> matrix_shape(std::int64_t rows, std::int64_t cols) {
    return {static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)};
}

// Results reach gigabytes: arrays take over the vector instead of a copy of it.
py::capsule values_keeper(HostValues values, HostValues*& storage) {
    auto owner = std::make_unique<HostValues>(std::move(values));
    const py::capsule keeper(owner.get(), [](void* vector) { delete static_cast<HostValues*>(vector); });
    storage = owner.release();
    return keeper;
}

}  // namespace

py::array_t<double> to_float64_matrix(HostValues values, std::int64_t rows, std::int64_t cols) {
    check_values_shape(values, rows, cols);
    if (values.empty()) {
        return py::array_t<double>(matrix_shape(rows, cols));
    }
    HostValues* storage = nullptr;
    const py::capsule keeper = values_keeper(std::move(values), storage);
    return py::array_t<double>(matrix_shape(rows, cols), storage->data(), keeper);
}

std::pair<py::array_t<double>, py::array_t<double>> to_float64_matrix_pair(HostValues values, std::int64_t rows,
                                                                           std::int64_t first_cols,
                                                                           std::int64_t second_cols) {
    check_result_width(rows, first_cols);
    check_result_width(rows, second_cols);
    check_values_shape(values, rows, first_cols + second_cols);
    if (values.empty()) {
        return {py::array_t<double>(matrix_shape(rows, first_cols)),
                py::array_t<double>(matrix_shape(rows, second_cols))};
    }
    HostValues* storage = nullptr;
    const py::capsule keeper = values_keeper(std::move(values), storage);
    return {py::array_t<double>(matrix_shape(rows, first_cols), storage->data(), keeper),
            py::array_t<double>(matrix_shape(rows, second_cols), storage->data() + rows * first_cols, keeper)};
}

py::array_t<std::int64_t> to_int64_array(const std::vector<std::int64_t>& values) {
    py::array_t<std::int64_t> array(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), array.mutable_data());
    return array;
}

py::list descriptor_labels(const py::dict& params, const std::string& name, std::int64_t feature_count) {
    check_result_width(0, feature_count);
    if (py::object given = param_value(params, "_cuda_labels")) {
        py::list labels = as_list(given);
        if (static_cast<std::int64_t>(py::len(labels)) == feature_count) {
            return labels;
        }
    }
    return generic_labels(name, feature_count);
}

py::list generic_labels(const std::string& name, std::int64_t count) { return labels_from(name + ":", 0, count); }

py::list nep_labels(std::int64_t count) { return labels_from("nep:q", 1, count); }

py::list model_payload_labels(const py::dict& params, const std::string& name, std::int64_t feature_count) {
    const py::dict payload = model_payload(params, name);
    if (!payload.contains("labels")) {
        return generic_labels(name, feature_count);
    }
    const py::object labels = payload["labels"];
    try {
        return as_list(labels);
    } catch (const py::error_already_set&) {
        throw std::invalid_argument(name + " CUDA model payload has invalid labels");
    }
}

py::dict descriptor_metadata(const py::dict& params, const std::string& name) {
    py::dict execution;
    execution["device"] = "cuda";
    execution["num_threads"] = execution_threads(params);
    py::dict metadata;
    metadata["descriptor"] = name;
    metadata["backend"] = "velloquarin-cuda";
    metadata["execution"] = execution;
    return metadata;
}

py::dict make_descriptor_result(HostValues values, std::int64_t rows, std::int64_t cols, const std::string& name,
                                const py::dict& params, bool structure_level,
                                const std::vector<std::int64_t>& row_offsets) {
    check_result_width(rows, cols);
    py::dict result;
    result["values"] = to_float64_matrix(std::move(values), rows, cols);
    result["level"] = structure_level ? "structure" : "atom";
    if (!structure_level) {
        result["row_offsets"] = to_int64_array(row_offsets);
    }
    result["labels"] = descriptor_labels(params, name, cols);
    result["metadata"] = descriptor_metadata(params, name);
    return result;
}

HostValues download_output_without_gil(CudaContext& context, std::uint64_t n) {
    GilRelease release;
    return context.download_output(n);
}

HostValues download_array_without_gil(const double* device, std::uint64_t count, CudaContext& context,
                                      const char* message) {
    return download_words_without_gil<HostValues>(device, count, context, message);
}

std::vector<std::int64_t> download_array_without_gil(const std::int64_t* device, std::uint64_t count,
                                                     CudaContext& context, const char* message) {
    return download_words_without_gil<std::vector<std::int64_t>>(device, count, context, message);
}

}  // namespace velloquarin::cuda
