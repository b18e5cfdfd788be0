// The backend object behind `CudaBackend`: one descriptor name and
// configuration, the device context, the device batches and neighbor graph
// reused by every compute call, and the road of a compute call. What each
// descriptor family does on that road lives in the family's folder, behind
// `DescriptorFamily`.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cuda/core/batch.h"
#include "cuda/core/context.h"
#include "cuda/core/descriptor_family.h"

namespace velloquarin::cuda {

namespace py = pybind11;

struct StructureBatchArrays;
struct NeighborGraph;
class BispectrumTableCache;
class NepCudaModel;
struct Dpa4ModelHolder;
class Dpa4cCudaModel;
class FamilyState;

// Deleting a context closes it first (CudaContext's destructor does so).
using ContextHandle = std::unique_ptr<CudaContext>;

// Each engine is released in its own way, defined by its family.
struct EngineRelease {
    void operator()(BispectrumTableCache* cache) const noexcept;
    void operator()(NepCudaModel* model) const noexcept;
    void operator()(Dpa4ModelHolder* holder) const noexcept;
    void operator()(Dpa4cCudaModel* model) const noexcept;
    void operator()(FamilyState* state) const noexcept;
};
template <class Engine>
using EngineHandle = std::unique_ptr<Engine, EngineRelease>;
// The slot of what a family keeps across calls (cuda/core/family_state.h).
using FamilyStateSlot = EngineHandle<FamilyState>;

class Backend {
public:
    Backend(std::string name, py::dict config);
    ~Backend();
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    // Serves one batch; serialised with other compute and close calls.
    py::object compute(py::object batch, py::object control);
    // Idempotent; waits for a running compute call first.
    void close();
    // Needs no lock and still answers after close.
    py::dict metadata() const;

    std::string name;
    py::dict config;
    std::int64_t feature_count = 0;
    ContextHandle context;
    // At most one engine is set, by the family of the name.
    EngineHandle<BispectrumTableCache> bispectrum_cache;  // "SO4", "SNAP", "LBispectrum" only
    EngineHandle<NepCudaModel> nep_model;                 // "NEP" only
    EngineHandle<Dpa4ModelHolder> dpa4_model;             // "DPA4" only
    EngineHandle<Dpa4cCudaModel> dpa4c_model;             // "DPA4C" only
    // What a family builds at its first compute and keeps across calls;
    // empty until then and for the families that keep nothing.
    FamilyStateSlot family_state;
    FamilyStateSlot& extended_state = family_state;  // the name the extended families use
    DeviceBatch source_batch;
    DeviceBatch expanded_batch;
    // Held through a pointer so that this header needs no graph header.
    std::unique_ptr<NeighborGraph> graph;
    std::mutex mutex;
    bool closed = false;

    // Thread that holds `mutex`, so that a control method calling back into
    // its own backend is refused instead of waiting for itself forever.
    std::atomic<std::thread::id> lock_owner{};

private:
    void throw_if_closed() const;
    void upload_source_batch(const StructureBatch& view);
    FamilyOutcome run_device_work(const FamilyCall& call);
    FamilyOutcome run_device_work_within_capacity(const FamilyCall& call);
    void release_call_buffers() noexcept;
    void release_device_resources() noexcept;

    const DescriptorFamily& family_;
    // Device work has run since the per-call buffers were last released, so
    // they may hold memory from it.
    bool call_buffers_may_be_held_ = false;
};

// The feature count fixed at construction; 0 for "NEP" until its model is read.
std::int64_t backend_feature_count(const Backend& backend, const py::dict& config);

// The result of the families that give one row of values per atom.
py::dict atom_level_result(const FamilyCall& call, HostValues values, std::int64_t features, py::list labels);

}  // namespace velloquarin::cuda
