// Test-only module of the host build: the stand-in device's controls, and the
// few runtime calls that let a test see them at work without the backend.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "cuda_runtime.h"
#include "standin_controls.h"

namespace py = pybind11;
namespace standin = velloquarin::standin;

namespace {

// Maps a Python order name to the enum by exact, case-sensitive match. Any other string, the empty
// one included, raises std::invalid_argument, which pybind11 turns into ValueError before the
// order or seed is set.
standin::ThreadOrder thread_order_named(const std::string& name) {
    if (name == "index") {
        return standin::ThreadOrder::index;
    }
    if (name == "reversed") {
        return standin::ThreadOrder::reversed;
    }
    if (name == "shuffled") {
        return standin::ThreadOrder::shuffled;
    }
    throw std::invalid_argument("thread order must be index, reversed or shuffled");
}

// Copies each DeviceCounters field into a dict under the field's own name. The dict is a fresh
// snapshot per call, so counting done later does not show up in a dict a test already holds.
py::dict counters_dict(const standin::DeviceCounters& c) {
    py::dict d;
    d["allocations"] = c.allocations;
    d["frees"] = c.frees;
    d["host_waits"] = c.host_waits;
    d["host_to_device_copies"] = c.host_to_device_copies;
    d["host_to_device_bytes"] = c.host_to_device_bytes;
    d["device_to_host_copies"] = c.device_to_host_copies;
    d["device_to_host_bytes"] = c.device_to_host_bytes;
    d["device_to_device_copies"] = c.device_to_device_copies;
    d["device_to_device_bytes"] = c.device_to_device_bytes;
    d["memsets"] = c.memsets;
    d["memset_bytes"] = c.memset_bytes;
    d["launches"] = c.launches;
    d["launch_threads"] = c.launch_threads;
    d["kernel_nanoseconds"] = c.kernel_nanoseconds;
    d["memset_nanoseconds"] = c.memset_nanoseconds;
    d["algorithms"] = c.algorithms;
    d["algorithm_nanoseconds"] = c.algorithm_nanoseconds;
    return d;
}

}  // namespace

PYBIND11_MODULE(_vq_standin, m) {
    m.doc() = "Test controls of the CPU stand-in of the CUDA device (host build only)";

    m.def("set_device_count", &standin::set_device_count, py::arg("count"));
    // The status arrives as a plain int and is cast to cudaError_t without a range check, so a
    // test can also inject codes the enum does not name.
    m.def(
        "set_device_query_status",
        [](int status) { standin::set_device_query_status(static_cast<cudaError_t>(status)); }, py::arg("status"));
    m.def("bytes_in_use", &standin::bytes_in_use);
    m.def("live_allocations", &standin::live_allocations);
    m.def("allocation_count", &standin::allocation_count);
    m.def("set_memory_capacity", &standin::set_memory_capacity, py::arg("bytes"));
    m.def("peak_bytes_in_use", &standin::peak_bytes_in_use);
    m.def("reset_peak_bytes_in_use", &standin::reset_peak_bytes_in_use);
    m.def("fail_nth_allocation", &standin::fail_nth_allocation, py::arg("n"), py::arg("count") = 1);
    // The default is cudaErrorIllegalAddress as an int, matching the C++ default. So
    // fault_nth_launch(n) from Python faults the way fault_nth_launch(n) does in the C++ tests.
    m.def(
        "fault_nth_launch",
        [](std::uint64_t n, int status) { standin::fault_nth_launch(n, static_cast<cudaError_t>(status)); },
        py::arg("n"), py::arg("status") = static_cast<int>(cudaErrorIllegalAddress));
    m.def("worker_count", &standin::worker_count);
    m.def("reset_controls", &standin::reset_controls);

    // Test modes; the thread order by name: "index", "reversed" or "shuffled".
    m.def(
        "set_thread_order",
        [](const std::string& order, std::uint64_t seed) {
            // A bad name raises here, before set_thread_order runs, so the previous order and seed
            // stay in force.
            standin::set_thread_order(thread_order_named(order), seed);
        },
        py::arg("order"), py::arg("seed") = 0);
    m.def("set_shared_memory_poison", &standin::set_shared_memory_poison, py::arg("enabled"));
    m.def("set_delayed_device_to_host_copies", &standin::set_delayed_device_to_host_copies, py::arg("enabled"));
    m.def("set_unordered_legacy_stream", &standin::set_unordered_legacy_stream, py::arg("enabled"));
    m.def("set_kernel_pointer_checks", &standin::set_kernel_pointer_checks, py::arg("enabled"));

    // Counters of the device work: a dict of the fields of DeviceCounters.
    m.def("set_counting", &standin::set_counting, py::arg("enabled"));
    m.def("counting", &standin::counting);
    m.def("reset_counters", &standin::reset_counters);
    m.def("counters", [] { return counters_dict(standin::counters()); });

    // Runtime calls, answering (status, value) like the C API.
    m.def("cuda_get_device_count", [] {
        // Starting at -1 lets a test see whether the call wrote the count. With a non-success
        // query status the count is left untouched, so the answer reads (status, -1).
        int count = -1;
        const cudaError_t status = cudaGetDeviceCount(&count);
        return std::make_pair(static_cast<int>(status), count);
    });
    m.def(
        "cuda_malloc",
        [](std::uint64_t bytes) {
            // The device pointer reaches Python as an integer address. cuda_free casts that
            // integer back, so a test must hand back exactly the value it got from this call.
            void* pointer = nullptr;
            const cudaError_t status = cudaMalloc(&pointer, bytes);
            return std::make_pair(static_cast<int>(status), reinterpret_cast<std::uintptr_t>(pointer));
        },
        py::arg("bytes"));
    m.def(
        "cuda_free",
        [](std::uintptr_t pointer) { return static_cast<int>(cudaFree(reinterpret_cast<void*>(pointer))); },
        py::arg("pointer"));
    // Returns the calling thread's last error, where a launch that fails its checks records its
    // status.
    m.def("cuda_get_last_error", [] { return static_cast<int>(cudaGetLastError()); });
    // Unknown codes still get a text here rather than an exception, letting a test compare the
    // unrecognized-code answer.
    m.def(
        "cuda_get_error_string", [](int status) { return cudaGetErrorString(static_cast<cudaError_t>(status)); },
        py::arg("status"));
}
