// The test modes: switches read by launches, copies and streams.
#include "standin_controls.h"
#include "standin_internal.h"

namespace velloquarin::standin {
namespace detail {

Modes& modes() {
    static auto* state = new Modes;  // outlives static destructors of its users
    return *state;
}

void reset_modes() {
    set_thread_order(ThreadOrder::index);
    set_shared_memory_poison(false);
    set_delayed_device_to_host_copies(false);
    set_unordered_legacy_stream(false);
    set_kernel_pointer_checks(false);
}

}  // namespace detail

void set_thread_order(ThreadOrder order, std::uint64_t seed) {
    detail::modes().shuffle_seed.store(seed);
    detail::modes().thread_order.store(order);
}

void set_shared_memory_poison(bool enabled) { detail::modes().shared_memory_poison.store(enabled); }

// Switching a queueing mode off lets what it held back complete, so that no
// copy or launch is lost.
void set_delayed_device_to_host_copies(bool enabled) {
    detail::modes().delayed_copies.store(enabled);
    if (!enabled) {
        detail::complete_all_streams();
    }
}

void set_unordered_legacy_stream(bool enabled) {
    detail::modes().unordered_legacy_stream.store(enabled);
    if (!enabled) {
        detail::complete_all_streams();
    }
}

void set_kernel_pointer_checks(bool enabled) { detail::modes().kernel_pointer_checks.store(enabled); }

}  // namespace velloquarin::standin
