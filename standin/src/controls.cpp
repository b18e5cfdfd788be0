// The one reset of every test control.
#include "cuda_runtime.h"
#include "standin_controls.h"
#include "standin_internal.h"

namespace velloquarin::standin {

void reset_controls() {
    detail::reset_device_controls();
    detail::reset_memory_controls();
    detail::reset_fault_controls();
    detail::reset_modes();
    set_counting(false);
    reset_counters();
    // A test's last failure does not reach the next test.
    (void)cudaGetLastError();
}

}  // namespace velloquarin::standin
