// Kernel launches. The blocks of a launch run in parallel on a pool of worker
// threads, one per core, made on first use. A block's threads run one after
// another on one worker: thread 0 runs in a fiber, and if it reaches
// __syncthreads() every thread of the block becomes a fiber and they meet at
// each barrier; otherwise the other threads run directly on the worker. In
// the reversed and shuffled thread orders every thread is a fiber.
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/context/fiber.hpp>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

#include "cuda_runtime.h"
#include "standin_controls.h"
#include "standin_internal.h"

thread_local uint3 threadIdx{0, 0, 0};
thread_local uint3 blockIdx{0, 0, 0};
thread_local dim3 blockDim;
thread_local dim3 gridDim;

namespace velloquarin::standin {
namespace {

namespace ctx = boost::context;

// Launch limits of every supported device (compute capability 7.5 and later).
constexpr unsigned int kMaxGridX = 2147483647u;
constexpr unsigned int kMaxGridYZ = 65535u;
constexpr unsigned int kMaxBlockXY = 1024u;
constexpr unsigned int kMaxBlockZ = 64u;
constexpr unsigned int kMaxBlockThreads = 1024u;

// Thread 0 of every block, and every thread in the reordering test modes, runs
// on a fiber. The largest kernel frame is so3_kernel's at lmax 8, about 13 KiB
// (-fstack-usage); 1 MiB leaves room for deep device-function calls and the
// sanitizers' larger frames. Only the touched pages cost memory.
constexpr std::size_t kFiberStackBytes = std::size_t{1} << 20;
// The threads of a barrier-free block run on the worker's own stack.
constexpr std::size_t kWorkerStackBytes = std::size_t{8} << 20;
// A worker claims at most this many blocks at a time: the claim counter is then
// touched once per 64 blocks of a large grid, while small grids still spread.
constexpr std::uint64_t kMaxBlocksPerClaim = 64;
// Claims per worker aimed at, so that blocks of uneven cost still balance.
constexpr std::uint64_t kClaimsPerWorker = 16;
// Idle workers spin this long before they sleep, since kernels mostly come
// back to back and waking a sleeping worker costs 30-70 us on an 8-core
// virtual machine (a one-block launch took 70 us with sleeping workers, 3 us
// with spinning ones; a spin of 50 us was too short for launches of a few
// blocks to keep the workers awake). One core is left to the caller.
constexpr auto kWorkerSpin = std::chrono::microseconds(500);
// The caller spins this long for its launch to finish before it sleeps.
constexpr auto kCallerSpin = std::chrono::microseconds(50);

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "velloquarin CUDA stand-in: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

// A fiber stack with an inaccessible guard page below it, so that an overflow
// faults instead of overwriting another thread's stack.
class FiberStack {
public:
    FiberStack() {
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        mapping_bytes_ = kFiberStackBytes + page;
        void* mapping = mmap(nullptr, mapping_bytes_, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (mapping == MAP_FAILED) {
            die("could not map a fiber stack");
        }
        if (mprotect(mapping, page, PROT_NONE) != 0) {
            die("could not protect the guard page of a fiber stack");
        }
        mapping_ = static_cast<char*>(mapping);
        context_.size = kFiberStackBytes;
        context_.sp = mapping_ + mapping_bytes_;
    }
    ~FiberStack() { munmap(mapping_, mapping_bytes_); }
    FiberStack(const FiberStack&) = delete;
    FiberStack& operator=(const FiberStack&) = delete;

    const ctx::stack_context& context() const { return context_; }
    const void* bottom() const { return static_cast<char*>(context_.sp) - context_.size; }

private:
    char* mapping_ = nullptr;
    std::size_t mapping_bytes_ = 0;
    ctx::stack_context context_;
};

// Lends a pooled stack to one fiber; the worker keeps it for the next block.
struct BorrowedStack {
    ctx::stack_context stack;
    ctx::stack_context allocate() { return stack; }
    void deallocate(ctx::stack_context&) noexcept {}
};

// One thread of a block. Its fiber is made once and then runs one kernel
// thread after another: it is suspended at every barrier and when the kernel
// thread has finished, so blocks reuse fibers as well as stacks.
struct KernelThread {
    ctx::fiber fiber;      // the thread, while it is suspended
    ctx::fiber scheduler;  // the worker, while the thread runs
    bool finished = false;
    uint3 index{0, 0, 0};
    const void* stack_bottom = nullptr;
    void* fake_stack = nullptr;  // AddressSanitizer's, while the thread is suspended
};

enum class BlockMode { idle, fibers, direct };

// The calling thread's thread-local block of one module.
struct ThreadStorage {
    char* begin = nullptr;
    std::size_t bytes = 0;
    bool contains(const void* address) const {
        const auto* at = static_cast<const char*>(address);
        return at >= begin && at < begin + bytes;
    }
};

struct Worker {
    std::vector<std::unique_ptr<FiberStack>> stacks;
    std::vector<KernelThread> threads = std::vector<KernelThread>(kMaxBlockThreads);
    std::vector<unsigned int> waiting;  // threads suspended at the current barrier
    KernelBody* body = nullptr;
    BlockMode mode = BlockMode::idle;
    KernelThread* current = nullptr;
    // The test modes of the job in hand.
    ThreadOrder order = ThreadOrder::index;
    std::uint64_t shuffle_seed = 0;
    bool poison_shared = false;
    std::vector<ThreadStorage> storages;  // of the modules seen so far
    // The worker's own stack, as AddressSanitizer reports it when a fiber starts.
    const void* stack_bottom = nullptr;
    std::size_t stack_size = 0;
    void* fake_stack = nullptr;
};

thread_local Worker* t_worker = nullptr;

// AddressSanitizer has to be told of every switch between stacks.
#if defined(__SANITIZE_ADDRESS__)
void switch_starting(void** fake_stack, const void* bottom, std::size_t size) {
    __sanitizer_start_switch_fiber(fake_stack, bottom, size);
}
void switch_finished(void* fake_stack, const void** old_bottom, std::size_t* old_size) {
    __sanitizer_finish_switch_fiber(fake_stack, old_bottom, old_size);
}
#else
void switch_starting(void**, const void*, std::size_t) {}
void switch_finished(void*, const void**, std::size_t*) {}
#endif

void run_kernel_thread(KernelBody& body) {
    try {
        body.run();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "velloquarin CUDA stand-in: a kernel thread threw: %s\n", error.what());
        die("exceptions cannot leave a kernel");
    } catch (...) {
        die("a kernel thread threw an exception; exceptions cannot leave a kernel");
    }
}

uint3 thread_index(unsigned int linear, const dim3& block) {
    return {linear % block.x, (linear / block.x) % block.y, linear / (block.x * block.y)};
}

uint3 block_index(std::uint64_t linear, const dim3& grid) {
    const std::uint64_t plane = std::uint64_t{grid.x} * grid.y;
    return {static_cast<unsigned int>(linear % grid.x), static_cast<unsigned int>((linear / grid.x) % grid.y),
            static_cast<unsigned int>(linear / plane)};
}

FiberStack& stack_for(Worker& worker, unsigned int thread) {
    while (worker.stacks.size() <= thread) {
        worker.stacks.push_back(std::make_unique<FiberStack>());
    }
    return *worker.stacks[thread];
}

// Hands control back to the worker; returns when the worker resumes this thread.
void suspend(Worker& worker, KernelThread& thread) {
    switch_starting(&thread.fake_stack, worker.stack_bottom, worker.stack_size);
    thread.scheduler = std::move(thread.scheduler).resume();
    switch_finished(thread.fake_stack, nullptr, nullptr);
}

void make_fiber(Worker& worker, unsigned int slot) {
    KernelThread& thread = worker.threads[slot];
    FiberStack& stack = stack_for(worker, slot);
    thread.stack_bottom = stack.bottom();
    thread.fiber =
        ctx::fiber(std::allocator_arg, BorrowedStack{stack.context()}, [&worker, &thread](ctx::fiber&& scheduler) {
            switch_finished(nullptr, &worker.stack_bottom, &worker.stack_size);
            thread.scheduler = std::move(scheduler);
            for (;;) {
                run_kernel_thread(*worker.body);
                thread.finished = true;
                suspend(worker, thread);
            }
            return std::move(thread.scheduler);
        });
}

// Starts kernel thread `linear` of the block in its slot's fiber.
KernelThread& start_thread(Worker& worker, unsigned int linear) {
    KernelThread& thread = worker.threads[linear];
    if (!thread.fiber) {
        make_fiber(worker, linear);
    }
    thread.index = thread_index(linear, blockDim);
    thread.finished = false;
    return thread;
}

// Runs `thread` until it reaches a barrier (true) or finishes (false).
bool run_until_barrier(Worker& worker, KernelThread& thread) {
    threadIdx = thread.index;
    worker.current = &thread;
    switch_starting(&worker.fake_stack, thread.stack_bottom, kFiberStackBytes);
    thread.fiber = std::move(thread.fiber).resume();
    switch_finished(worker.fake_stack, nullptr, nullptr);
    return !thread.finished;
}

void wait_at_barrier() {
    Worker* worker = t_worker;
    if (worker == nullptr || worker->mode == BlockMode::idle) {
        die("__syncthreads() was called outside a kernel");
    }
    if (worker->mode == BlockMode::direct) {
        char message[320];
        std::snprintf(message, sizeof(message),
                      "__syncthreads() was reached by thread (%u, %u, %u) of block (%u, %u, %u) after thread 0 of "
                      "the block had finished without reaching it; every thread of a block must reach the same "
                      "barriers",
                      threadIdx.x, threadIdx.y, threadIdx.z, blockIdx.x, blockIdx.y, blockIdx.z);
        die(message);
    }
    suspend(*worker, *worker->current);
}

void run_directly(Worker& worker, unsigned int threads) {
    worker.mode = BlockMode::direct;
    for (unsigned int i = 1; i < threads; ++i) {
        threadIdx = thread_index(i, blockDim);
        run_kernel_thread(*worker.body);
    }
}

// A small, well-mixed generator (splitmix64) for the shuffled thread order.
class ShuffleRandom {
public:
    explicit ShuffleRandom(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    void shuffle(std::vector<unsigned int>& items) {
        for (std::size_t i = items.size(); i > 1; --i) {
            std::swap(items[i - 1], items[next() % i]);
        }
    }

private:
    std::uint64_t state_;
};

// One round per barrier over the threads waiting at it; a thread that has
// finished counts as arrived. `before_round` may reorder the waiting threads.
template <class BeforeRound>
void run_barrier_rounds(Worker& worker, BeforeRound before_round) {
    while (!worker.waiting.empty()) {
        before_round(worker.waiting);
        std::size_t still_running = 0;
        for (unsigned int i : worker.waiting) {
            if (run_until_barrier(worker, worker.threads[i])) {
                worker.waiting[still_running++] = i;
            }
        }
        worker.waiting.resize(still_running);
    }
}

// Thread 0 waits at the first barrier; the others start and join it there.
void run_as_fibers(Worker& worker, unsigned int threads) {
    worker.waiting.clear();
    worker.waiting.push_back(0);
    for (unsigned int i = 1; i < threads; ++i) {
        if (run_until_barrier(worker, start_thread(worker, i))) {
            worker.waiting.push_back(i);
        }
    }
    run_barrier_rounds(worker, [](std::vector<unsigned int>&) {});
}

// Every thread starts as a fiber, in reversed or shuffled order, and the
// order is kept (reversed) or drawn again (shuffled) between barriers.
void run_reordered(Worker& worker, unsigned int threads, std::uint64_t linear_block) {
    ShuffleRandom random(worker.shuffle_seed ^ ShuffleRandom(linear_block).next());
    std::vector<unsigned int> order(threads);
    for (unsigned int i = 0; i < threads; ++i) {
        order[i] = worker.order == ThreadOrder::reversed ? threads - 1 - i : i;
    }
    if (worker.order == ThreadOrder::shuffled) {
        random.shuffle(order);
    }
    worker.waiting.clear();
    for (unsigned int i : order) {
        if (run_until_barrier(worker, start_thread(worker, i))) {
            worker.waiting.push_back(i);
        }
    }
    const bool reshuffle = worker.order == ThreadOrder::shuffled;
    run_barrier_rounds(worker, [&random, reshuffle](std::vector<unsigned int>& waiting) {
        if (reshuffle) {
            random.shuffle(waiting);
        }
    });
}

int find_module_storage(dl_phdr_info* info, std::size_t, void* data) {
    auto* search = static_cast<std::pair<const void*, ThreadStorage>*>(data);
    if (info->dlpi_tls_data == nullptr) {
        return 0;
    }
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        if (info->dlpi_phdr[i].p_type == PT_TLS) {
            const ThreadStorage storage{static_cast<char*>(info->dlpi_tls_data),
                                        static_cast<std::size_t>(info->dlpi_phdr[i].p_memsz)};
            if (storage.contains(search->first)) {
                search->second = storage;
                return 1;
            }
        }
    }
    return 0;
}

// The __shared__ variables are thread-local statics of the kernel's module,
// and nothing else of a kernel's module is thread-local on a worker, so the
// worker's whole block of that module is poisoned.
void poison_shared_memory(Worker& worker) {
    const void* anchor = worker.body->module_thread_storage();
    if (anchor == nullptr) {
        return;
    }
    auto known = std::find_if(worker.storages.begin(), worker.storages.end(),
                              [anchor](const ThreadStorage& storage) { return storage.contains(anchor); });
    if (known == worker.storages.end()) {
        std::pair<const void*, ThreadStorage> search{anchor, {}};
        if (dl_iterate_phdr(find_module_storage, &search) == 0) {
            die("could not find the thread-local storage of a kernel's module");
        }
        known = worker.storages.insert(worker.storages.end(), search.second);
    }
    std::memset(known->begin, kPoisonByte, known->bytes);
}

void run_block(Worker& worker, std::uint64_t linear_block) {
    blockIdx = block_index(linear_block, gridDim);
    const unsigned int threads = blockDim.x * blockDim.y * blockDim.z;
    if (worker.poison_shared) {
        poison_shared_memory(worker);
    }
    worker.mode = BlockMode::fibers;
    if (worker.order != ThreadOrder::index) {
        run_reordered(worker, threads, linear_block);
    } else if (run_until_barrier(worker, start_thread(worker, 0))) {
        run_as_fibers(worker, threads);
    } else {
        run_directly(worker, threads);
    }
    worker.mode = BlockMode::idle;
}

void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Spins until `ready()` or until `limit` has passed; returns ready().
template <class Ready>
bool spin_until(std::chrono::microseconds limit, Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (unsigned int i = 1;; ++i) {
        if (ready()) {
            return true;
        }
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        pause_briefly();
    }
}

// Takes a lock that is held only for a few instructions at a time: a short
// spin beats putting the thread to sleep when several workers wake at once.
void lock_spinning(std::unique_lock<std::mutex>& lock) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        if (lock.try_lock()) {
            return;
        }
        pause_briefly();
    }
    lock.lock();
}

// One launch. Shared between the caller and the workers that took it from the
// queue: a worker woken late may still look at it after the caller has left.
struct Job {
    KernelBody* body = nullptr;  // used only while blocks are left to run
    dim3 grid;
    dim3 block;
    ThreadOrder order = ThreadOrder::index;
    std::uint64_t shuffle_seed = 0;
    bool poison_shared = false;
    std::uint64_t total_blocks = 0;
    std::uint64_t blocks_per_claim = 1;
    std::atomic<std::uint64_t> next_block{0};
    std::uint64_t sequence = 0;         // under the pool's mutex
    std::uint64_t blocks_done = 0;      // under the pool's mutex
    std::uint64_t workers_wanted = 1;   // min(blocks, workers)
    std::uint64_t workers_taken = 0;    // under the pool's mutex
    std::atomic<bool> finished{false};  // set under the pool's mutex
};

class Pool {
public:
    explicit Pool(int workers) : size_(workers) {
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, kWorkerStackBytes);
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        for (int i = 0; i < workers; ++i) {
            pthread_t thread;
            if (pthread_create(&thread, &attributes, &Pool::worker_main, this) != 0) {
                die("could not start a worker thread");
            }
        }
        pthread_attr_destroy(&attributes);
    }

    int size() const { return size_; }

    // Runs every block of `job` and returns when all have finished.
    void run(const std::shared_ptr<Job>& job) {
        std::unique_lock<std::mutex> lock(mutex_);
        job->sequence = next_sequence_++;
        running_.insert(job->sequence);
        queue_.push_back(job);
        queued_.store(queue_.size(), std::memory_order_release);
        job->workers_wanted = std::min<std::uint64_t>(job->total_blocks, static_cast<std::uint64_t>(size_));
        // A spinning worker takes the job at once and wakes what more it needs.
        const bool wake_one = spinning_workers_ == 0;
        lock.unlock();
        if (wake_one) {
            work_ready_.notify_one();
        }
        if (size_ > 1) {
            spin_until(kCallerSpin, [&job] { return job->finished.load(std::memory_order_acquire); });
        }
        // Taken again even when the spin saw the end, so that the writes of
        // every worker are visible here.
        lock.lock();
        job_finished_.wait(lock, [&job] { return job->finished.load(std::memory_order_relaxed); });
    }

    // Returns when every job that had started before the call has finished.
    void wait_for_earlier_jobs() {
        std::unique_lock<std::mutex> lock(mutex_);
        const std::uint64_t horizon = next_sequence_;
        job_finished_.wait(lock, [this, horizon] { return running_.empty() || *running_.begin() >= horizon; });
    }

private:
    static void* worker_main(void* pool) {
        static_cast<Pool*>(pool)->serve();
        return nullptr;
    }

    // Sleepers that a worker joining `job` wakes. Waking one costs the waker
    // 30-70 us, so workers wake each other two at a time instead of the
    // caller waking them all, and none is woken where a spinning worker will
    // come by itself. Under the mutex.
    std::uint64_t sleepers_to_wake(const Job& job) const {
        const std::uint64_t coming = job.workers_taken + static_cast<std::uint64_t>(spinning_workers_);
        const std::uint64_t missing = job.workers_wanted > coming ? job.workers_wanted - coming : 0;
        return std::min<std::uint64_t>(missing, 2);
    }

    void serve() {
        Worker worker;
        t_worker = &worker;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (queue_.empty() && spinning_workers_ < size_ - 1) {
                ++spinning_workers_;
                lock.unlock();
                spin_until(kWorkerSpin, [this] { return queued_.load(std::memory_order_acquire) != 0; });
                lock_spinning(lock);
                --spinning_workers_;
            }
            work_ready_.wait(lock, [this] { return !queue_.empty(); });
            const std::shared_ptr<Job> job = queue_.front();
            ++job->workers_taken;
            const std::uint64_t wake = sleepers_to_wake(*job);
            lock.unlock();
            for (std::uint64_t i = 0; i < wake; ++i) {
                work_ready_.notify_one();
            }
            const std::uint64_t ran = work_on(worker, *job);
            lock_spinning(lock);
            // No block is left to claim: nobody else may take this job.
            const auto queued = std::find(queue_.begin(), queue_.end(), job);
            if (queued != queue_.end()) {
                queue_.erase(queued);
                queued_.store(queue_.size(), std::memory_order_release);
            }
            job->blocks_done += ran;
            if (ran != 0 && job->blocks_done == job->total_blocks) {
                job->finished.store(true, std::memory_order_release);
                running_.erase(job->sequence);
                job_finished_.notify_all();
            }
        }
    }

    // Runs blocks of `job` until none is left to claim; returns how many.
    static std::uint64_t work_on(Worker& worker, Job& job) {
        gridDim = job.grid;
        blockDim = job.block;
        worker.body = job.body;
        worker.order = job.order;
        // Mixed with the launch, so that launches of one kernel differ.
        worker.shuffle_seed = job.shuffle_seed ^ ShuffleRandom(job.sequence).next();
        worker.poison_shared = job.poison_shared;
        std::uint64_t ran = 0;
        for (;;) {
            const std::uint64_t first = job.next_block.fetch_add(job.blocks_per_claim, std::memory_order_relaxed);
            if (first >= job.total_blocks) {
                return ran;
            }
            const std::uint64_t last = std::min(first + job.blocks_per_claim, job.total_blocks);
            for (std::uint64_t block = first; block < last; ++block) {
                run_block(worker, block);
            }
            ran += last - first;
        }
    }

    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable job_finished_;
    std::deque<std::shared_ptr<Job>> queue_;
    std::atomic<std::size_t> queued_{0};  // queue_.size(), for the spinning workers
    int spinning_workers_ = 0;
    std::set<std::uint64_t> running_;
    std::uint64_t next_sequence_ = 0;
    const int size_;
};

std::atomic<Pool*> g_pool{nullptr};
std::mutex g_pool_creation;

// The cores this process may run on: a run pinned to two cores (taskset, a
// CI runner's cpuset) gets two workers, not one per core of the machine.
int usable_cores() {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
        const int count = CPU_COUNT(&allowed);
        if (count > 0) {
            return count;
        }
    }
    const unsigned int cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : static_cast<int>(cores);
}

Pool& pool() {
    Pool* existing = g_pool.load(std::memory_order_acquire);
    if (existing != nullptr) {
        return *existing;
    }
    std::lock_guard<std::mutex> lock(g_pool_creation);
    existing = g_pool.load(std::memory_order_acquire);
    if (existing == nullptr) {
        existing = new Pool(usable_cores());  // lives as long as the process
        g_pool.store(existing, std::memory_order_release);
    }
    return *existing;
}

// A forked child has none of the parent's workers: it makes a pool of its own.
[[maybe_unused]] const int g_fork_handler = pthread_atfork(nullptr, nullptr, [] { g_pool.store(nullptr); });

bool is_valid_configuration(const dim3& grid, const dim3& block) {
    const bool grid_ok = grid.x >= 1 && grid.x <= kMaxGridX && grid.y >= 1 && grid.y <= kMaxGridYZ && grid.z >= 1 &&
                         grid.z <= kMaxGridYZ;
    const bool block_ok = block.x >= 1 && block.x <= kMaxBlockXY && block.y >= 1 && block.y <= kMaxBlockXY &&
                          block.z >= 1 && block.z <= kMaxBlockZ &&
                          std::uint64_t{block.x} * block.y * block.z <= kMaxBlockThreads;
    return grid_ok && block_ok;
}

// The test mode's check: every object pointer is null or device memory.
bool has_device_pointers_only(const KernelBody& body) {
    const std::vector<const void*> arguments = body.pointer_arguments();
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] != nullptr && !detail::is_device_address(arguments[i])) {
            std::fprintf(stderr,
                         "velloquarin CUDA stand-in: argument %zu of a kernel launch (%p) is not in device memory\n", i,
                         arguments[i]);
            return false;
        }
    }
    return true;
}

// A launch that waits in the legacy stream's queue.
class QueuedLaunch final : public detail::QueuedWork {
public:
    QueuedLaunch(dim3 grid, dim3 block, std::unique_ptr<KernelBody> body)
        : grid_(grid), block_(block), body_(std::move(body)) {}
    void complete() override { detail::run_launch(grid_, block_, *body_); }

private:
    dim3 grid_;
    dim3 block_;
    std::unique_ptr<KernelBody> body_;
};

}  // namespace

void launch(dim3 grid, dim3 block, size_t dynamic_shared_bytes, cudaStream_t stream, KernelBody& body) {
    if (t_worker != nullptr) {
        die("a kernel launched a kernel; the stand-in has no dynamic parallelism");
    }
    // There is no dynamic shared memory: kernels use static __shared__ arrays.
    if (dynamic_shared_bytes != 0 || !is_valid_configuration(grid, block)) {
        detail::fail(cudaErrorInvalidConfiguration);
        return;
    }
    if (!detail::is_live_stream(stream)) {
        detail::fail(cudaErrorInvalidResourceHandle);
        return;
    }
    // On a GPU the kernel would fault on such a pointer, and the context with it.
    if (detail::modes().kernel_pointer_checks.load(std::memory_order_relaxed) && !has_device_pointers_only(body)) {
        detail::fail(cudaErrorIllegalAddress);
        return;
    }
    if (detail::take_launch_fault()) {
        return;
    }
    detail::count_launch(std::uint64_t{grid.x} * grid.y * grid.z * block.x * block.y * block.z);
    detail::count_stream_work(stream);
    if (detail::issue_on(stream) == detail::Issue::queued) {
        std::unique_ptr<KernelBody> copy = body.clone();
        if (copy != nullptr) {
            detail::enqueue(stream, std::make_unique<QueuedLaunch>(grid, block, std::move(copy)));
            return;
        }
    }
    detail::run_launch(grid, block, body);
}

namespace detail {

void run_launch(dim3 grid, dim3 block, KernelBody& body) {
    Pool& workers = pool();
    auto job = std::make_shared<Job>();
    job->body = &body;
    job->grid = grid;
    job->block = block;
    job->total_blocks = std::uint64_t{grid.x} * grid.y * grid.z;
    const std::uint64_t claims = static_cast<std::uint64_t>(workers.size()) * kClaimsPerWorker;
    job->blocks_per_claim = std::clamp<std::uint64_t>(job->total_blocks / claims, 1, kMaxBlocksPerClaim);
    const Modes& current = modes();
    job->order = current.thread_order.load(std::memory_order_relaxed);
    job->shuffle_seed = current.shuffle_seed.load(std::memory_order_relaxed);
    job->poison_shared = current.shared_memory_poison.load(std::memory_order_relaxed);
    const WorkTimer timer(TimedWork::kernel);
    workers.run(job);
}

}  // namespace detail

int worker_count() { return pool().size(); }

namespace detail {

void wait_for_running_launches() {
    Pool* workers = g_pool.load(std::memory_order_acquire);
    // A worker cannot wait for its own launch (kernels do not free memory).
    if (workers != nullptr && t_worker == nullptr) {
        workers->wait_for_earlier_jobs();
    }
}

}  // namespace detail
}  // namespace velloquarin::standin

void __syncthreads(void) { velloquarin::standin::wait_at_barrier(); }
