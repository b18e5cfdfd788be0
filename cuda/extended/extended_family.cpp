// The branch of the backend for the names of the extended descriptor table:
// the bispectrum table cache of "SO4", "SNAP" and "LBispectrum", and per call
// the table's handler with the backend's state slot, whose result dict is
// returned as it is.
#include <pybind11/numpy.h>

#include <utility>

#include "cuda/core/backend.h"
#include "cuda/core/structure_batch_reader.h"
#include "cuda/extended/extended_descriptors_common.h"
#include "cuda/extended/extended_descriptors_rotational_cache.h"
#include "cuda/graph/neighbor_graph.h"
#include "cuda/local/local_family.h"

namespace velloquarin::cuda {

namespace {

bool needs_bispectrum_cache(const std::string& name) {
    return name == "SO4" || name == "SNAP" || name == "LBispectrum";
}

// A backend made without a usable "_cuda_feature_count" takes the width of
// its first two-dimensional "values".
void learn_feature_count(Backend& backend, const py::object& result) {
    if (backend.feature_count > 0 || !py::isinstance<py::dict>(result)) {
        return;
    }
    const py::dict dict = py::reinterpret_borrow<py::dict>(result);
    if (!dict.contains("values")) {
        return;
    }
    const py::array values(dict["values"]);  // a failed conversion raises its Python error
    if (values.ndim() == 2) {
        backend.feature_count = static_cast<std::int64_t>(values.shape(1));
    }
}

class ExtendedFamily final : public DescriptorFamily {
public:
    bool serves(const std::string& name) const override { return is_extended_descriptor(name); }

    // Unknown (0) unless the configuration gives it; learnt from the first result then.
    std::int64_t feature_count(const std::string&, const py::dict& config) const override {
        (void)read_local_orders(config);
        return configured_feature_count(config).value_or(0);
    }

    void make_engine(Backend& backend) const override {
        if (needs_bispectrum_cache(backend.name)) {
            backend.bispectrum_cache.reset(new BispectrumTableCache(make_bispectrum_table_cache()));
        }
    }

    // The handler holds the interpreter lock and releases it around its downloads.
    FamilyOutcome compute(Backend& backend, const FamilyCall& call) const override {
        py::object result = compute_extended_descriptor(*backend.context, backend.source_batch, *backend.graph,
                                                        call.arrays.view, backend.name, call.config, call.control,
                                                        backend.bispectrum_cache.get(), backend.extended_state);
        FamilyOutcome outcome;
        outcome.result = [&backend, result = std::move(result)] {
            learn_feature_count(backend, result);
            return result;
        };
        return outcome;
    }

    // The coupling tables, built at a fresh backend's first call.
    void release_call_buffers(Backend& backend) const noexcept override {
        if (backend.bispectrum_cache) {
            release_bispectrum_tables(*backend.bispectrum_cache);
        }
    }
};

}  // namespace

void EngineRelease::operator()(BispectrumTableCache* cache) const noexcept {
    destroy_bispectrum_table_cache(*cache);
    delete cache;
}

void EngineRelease::operator()(ExtendedFamilyState* state) const noexcept { delete state; }

const DescriptorFamily& extended_family() {
    static const ExtendedFamily family;
    return family;
}

}  // namespace velloquarin::cuda
