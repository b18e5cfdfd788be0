// The "DPA4" and "DPA4C" branch of the backend: the network loaded from the
// checkpoint payload when the backend is made, and per call the type indices,
// the distance-sorted graph at the model's cutoff and the forward pass.
#include <pybind11/numpy.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cuda/core/backend.h"
#include "cuda/core/interpreter_lock.h"
#include "cuda/core/params.h"
#include "cuda/core/results.h"
#include "cuda/core/structure_batch_reader.h"
#include "cuda/dpa4/dpa4.h"
#include "cuda/dpa4/dpa4_neighbor_bound.h"
#include "cuda/dpa4/dpa4c.h"
#include "cuda/graph/neighbor_graph.h"

namespace velloquarin::cuda {

namespace {

bool is_dpa4(const std::string& name) { return name == "DPA4"; }

// Index of every atom's element in the checkpoint type map of a DPA payload.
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
            throw std::invalid_argument(
                name + " batch contains an element absent from the checkpoint type map: " + std::to_string(number));
        }
        types[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(j);
    }
    return types;
}

// The network's rows for a batch with atoms; runs no Python code. A "DPA4"
// batch whose lattices alone give rows beyond the network's bound is refused
// first; then the output is requested, so that a call that cannot fit fails
// before it queued the graph and the forward pass.
HostValues dpa_descriptors(Backend& backend, const StructureBatch& view, const std::vector<std::int32_t>& types) {
    const bool dpa4 = is_dpa4(backend.name);
    const double cutoff = dpa4 ? dpa4_model_cutoff(*backend.dpa4_model) : backend.dpa4c_model->rcut;
    if (dpa4) {
        check_dpa4_lattice_neighbors(view, cutoff);
        backend.context->ensure_output(dpa4_output_count(view.n_atoms));
    } else {
        backend.dpa4c_model->reserve_output(*backend.context, view.n_atoms);
    }
    // "DPA4" breaks ties by image and stores single-precision vectors; "DPA4C" does neither.
    build_neighbor_graph(*backend.graph, *backend.context, backend.source_batch, view, cutoff,
                         /*image_tie_break=*/dpa4, /*float32_vectors=*/dpa4, /*include_self=*/false,
                         /*wrap_positions=*/true, /*inclusive_cutoff=*/true, GraphOrdering::dpa);
    return dpa4 ? dpa4_forward(*backend.dpa4_model, *backend.context, backend.source_batch, *backend.graph, types)
                : backend.dpa4c_model->compute(*backend.context, backend.source_batch, *backend.graph, types);
}

class DpaFamily final : public DescriptorFamily {
public:
    bool serves(const std::string& name) const override { return name == "DPA4" || name == "DPA4C"; }

    // The weights went to the device when the backend was made.
    bool reads_payload_when_made() const override { return true; }

    std::int64_t feature_count(const std::string& name, const py::dict& config) const override {
        return model_payload_feature_count(config, name);
    }

    void make_engine(Backend& backend) const override {
        if (is_dpa4(backend.name)) {
            EngineHandle<Dpa4ModelHolder> holder(new Dpa4ModelHolder());
            load_dpa4_model(*holder, *backend.context, model_payload(backend.config, backend.name));
            backend.dpa4_model = std::move(holder);
        } else {
            backend.dpa4c_model.reset(
                new Dpa4cCudaModel(*backend.context, model_payload(backend.config, backend.name)));
        }
    }

    // Type indices also for a batch without atoms, so a bad payload fails it
    // too; the labels before any device work, so bad ones fail the call first.
    FamilyOutcome compute(Backend& backend, const FamilyCall& call) const override {
        const std::vector<std::int32_t> types = model_type_indices(call.config, call.arrays, backend.name);
        py::list labels = model_payload_labels(call.config, backend.name, backend.feature_count);
        HostValues values;
        if (call.arrays.view.n_atoms > 0) {
            GilRelease release;
            values = dpa_descriptors(backend, call.arrays.view, types);
        }
        FamilyOutcome outcome;
        outcome.result = [&backend, &call, labels = std::move(labels), values = std::move(values)]() mutable {
            return atom_level_result(call, std::move(values), backend.feature_count, std::move(labels));
        };
        return outcome;
    }

    // The per-call buffers of the network; its weights stay.
    void release_call_buffers(Backend& backend) const noexcept override {
        if (backend.dpa4_model) {
            release_dpa4_call_buffers(*backend.dpa4_model);
        }
        if (backend.dpa4c_model) {
            backend.dpa4c_model->release_call_buffers();
        }
    }
};

}  // namespace

void EngineRelease::operator()(Dpa4ModelHolder* holder) const noexcept {
    reset_dpa4_model(*holder);
    delete holder;
}

void EngineRelease::operator()(Dpa4cCudaModel* model) const noexcept { delete model; }

const DescriptorFamily& dpa_family() {
    static const DpaFamily family;
    return family;
}

}  // namespace velloquarin::cuda
