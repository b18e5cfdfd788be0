// The backend's slot for the loaded "DPA4" network, free of pybind11 so the
// device code and C++ tests can include it.
#pragma once

#include <memory>

namespace velloquarin::cuda {

struct Dpa4Model;

// The backend's slot for the model; empty until a model is loaded.
struct Dpa4ModelHolder {
    Dpa4Model* model = nullptr;
    ~Dpa4ModelHolder();
};

struct Dpa4ModelRelease {
    void operator()(Dpa4Model* model) const noexcept;
};
using Dpa4ModelPointer = std::unique_ptr<Dpa4Model, Dpa4ModelRelease>;

// The model's graph cutoff, 0 for an empty holder.
double dpa4_model_cutoff(const Dpa4ModelHolder& holder);
void reset_dpa4_model(Dpa4ModelHolder& holder) noexcept;
// Frees what a forward pass keeps for the next (the per-atom index buffers
// and the range flag); the weights stay.
void release_dpa4_call_buffers(Dpa4ModelHolder& holder) noexcept;
// Stores the model, then releases the one the holder held before.
void install_dpa4_model(Dpa4ModelHolder& holder, Dpa4ModelPointer model) noexcept;

}  // namespace velloquarin::cuda
