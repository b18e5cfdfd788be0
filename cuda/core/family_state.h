// What a descriptor family builds once per backend and keeps across calls:
// the settings it read, the device tables built from them and the parameter
// structs its kernels take. The backend holds one in its slot, hands the slot
// to the family on every call and frees it at close. No Python here, so
// device drivers can name their states.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <tuple>
#include <type_traits>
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
template <class State, class Slot, class Settings, class Build>
State& state_for_settings(Slot& slot, Settings settings, Build&& build) {
    return state_for_settings<State>(slot, std::move(settings), same_fields<Settings>, std::forward<Build>(build));
}

}  // namespace velloquarin::cuda
