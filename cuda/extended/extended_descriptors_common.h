// The extended descriptors: one handler signature, the dispatch table that
// maps names to handlers, and what every handler shares.
//
// Each family keeps its Python-facing handler (settings, result dict) in a
// .cpp unit and its host driver and kernels in a .cu unit of the same name,
// so the kernels compile without the binding layer.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "cuda/core/backend.h"
#include "cuda/core/batch.h"
#include "cuda/core/context.h"
#include "cuda/core/structure_batch.h"
#include "cuda/graph/neighbor_graph.h"

namespace velloquarin::cuda {

namespace py = pybind11;

class BispectrumTableCache;

// What an extended family builds once per backend and keeps across calls:
// the settings it read, the device tables built from them and the parameter
// struct its kernels take. The backend holds it in its slot, hands the slot
// to every handler and frees it at close.
class ExtendedFamilyState {
public:
    virtual ~ExtendedFamilyState() = default;
};
using ExtendedStateSlot = EngineHandle<ExtendedFamilyState>;

// The function type of a handler that keeps nothing across calls.
using ExtendedDescriptorFunction = py::object(CudaContext& context, DeviceBatch& batch, NeighborGraph& graph,
                                              const StructureBatch& host, const std::string& name,
                                              const py::dict& params, const py::object& control,
                                              BispectrumTableCache* cache);
// The function type of a handler that keeps its state in the backend's slot;
// the table holds pointers to these.
using ExtendedStatefulFunction = py::object(CudaContext& context, DeviceBatch& batch, NeighborGraph& graph,
                                            const StructureBatch& host, const std::string& name, const py::dict& params,
                                            const py::object& control, BispectrumTableCache* cache,
                                            ExtendedStateSlot& state);
using ExtendedDescriptorHandler = ExtendedStatefulFunction*;

struct ExtendedDescriptorEntry {
    const char* name;
    std::size_t length;
    ExtendedDescriptorHandler handler;
};

bool is_extended_descriptor(const std::string& name);

// Checks for cancellation, then runs the handler of the name's row.
py::object compute_extended_descriptor(CudaContext& context, DeviceBatch& batch, NeighborGraph& graph,
                                       const StructureBatch& host, const std::string& name, const py::dict& params,
                                       const py::object& control, BispectrumTableCache* cache,
                                       ExtendedStateSlot& state);

// Handlers, one per family unit.
ExtendedDescriptorFunction compute_matrix_descriptor;
ExtendedStatefulFunction compute_soap, compute_acsf, compute_soap_turbo, compute_ace, compute_ead_lode, compute_mtp,
    compute_c00psmlff, compute_basic_descriptor, compute_mbtr, compute_rotational_descriptor;

// A family's state as the slot holds it.
template <class State>
class FamilyStateRecord final : public ExtendedFamilyState {
public:
    State state;
};

// The state in the slot when it was built from settings that `same` finds
// equal to `settings` (a caller may change its configuration dict between
// calls), else a new one, its settings moved in and filled by build(state),
// that takes the old one's place only once built: a build that throws
// leaves the slot as it was.
template <class State, class Settings, class Same, class Build>
State& state_for_settings(ExtendedStateSlot& slot, Settings settings, Same&& same, Build&& build) {
    auto* held = dynamic_cast<FamilyStateRecord<State>*>(slot.get());
    if (held != nullptr && same(held->state.settings, settings)) {
        return held->state;
    }
    auto record = std::make_unique<FamilyStateRecord<State>>();
    record->state.settings = std::move(settings);
    build(record->state);
    State& built = record->state;
    slot.reset(record.release());
    return built;
}

// Bit for bit, so that equal tables cannot differ even in the sign of a zero.
template <class Element, std::enable_if_t<std::is_trivially_copyable_v<Element>, int> = 0>
bool same_bits(const std::vector<Element>& a, const std::vector<Element>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(Element)) == 0);
}

template <class Value, std::enable_if_t<std::is_trivially_copyable_v<Value>, int> = 0>
bool same_bits(const Value& a, const Value& b) {
    return std::memcmp(&a, &b, sizeof(Value)) == 0;
}

template <class Element>
bool same_bits(const std::vector<std::vector<Element>>& a, const std::vector<std::vector<Element>>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same_bits(a[i], b[i])) {
            return false;
        }
    }
    return true;
}

// Two settings whose fields() (a std::tie of every member read) agree bit
// for bit.
template <class Settings>
bool same_fields(const Settings& a, const Settings& b) {
    return std::apply(
        [&](const auto&... x) {
            return std::apply([&](const auto&... y) { return (same_bits(x, y) && ...); }, b.fields());
        },
        a.fields());
}

// state_for_settings for a State whose settings list their fields.
template <class State, class Settings, class Build>
State& state_for_settings(ExtendedStateSlot& slot, Settings settings, Build&& build) {
    return state_for_settings<State>(slot, std::move(settings), same_fields<Settings>, std::forward<Build>(build));
}

}  // namespace velloquarin::cuda
