// The backend object behind `CudaBackend`: one descriptor name and
// configuration, the device context, the device batches and neighbor graph
// reused by every compute call, and the road of a compute call.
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
#include "cuda/dpa4/dpa4.h"
#include "cuda/dpa4/dpa4c.h"
#include "cuda/extended/extended_descriptors_rotational_cache.h"
#include "cuda/graph/neighbor_graph.h"

namespace velloquarin::cuda {

namespace py = pybind11;

struct StructureBatchArrays;
class NepCudaModel;

// Deleting a context closes it first (CudaContext's destructor does so).
using ContextHandle = std::unique_ptr<CudaContext>;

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
    // The engines of "DPA4", "DPA4C" and the bispectrum cache of "SO4",
    // "SNAP" and "LBispectrum" join here with their families.
    std::unique_ptr<BispectrumTableCache> bispectrum_cache;  // "SO4", "SNAP", "LBispectrum" only
    std::unique_ptr<NepCudaModel> nep_model;                 // "NEP" only
    std::unique_ptr<Dpa4ModelHolder> dpa4_model;             // "DPA4" only
    std::unique_ptr<Dpa4cCudaModel> dpa4c_model;             // "DPA4C" only
    DeviceBatch source_batch;
    DeviceBatch expanded_batch;
    NeighborGraph graph;
    std::mutex mutex;
    bool closed = false;

    // Thread that holds `mutex`, so that a control method calling back into
    // its own backend is refused instead of waiting for itself forever.
    std::atomic<std::thread::id> lock_owner{};

private:
    void build_engine();
    void build_nep_model();
    py::object compute_dpa_family(const StructureBatchArrays& arrays, const py::object& control);
    void release_device_resources() noexcept;

    py::object compute_neighbor_list_family(const StructureBatchArrays& arrays, const py::object& control);
    py::object compute_nep_family(const StructureBatchArrays& arrays, const py::object& control);
    py::object compute_extended_family(const StructureBatchArrays& arrays, const py::object& control);
    void learn_feature_count(const py::object& result);
    py::object compute_local_family(const StructureBatchArrays& arrays, const py::object& control);
    py::dict atom_level_result(const StructureBatchArrays& arrays, std::vector<double> values, std::int64_t features,
                               py::list labels) const;
};

// The feature count fixed at construction (every name but "NEP").
std::int64_t backend_feature_count(const Backend& backend, const py::dict& config);

// Control object calls; each does nothing for None.
void control_reset(const py::object& control, std::int64_t structures);
bool is_cancelled(const py::object& control);
void throw_if_cancelled(const py::object& control);
void control_mark_completed(const py::object& control);

// Index of every atom's element in the checkpoint type map of a DPA payload.
std::vector<std::int32_t> model_type_indices(const py::dict& config, const StructureBatchArrays& arrays,
                                             const std::string& name);

}  // namespace velloquarin::cuda
