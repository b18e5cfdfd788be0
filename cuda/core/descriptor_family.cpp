/*
 * Chooses a descriptor family by asking four families in a fixed order, falling back to the local
 * family, and reads the optional configured feature count.
 */
#include "cuda/core/descriptor_family.h"

#include <stdexcept>

#include "cuda/core/params.h"

namespace velloquarin::cuda {

const DescriptorFamily& descriptor_family(const std::string& name) {
    const DescriptorFamily* const families[] = {&neighbor_list_family(), &nep_family(), &dpa_family(),
                                                &extended_family()};
    for (const DescriptorFamily* family : families) {
        if (family->serves(name)) {
            return *family;
        }
    }
    // Any name none of the four serves goes to the local family.
    return local_family();
}

std::optional<std::int64_t> configured_feature_count(const py::dict& config) {
    if (!config.contains("_cuda_feature_count")) {
        return std::nullopt;
    }
    const py::object given = config["_cuda_feature_count"];
    if (given.is_none()) {
        return std::nullopt;
    }
    const std::int64_t count = as_int64(given);
    // A negative count becomes zero: -3 gives 0, while 7 stays 7.
    return count < 0 ? 0 : count;
}

void throw_unsupported_descriptor() { throw std::invalid_argument("CUDA backend does not support this descriptor"); }

}  // namespace velloquarin::cuda
