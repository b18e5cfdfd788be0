// What a descriptor family builds once per backend and keeps across calls:
// the settings it read, the device tables built from them and the parameter
// structs its kernels take. The backend holds one in its slot, hands the slot
// to the family on every call and frees it at close. No Python here, so
// device drivers can name their states.
#pragma once

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace velloquarin::cuda {

class FamilyState {
public:
    virtual ~FamilyState() = default;
};

// A family's state as the slot holds it.
template <class State>
class FamilyStateRecord final : public FamilyState {
public:
    State state;
};

// The state in the slot when it was built from settings that `same` finds
// equal to `settings` (a caller may change its configuration dict between
// calls), else a new one, its settings moved in and filled by build(state),
// that takes the old one's place only once built: a build that throws
// leaves the slot as it was. `Slot` is the backend's owning pointer to a
// FamilyState.
template <class State, class Slot, class Settings, class Same, class Build>
State& state_for_settings(Slot& slot, Settings settings, Same&& same, Build&& build) {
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
template <class Element>
bool same_bits(const std::vector<Element>& a, const std::vector<Element>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(Element)) == 0);
}

}  // namespace velloquarin::cuda
