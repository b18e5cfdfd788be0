// The counters of the device work: relaxed atomic adds, since kernels,
// copies and frees may come from several host threads at once.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "standin_controls.h"
#include "standin_device_work.h"
#include "standin_internal.h"

namespace velloquarin::standin {
namespace {

// Each counter only grows through add() until reset_counters(). The arrays are indexed by the
// integer value of a CopyDirection or TimedWork enumerator.
struct CounterState {
    std::atomic<bool> enabled{false};
    std::atomic<std::uint64_t> allocations{0};
    std::atomic<std::uint64_t> frees{0};
    std::atomic<std::uint64_t> host_waits{0};
    std::atomic<std::uint64_t> copies[4] = {};  // by CopyDirection
    std::atomic<std::uint64_t> copy_bytes[4] = {};
    std::atomic<std::uint64_t> memsets{0};
    std::atomic<std::uint64_t> memset_bytes{0};
    std::atomic<std::uint64_t> launches{0};
    std::atomic<std::uint64_t> launch_threads{0};
    std::atomic<std::uint64_t> nanoseconds[3] = {};  // by TimedWork
    std::atomic<std::uint64_t> algorithms{0};
    // Streams with nothing issued on them since the host last waited for
    // them: synchronising with one returns at once, as on a GPU.
    std::mutex idle_mutex;
    // Guarded by idle_mutex, unlike the atomics. Holds each stream at most once, since mark_idle
    // checks before it appends. Cleared by reset_counters() and by every counted algorithm scope.
    std::vector<cudaStream_t> idle_streams;
};

CounterState& state() {
    static auto* counters = new CounterState;  // outlives static destructors of its users
    return *counters;
}

// Every count_* function checks this first, so while counting is off nothing is added and the idle
// list is left as it is.
bool enabled() { return state().enabled.load(std::memory_order_relaxed); }

// Relaxed order suffices here: counts need no ordering with other memory, only that no concurrent
// add is lost.
void add(std::atomic<std::uint64_t>& counter, std::uint64_t amount) {
    counter.fetch_add(amount, std::memory_order_relaxed);
}

std::uint64_t read(const std::atomic<std::uint64_t>& counter) { return counter.load(std::memory_order_relaxed); }

// steady_clock never goes backwards, so the difference is non-negative before the unsigned cast.
std::uint64_t nanoseconds_since(std::chrono::steady_clock::time_point start) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
}

int direction_index(detail::CopyDirection direction) { return static_cast<int>(direction); }

void forget_idle_streams() {
    CounterState& s = state();
    const std::lock_guard<std::mutex> lock(s.idle_mutex);
    s.idle_streams.clear();
}

// Marks `stream` idle; returns whether it was idle already.
bool mark_idle(cudaStream_t stream) {
    CounterState& s = state();
    const std::lock_guard<std::mutex> lock(s.idle_mutex);
    if (std::find(s.idle_streams.begin(), s.idle_streams.end(), stream) != s.idle_streams.end()) {
        return true;
    }
    s.idle_streams.push_back(stream);
    return false;
}

}  // namespace

void set_counting(bool enabled) { state().enabled.store(enabled); }

bool counting() { return enabled(); }

// Each counter is zeroed on its own, so an add from another thread during the reset may remain.
// Call it with no device work running to get all zeros.
void reset_counters() {
    CounterState& s = state();
    for (auto* counter : {&s.allocations, &s.frees, &s.host_waits, &s.memsets, &s.memset_bytes, &s.launches,
                          &s.launch_threads, &s.algorithms}) {
        counter->store(0);
    }
    for (int i = 0; i < 4; ++i) {
        s.copies[i].store(0);
        s.copy_bytes[i].store(0);
    }
    for (auto& counter : s.nanoseconds) {
        counter.store(0);
    }
    // Without this, a stream waited on before the reset would stay idle, and its first wait after
    // the reset would not be counted.
    forget_idle_streams();
}

// Each field is a separate relaxed load, so a snapshot taken while other threads work can pair a
// copy count with a byte total that does not yet include that copy.
DeviceCounters counters() {
    using detail::CopyDirection;
    using detail::TimedWork;
    const CounterState& s = state();
    DeviceCounters c;
    c.allocations = read(s.allocations);
    c.frees = read(s.frees);
    c.host_waits = read(s.host_waits);
    c.host_to_device_copies = read(s.copies[direction_index(CopyDirection::host_to_device)]);
    c.host_to_device_bytes = read(s.copy_bytes[direction_index(CopyDirection::host_to_device)]);
    c.device_to_host_copies = read(s.copies[direction_index(CopyDirection::device_to_host)]);
    c.device_to_host_bytes = read(s.copy_bytes[direction_index(CopyDirection::device_to_host)]);
    c.device_to_device_copies = read(s.copies[direction_index(CopyDirection::device_to_device)]);
    c.device_to_device_bytes = read(s.copy_bytes[direction_index(CopyDirection::device_to_device)]);
    c.memsets = read(s.memsets);
    c.memset_bytes = read(s.memset_bytes);
    c.launches = read(s.launches);
    c.launch_threads = read(s.launch_threads);
    c.kernel_nanoseconds = read(s.nanoseconds[static_cast<int>(TimedWork::kernel)]);
    c.memset_nanoseconds = read(s.nanoseconds[static_cast<int>(TimedWork::memset)]);
    c.algorithms = read(s.algorithms);
    c.algorithm_nanoseconds = read(s.nanoseconds[static_cast<int>(TimedWork::algorithm)]);
    return c;
}

// The stream an algorithm runs on is not known here: every stream is busy.
DeviceAlgorithmScope::DeviceAlgorithmScope() : counted_(enabled()), start_(std::chrono::steady_clock::now()) {
    // Whether to count is fixed at construction: switching counting on or off inside the scope
    // does not change what the destructor adds.
    if (counted_) {
        forget_idle_streams();
    }
}

DeviceAlgorithmScope::~DeviceAlgorithmScope() {
    if (counted_) {
        add(state().algorithms, 1);
        add(state().nanoseconds[static_cast<int>(detail::TimedWork::algorithm)], nanoseconds_since(start_));
    }
}

namespace detail {

void count_allocation() {
    if (enabled()) {
        add(state().allocations, 1);
    }
}

void count_free() {
    if (enabled()) {
        add(state().frees, 1);
    }
}

void count_host_wait() {
    if (enabled()) {
        add(state().host_waits, 1);
    }
}

// Issuing work makes the stream busy again, so the next wait on it is counted.
void count_stream_work(cudaStream_t stream) {
    if (enabled()) {
        CounterState& s = state();
        const std::lock_guard<std::mutex> lock(s.idle_mutex);
        s.idle_streams.erase(std::remove(s.idle_streams.begin(), s.idle_streams.end(), stream), s.idle_streams.end());
    }
}

// Always counted, even on an idle stream, and then the stream is marked idle. A later
// count_stream_wait on it adds nothing until new work is issued.
void count_device_to_host_wait(cudaStream_t stream) {
    if (enabled()) {
        add(state().host_waits, 1);
        mark_idle(stream);
    }
}

void count_stream_wait(cudaStream_t stream) {
    // For example, work is issued on s, then s is waited on twice. The first wait finds s busy,
    // marks it idle and adds 1; the second finds it idle and adds nothing.
    if (enabled() && !mark_idle(stream)) {
        add(state().host_waits, 1);
    }
}

void count_copy(CopyDirection direction, std::uint64_t bytes) {
    // Host-to-host copies and empty copies are counted neither as copies nor in bytes.
    if (enabled() && direction != CopyDirection::host_to_host && bytes != 0) {
        add(state().copies[direction_index(direction)], 1);
        add(state().copy_bytes[direction_index(direction)], bytes);
    }
}

void count_memset(std::uint64_t bytes) {
    if (enabled() && bytes != 0) {
        add(state().memsets, 1);
        add(state().memset_bytes, bytes);
    }
}

// For a grid of 4x1x1 and a block of 256x1x1, the launcher passes 1024, so this adds 1 launch and
// 1024 threads.
void count_launch(std::uint64_t threads) {
    if (enabled()) {
        add(state().launches, 1);
        add(state().launch_threads, threads);
    }
}

// The clock is read only when counting is on. A timer made while counting is off records nothing,
// even if counting is switched on before the timer ends.
WorkTimer::WorkTimer(TimedWork work)
    : work_(work),
      counted_(enabled()),
      start_(counted_ ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{}) {}

WorkTimer::~WorkTimer() {
    if (counted_) {
        add(state().nanoseconds[static_cast<int>(work_)], nanoseconds_since(start_));
    }
}

}  // namespace detail
}  // namespace velloquarin::standin
