// The "NeighborList" branch of the backend: pair records of the canonical
// graph, returned as a pair-level result.
#include <memory>
#include <utility>
#include <vector>

#include "cuda/core/backend.h"
#include "cuda/core/interpreter_lock.h"
#include "cuda/core/params.h"
#include "cuda/core/results.h"
#include "cuda/core/structure_batch_reader.h"
#include "cuda/graph/neighbor_list.h"

namespace velloquarin::cuda {

namespace {

// Columns of a "NeighborList" row: dx, dy, dz, distance.
constexpr std::int64_t kNeighborListFeatures = 4;
constexpr std::int64_t kPairRecordColumns = 5;

NeighborListOptions read_neighbor_list_options(const py::dict& config) {
    NeighborListOptions options;
    options.cutoff = param_double(config, "cutoff", options.cutoff);
    options.full_neighbor_list = param_bool(config, "full_neighbor_list", options.full_neighbor_list);
    options.self_pairs = param_bool(config, "self_pairs", options.self_pairs);
    return options;
}

py::list neighbor_list_labels() {
    py::list labels;
    for (const char* label : {"dx", "dy", "dz", "distance"}) {
        labels.append(label);
    }
    return labels;
}

// The downloaded row offsets as an int64 array that takes over their vector,
// so they are copied once, from the device (as to_float64_matrix does).
py::array_t<std::int64_t> adopt_int64_array(std::vector<std::int64_t> values) {
    auto owner = std::make_unique<std::vector<std::int64_t>>(std::move(values));
    const py::capsule keeper(owner.get(), [](void* vector) { delete static_cast<std::vector<std::int64_t>*>(vector); });
    std::vector<std::int64_t>* storage = owner.release();
    return py::array_t<std::int64_t>(static_cast<py::ssize_t>(storage->size()), storage->data(), keeper);
}

py::object pair_level_result(const FamilyCall& call, NeighborListResult& pairs) {
    py::dict result;
    // Both arrays keep the one buffer their download filled.
    auto [records, values] =
        to_float64_matrix_pair(std::move(pairs.records), pairs.pair_count, kPairRecordColumns, kNeighborListFeatures);
    result["values"] = std::move(values);
    result["level"] = "pair";
    result["row_offsets"] = adopt_int64_array(std::move(pairs.row_offsets));
    result["pair_records"] = std::move(records);
    result["labels"] = neighbor_list_labels();
    result["metadata"] = call.metadata;
    return std::move(result);
}

class NeighborListFamily final : public DescriptorFamily {
public:
    bool serves(const std::string& name) const override { return name == "NeighborList"; }

    std::int64_t feature_count(const std::string&, const py::dict&) const override { return kNeighborListFeatures; }

    FamilyOutcome compute(Backend& backend, const FamilyCall& call) const override {
        const NeighborListOptions options = read_neighbor_list_options(call.config);
        NeighborListResult pairs;
        {
            GilRelease release;
            pairs = compute_neighbor_list(*backend.graph, *backend.context, backend.source_batch, call.arrays.view,
                                          options);
        }
        FamilyOutcome outcome;
        outcome.result = [&call, pairs = std::move(pairs)]() mutable { return pair_level_result(call, pairs); };
        return outcome;
    }
};

}  // namespace

const DescriptorFamily& neighbor_list_family() {
    static const NeighborListFamily family;
    return family;
}

}  // namespace velloquarin::cuda
