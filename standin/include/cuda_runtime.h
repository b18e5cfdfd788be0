// CPU stand-in of the CUDA runtime for the host build.
//
// The host build compiles every .cu unit as C++ against this header, so the
// kernels run on the host. It provides the runtime calls, types and status
// values the backend uses, the kernel qualifiers, the built-in index
// variables, __syncthreads() and the atomics. Everything is executed
// synchronously on the calling thread's behalf: a launch returns when its
// blocks have run on the stand-in's worker pool (test modes can hold back
// work, see standin_controls.h).
#pragma once

#include "standin_toolkit_guard.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#define VELLOQUARIN_STANDIN 1

// Kernel qualifiers. A block's threads always run on one worker thread, so
// thread_local storage is shared by exactly the threads of one block.
#define __global__
#define __device__
#define __host__
#define __constant__
#define __forceinline__ inline
#define __shared__ static thread_local
#define __restrict__ __restrict
// A kernel's threads-per-block bound matters only to a device's register allocation.
#define __launch_bounds__(...)

enum cudaError {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInvalidConfiguration = 9,
    cudaErrorInsufficientDriver = 35,
    cudaErrorNoDevice = 100,
    cudaErrorInvalidDevice = 101,
    cudaErrorInvalidResourceHandle = 400,
    cudaErrorIllegalAddress = 700,
    cudaErrorSystemDriverMismatch = 803,
    cudaErrorUnknown = 999,
};
typedef enum cudaError cudaError_t;

enum cudaMemcpyKind {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
    cudaMemcpyDefault = 4,
};

#define cudaStreamDefault 0x00
#define cudaStreamNonBlocking 0x01

struct StandinStream;
typedef StandinStream* cudaStream_t;

struct uint3 {
    unsigned int x, y, z;
};

struct dim3 {
    unsigned int x, y, z;
    constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
};

extern thread_local uint3 threadIdx;
extern thread_local uint3 blockIdx;
extern thread_local dim3 blockDim;
extern thread_local dim3 gridDim;

cudaError_t cudaGetDeviceCount(int* count);
cudaError_t cudaSetDevice(int device);
cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags);
cudaError_t cudaStreamSynchronize(cudaStream_t stream);
cudaError_t cudaStreamDestroy(cudaStream_t stream);
cudaError_t cudaMalloc(void** pointer, size_t bytes);
cudaError_t cudaFree(void* pointer);
cudaError_t cudaMemcpy(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind);
cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t bytes, cudaMemcpyKind kind, cudaStream_t stream = 0);
cudaError_t cudaMemsetAsync(void* pointer, int value, size_t bytes, cudaStream_t stream = 0);
cudaError_t cudaGetLastError(void);
const char* cudaGetErrorString(cudaError_t status);

template <class T>
inline cudaError_t cudaMalloc(T** pointer, size_t bytes) {
    return cudaMalloc(reinterpret_cast<void**>(pointer), bytes);
}

// Barrier of the threads of one block.
void __syncthreads(void);

// Atomics: real atomics, since blocks run at once on several workers.
int atomicAdd(int* address, int value);
unsigned int atomicAdd(unsigned int* address, unsigned int value);
unsigned long long atomicAdd(unsigned long long* address, unsigned long long value);
float atomicAdd(float* address, float value);
double atomicAdd(double* address, double value);
int atomicExch(int* address, int value);
unsigned int atomicExch(unsigned int* address, unsigned int value);
unsigned long long atomicExch(unsigned long long* address, unsigned long long value);
float atomicExch(float* address, float value);
int atomicCAS(int* address, int compare, int value);
unsigned int atomicCAS(unsigned int* address, unsigned int compare, unsigned int value);
unsigned long long atomicCAS(unsigned long long* address, unsigned long long compare, unsigned long long value);
int atomicMax(int* address, int value);
long long atomicMax(long long* address, long long value);
unsigned long long atomicMax(unsigned long long* address, unsigned long long value);
int atomicMin(int* address, int value);
long long atomicMin(long long* address, long long value);
unsigned long long atomicMin(unsigned long long* address, unsigned long long value);

namespace velloquarin::standin {

// The body of one kernel thread; `run` reads the built-in index variables.
// The test modes of standin_controls.h use the other three when a body has
// them: a copy to run later, the pointer arguments to check, and where the
// module's __shared__ variables live.
class KernelBody {
public:
    virtual ~KernelBody() = default;
    virtual void run() = 0;
    // A copy that can run after the caller's body has gone; null if none.
    virtual std::unique_ptr<KernelBody> clone() const { return nullptr; }
    // One entry per argument: its address if it is an object pointer, else null.
    virtual std::vector<const void*> pointer_arguments() const { return {}; }
    // An address in the calling thread's thread-local block of the module
    // that holds the kernel, where its __shared__ variables live; or null.
    virtual void* module_thread_storage() const { return nullptr; }
};

// Runs a launch: checks the configuration and the stream (a bad one is
// recorded as the thread's last error), then every block on the pool, and
// returns when all have finished.
void launch(dim3 grid, dim3 block, size_t dynamic_shared_bytes, cudaStream_t stream, KernelBody& body);

// One per module (inline functions are hidden in every module of the
// build): the first use in a thread allocates the thread's block.
inline void* module_thread_storage() {
    static thread_local char anchor;
    return &anchor;
}

template <class Argument>
const void* object_pointer(const Argument& argument) {
    using Pointee = std::remove_pointer_t<Argument>;
    if constexpr (std::is_pointer_v<Argument> && (std::is_object_v<Pointee> || std::is_void_v<Pointee>)) {
        return static_cast<const void*>(argument);
    } else {
        return nullptr;
    }
}

// A kernel with a copy of its arguments, as a launch of the launch helper.
template <class... Params>
class KernelLaunch final : public KernelBody {
public:
    template <class... Args>
    explicit KernelLaunch(void (*kernel)(Params...), Args&&... args)
        : kernel_(kernel), arguments_(std::forward<Args>(args)...) {}

    void run() override { std::apply(kernel_, arguments_); }
    std::unique_ptr<KernelBody> clone() const override { return std::make_unique<KernelLaunch>(*this); }
    std::vector<const void*> pointer_arguments() const override {
        return std::apply([](const auto&... a) { return std::vector<const void*>{object_pointer(a)...}; }, arguments_);
    }
    void* module_thread_storage() const override { return standin::module_thread_storage(); }

private:
    void (*kernel_)(Params...);
    std::tuple<std::decay_t<Params>...> arguments_;
};

template <class... Params, class... Args>
void launch_kernel(void (*kernel)(Params...), dim3 grid, dim3 block, cudaStream_t stream, Args&&... args) {
    KernelLaunch<Params...> body(kernel, std::forward<Args>(args)...);
    launch(grid, block, 0, stream, body);
}

}  // namespace velloquarin::standin
