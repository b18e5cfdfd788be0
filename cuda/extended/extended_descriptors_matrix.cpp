// Python-facing handler of "CoulombMatrix", "SineMatrix" and "EwaldSumMatrix":
// settings, size checks, the device steps without the interpreter lock, and
// the structure-level result dict.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cuda/core/interpreter_lock.h"
#include "cuda/core/params.h"
#include "cuda/core/results.h"
#include "cuda/extended/extended_descriptors_common.h"
#include "cuda/extended/extended_descriptors_matrix.h"

namespace velloquarin::cuda {

namespace {

constexpr const char* kBadSize = "CUDA matrix descriptors require 1 <= n_atoms_max <= 256";

// Counts the atoms of the largest structure; it is 0 when there are no structures or all are
// empty, and offsets {0, 3, 8} give 5.
std::int64_t largest_structure(const StructureBatch& host) {
    std::int64_t largest = 0;
    for (std::int64_t s = 0; s < host.n_structures; ++s) {
        largest = std::max(largest, host.offsets[s + 1] - host.offsets[s]);
    }
    return largest;
}

}  // namespace

py::object compute_matrix_descriptor(CudaContext& context, DeviceBatch& batch, NeighborGraph&,
                                     const StructureBatch& host, const std::string& name, const py::dict& params,
                                     const py::object&, BispectrumTableCache*) {
    MatrixSettings settings;
    settings.mode = matrix_mode(name.c_str());
    // An n_atoms_max of 0 or below means the matrices are sized to this batch's largest structure.
    std::int64_t n = param_int(params, "n_atoms_max", 0);
    settings.permutation = matrix_permutation(param_string(params, "permutation", "sorted_l2").c_str());

    const std::int64_t largest = largest_structure(host);
    if (n < 1) {
        n = largest;
    }
    const std::int64_t structures = host.n_structures;
    // Only reached when the largest structure is empty; the result then has zero features per
    // structure.
    if (n < 1) {
        if (host.n_atoms > 0) {
            throw std::invalid_argument(kBadSize);
        }
        return make_descriptor_result({}, structures, 0, name, params, true, {});
    }
    if (n > kMaxMatrixAtoms) {
        throw std::invalid_argument(kBadSize);
    }
    // Checked after the cap, so an explicit n_atoms_max smaller than some structure is refused.
    if (largest > n) {
        throw std::invalid_argument("structure exceeds n_atoms_max");
    }
    settings.n = static_cast<std::int32_t>(n);
    const std::int64_t features = matrix_feature_count(settings);
    {
        GilRelease release;
        // Buffers grow before the Ewald and exponent keys are read, since their sizes depend only
        // on n, mode and permutation.
        reserve_matrix_buffers(context, structures, settings);
    }

    settings.exponent = param_double(params, "exponent", 2.4);
    settings.accuracy = param_double(params, "accuracy", 1e-5);
    settings.w = param_double(params, "w", 1.0);
    settings.r_cut = param_double(params, "r_cut", 0.0);
    settings.g_cut = param_double(params, "g_cut", 0.0);
    settings.a = param_double(params, "a", 0.0);
    std::vector<double> ewald_rows;
    // The Ewald sum checks its settings and plans its image rows on the host while the lock is
    // held; the other modes need only a finite exponent.
    if (settings.mode == kEwaldSumMatrixMode) {
        ewald_rows = plan_ewald_rows(host, settings);
    } else if (!std::isfinite(settings.exponent)) {
        // Z^exponent of every diagonal entry would be NaN or infinite.
        throw std::invalid_argument("CUDA matrix exponent must be finite");
    }
    {
        GilRelease release;
        // `largest`, not n, sizes the per-structure blocks.
        launch_matrix_kernel(context, batch, structures, largest, settings, ewald_rows);
    }
    // Downloads structures x features doubles; for example, 10 structures at n 4 with sorted_l2
    // give 10 x 16 = 160.
    HostValues values = download_output_without_gil(context, static_cast<std::uint64_t>(structures * features));
    return make_descriptor_result(std::move(values), structures, features, name, params, true, {});
}

}  // namespace velloquarin::cuda
