#include "cuda/core/backend.h"

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "cuda/core/control.h"
#include "cuda/core/interpreter_lock.h"
#include "cuda/core/results.h"
#include "cuda/core/settings_snapshot.h"
#include "cuda/core/structure_batch_reader.h"
#include "cuda/graph/neighbor_graph.h"

namespace velloquarin::cuda {

namespace {

const char* const kBackendClosed = "CUDA backend is closed";
const char* const kBackendBusy = "CUDA backend is busy in this thread";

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

void mark_structures_completed(const py::object& control, std::int64_t structures) {
    for (std::int64_t s = 0; s < structures; ++s) {
        control_mark_completed(control);
    }
}

}  // namespace

// ---------------------------------------------------------------- construction

std::int64_t backend_feature_count(const Backend& backend, const py::dict& config) {
    return descriptor_family(backend.name).feature_count(backend.name, config);
}

Backend::Backend(std::string descriptor_name, py::dict configuration)
    : name(std::move(descriptor_name)),
      config(std::move(configuration)),
      graph(std::make_unique<NeighborGraph>()),
      family_(descriptor_family(name)) {
    // Before any device call, so a bad name or bad orders never touch the GPU.
    feature_count = backend_feature_count(*this, config);
    context = std::make_unique<CudaContext>(0);
    family_.make_engine(*this);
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

// Everything that calls allocate and keep for the next: the batches, the
// graph, the context's buffers, the family's state (a fresh backend builds it
// at its first call) and what the family's engine keeps from its calls. The
// weights stay, as a fresh backend holds them from its making.
void Backend::release_call_buffers() noexcept {
    graph->release();
    expanded_batch.release();
    source_batch.release();
    family_state.reset();
    family_.release_call_buffers(*this);
    if (context) {
        context->release_buffers();
    }
    call_buffers_may_be_held_ = false;
}

void Backend::release_device_resources() noexcept {
    release_call_buffers();
    bispectrum_cache.reset();
    dpa4c_model.reset();
    dpa4_model.reset();
    nep_model.reset();
    if (context) {
        context->close();
        context.reset();
    }
}

py::dict Backend::metadata() const { return descriptor_metadata(config, name); }

// ---------------------------------------------------------------- compute road

py::object Backend::compute(py::object batch, py::object control) {
    BackendLock lock(*this);
    throw_if_closed();
    // Before any Python code of the caller's runs within the call.
    const py::dict settings = settings_snapshot(config, family_.reads_payload_when_made());
    // Declared after the lock: the batch arrays are dropped before it is released.
    const StructureBatchArrays arrays = read_structure_batch(batch);
    control_reset(control, arrays.view.n_structures);
    throw_if_cancelled(control);
    // What the result reads of the settings fails here, before any device work.
    const py::dict metadata = descriptor_metadata(settings, name);
    const FamilyCall call{arrays, control, settings, metadata};
    FamilyOutcome outcome = run_device_work_within_capacity(call);
    if (outcome.cancellable) {
        throw_if_cancelled(control);
    }
    mark_structures_completed(control, arrays.view.n_structures);
    return outcome.result();
}

FamilyOutcome Backend::run_device_work(const FamilyCall& call) {
    call_buffers_may_be_held_ = true;
    if (!family_.uploads_batch_itself()) {
        upload_source_batch(call.arrays.view);
    }
    return family_.compute(*this, call);
}

// Buffers kept from earlier calls, and the headroom they grew by, may take
// the room this call needs near the device's capacity. So when an allocation
// fails on a backend that may hold them, they are freed and the call runs once
// more from a fresh backend's state, where every first allocation is exact: a
// reused backend then serves whatever a fresh one serves. A fresh backend
// never runs twice. When the second run fails for want of memory too, the
// call reports the first run's failure: the allocation the call needed as it
// ran, whatever the fresh start then met first. Both runs read the call's
// settings snapshot, so they compute the same thing.
FamilyOutcome Backend::run_device_work_within_capacity(const FamilyCall& call) {
    if (!call_buffers_may_be_held_) {
        return run_device_work(call);
    }
    std::exception_ptr first_failure;
    try {
        return run_device_work(call);
    } catch (const CudaOutOfMemory& error) {
        if (!error.is_refused_allocation()) {
            throw;
        }
        first_failure = std::current_exception();
    }
    {
        GilRelease release;
        // A fault of the first run's device work (an illegal address, a failed
        // launch) is raised as itself here; the frees below would wait for the
        // device without reporting it, and the second run would fail on it
        // as something else.
        context->synchronize();
        release_call_buffers();  // each cudaFree waits for the device
    }
    throw_if_cancelled(call.control);
    try {
        return run_device_work(call);
    } catch (const CudaOutOfMemory& error) {
        if (!error.is_refused_allocation()) {
            throw;
        }
    }
    std::rethrow_exception(first_failure);
}

void Backend::throw_if_closed() const {
    if (closed || !context) {
        throw std::runtime_error(kBackendClosed);
    }
}

void Backend::upload_source_batch(const StructureBatch& view) {
    GilRelease release;
    upload_structure_batch(source_batch, *context, view);
}

py::dict atom_level_result(const FamilyCall& call, HostValues values, std::int64_t features, py::list labels) {
    py::dict result;
    result["values"] = to_float64_matrix(std::move(values), call.arrays.view.n_atoms, features);
    result["level"] = "atom";
    result["row_offsets"] = call.arrays.offsets;  // the converted array object itself
    result["labels"] = std::move(labels);
    result["metadata"] = call.metadata;
    return result;
}

}  // namespace velloquarin::cuda
