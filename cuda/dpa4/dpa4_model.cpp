// Ownership of the loaded "DPA4" network: release, the holder's swap and reset.
#include "cuda/dpa4/dpa4_model.h"

#include "cuda/dpa4/dpa4_holder.h"

namespace velloquarin::cuda {

namespace {

// A later forward pass finds these slots empty and grows them again.
void release_call_buffers(Dpa4Model& model) noexcept {
    model.range_flag.release();
    model.active_flags.release();
    model.type_indices.release();
}

}  // namespace

// Accepts null, so reset and install can pass whatever the holder held. Every slot group is
// released before the model object is deleted.
void destroy_dpa4_model(Dpa4Model* model) noexcept {
    if (model == nullptr) {
        return;
    }
    release_call_buffers(*model);
    for (auto& block : model->block_slots) {
        for (auto& slot : block) {
            slot.release();
        }
    }
    for (auto& slot : model->model_slots) {
        slot.release();
    }
    for (auto& slot : model->index_slots) {
        slot.release();
    }
    delete model;
}

void Dpa4ModelRelease::operator()(Dpa4Model* model) const noexcept { destroy_dpa4_model(model); }

void install_dpa4_model(Dpa4ModelHolder& holder, Dpa4ModelPointer model) noexcept {
    Dpa4Model* previous = holder.model;
    // The holder points at the new model before the old one is destroyed, so it never holds a
    // pointer to a destroyed model.
    holder.model = model.release();
    destroy_dpa4_model(previous);
}

Dpa4ModelHolder::~Dpa4ModelHolder() { reset_dpa4_model(*this); }

double dpa4_model_cutoff(const Dpa4ModelHolder& holder) { return holder.model ? holder.model->rcut : 0.0; }

void reset_dpa4_model(Dpa4ModelHolder& holder) noexcept {
    Dpa4Model* model = holder.model;
    // Clearing the pointer first leaves the holder empty rather than dangling, and a second reset
    // then does nothing.
    holder.model = nullptr;
    destroy_dpa4_model(model);
}

void release_dpa4_call_buffers(Dpa4ModelHolder& holder) noexcept {
    if (holder.model != nullptr) {
        release_call_buffers(*holder.model);
    }
}

}  // namespace velloquarin::cuda
