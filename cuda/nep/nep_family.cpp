// The "NEP" branch of the backend: the device model read from the model file
// when the backend is made, and per call the element check, the upload, the
// supercell expansion, the cell list and the descriptor kernels.
#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "cuda/core/backend.h"
#include "cuda/core/interpreter_lock.h"
#include "cuda/core/params.h"
#include "cuda/core/results.h"
#include "cuda/core/structure_batch_reader.h"
#include "cuda/nep/nep.h"
#include "cuda/nep/nep_model_file.h"

namespace velloquarin::cuda {

namespace {

// Reads the model file (or reuses the process's cached model) and keeps only
// its descriptor tables, on the device.
void build_nep_model(Backend& backend) {
    const std::string model_path = param_string(backend.config, "model_path", "");
    if (model_path.empty()) {
        throw std::invalid_argument("CUDA NEP backend requires model_path");
    }
    NepCalculatorSettings settings;
    settings.model_path = model_path;
    settings.model_digest = param_string(backend.config, "model_digest", "");
    settings.num_threads = 0;
    const NepDescriptorParameters parameters = nep_descriptor_parameters(make_nep_calculator(settings));
    backend.feature_count = parameters.descriptor_dimension;
    backend.nep_model.reset(new NepCudaModel(*backend.context, parameters));
}

void check_nep_elements(const NepCudaModel& model, const StructureBatch& view) {
    for (std::int64_t i = 0; i < view.n_atoms; ++i) {
        if (!model.has_atomic_number(view.numbers[i])) {
            throw std::invalid_argument("structure contains an element not present in the NEP model: " +
                                        std::to_string(view.numbers[i]));
        }
    }
}

// Uploads the batch, replicates small periodic cells and computes one row per
// source atom; runs no Python code.
HostValues nep_descriptors(Backend& backend, const StructureBatch& view) {
    const NepCudaModel& model = *backend.nep_model;
    CudaContext& context = *backend.context;
    const double cutoff = std::max(model.radial_cutoff_max, model.angular_cutoff_max);
    upload_structure_batch(backend.source_batch, context, view);
    if (expand_nep_batch(backend.expanded_batch, context, backend.source_batch, view, cutoff)) {
        const DeviceBatch& expanded = backend.expanded_batch;
        StructureBatch expanded_view;
        expanded_view.cells = expanded.host_cells.data();
        expanded_view.pbc = expanded.host_pbc.data();
        expanded_view.offsets = expanded.host_offsets.data();
        expanded_view.n_structures = expanded.n_structures;
        expanded_view.n_atoms = expanded.n_atoms;
        ensure_nep_output(context, expanded, model);
        build_nep_neighbor_list(*backend.graph, context, backend.expanded_batch, expanded_view, cutoff);
        return compute_nep_descriptors(context, expanded, *backend.graph, model);
    }
    ensure_nep_output(context, backend.source_batch, model);
    build_nep_neighbor_list(*backend.graph, context, backend.source_batch, view, cutoff);
    return compute_nep_descriptors(context, backend.source_batch, *backend.graph, model);
}

class NepFamily final : public DescriptorFamily {
public:
    bool serves(const std::string& name) const override { return name == "NEP"; }

    // Known once the model file is read.
    std::int64_t feature_count(const std::string&, const py::dict&) const override { return 0; }

    void make_engine(Backend& backend) const override { build_nep_model(backend); }

    // After the element check, and only when there are atoms.
    bool uploads_batch_itself() const override { return true; }

    FamilyOutcome compute(Backend& backend, const FamilyCall& call) const override {
        const StructureBatch& view = call.arrays.view;
        FamilyOutcome outcome;
        HostValues values;
        if (view.n_atoms == 0) {
            // Nothing is uploaded and nothing runs, so there is nothing to cancel.
            outcome.cancellable = false;
        } else {
            check_nep_elements(*backend.nep_model, view);
            GilRelease release;
            values = nep_descriptors(backend, view);
        }
        const std::int64_t features = backend.feature_count;
        outcome.result = [&call, features, values = std::move(values)]() mutable {
            return atom_level_result(call, std::move(values), features, nep_labels(features));
        };
        return outcome;
    }
};

}  // namespace

void EngineRelease::operator()(NepCudaModel* model) const noexcept { delete model; }

const DescriptorFamily& nep_family() {
    static const NepFamily family;
    return family;
}

}  // namespace velloquarin::cuda
