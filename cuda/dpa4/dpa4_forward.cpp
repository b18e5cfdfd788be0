// The DPA4 forward pass is not part of this build yet. A payload is still
// checked and uploaded exactly as a backend would load it (so its errors
// reach the caller), then released, and the backend is refused like any
// descriptor this build does not serve.
#include <stdexcept>

#include "cuda/dpa4/dpa4.h"

namespace velloquarin::cuda {

namespace {
const char* const kNotServed = "CUDA backend does not support this descriptor";
}

void load_dpa4_model(Dpa4ModelHolder&, CudaContext& context, const py::dict& payload) {
    (void)read_dpa4_model(context, payload);
    throw std::invalid_argument(kNotServed);
}

std::vector<double> dpa4_forward(Dpa4ModelHolder&, CudaContext&, const DeviceBatch&, const NeighborGraph&,
                                 const std::vector<std::int32_t>&) {
    throw std::invalid_argument(kNotServed);
}

}  // namespace velloquarin::cuda
