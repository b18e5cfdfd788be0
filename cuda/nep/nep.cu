// Host side of the NEP device model and descriptor computation.
#include "cuda/nep/nep.h"

#include <cuda_runtime.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "cuda/core/launch.h"
#include "cuda/nep/nep_kernels.cuh"

namespace velloquarin::cuda {

namespace {

constexpr std::uint64_t kMaxUint64 = std::numeric_limits<std::uint64_t>::max();

bool size_is(std::size_t actual, std::uint64_t expected) { return static_cast<std::uint64_t>(actual) == expected; }

void check_model_dimensions(const NepDescriptorParameters& p) {
    if (p.type_count <= 0 || p.descriptor_dimension <= 0 ||
        !size_is(p.atomic_numbers.size(), static_cast<std::uint64_t>(p.type_count))) {
        throw std::invalid_argument("invalid NEP descriptor model dimensions");
    }
    const auto within = [](std::int32_t value, std::int32_t limit) { return value >= 0 && value <= limit; };
    if (!within(p.radial_n_max, kNepMaxRadialNMax) || !within(p.angular_n_max, kNepMaxAngularNMax) ||
        !within(p.radial_basis_size, kNepMaxBasisSize) || !within(p.angular_basis_size, kNepMaxBasisSize) ||
        !within(p.l_max, kNepMaxLMax) || p.angular_block_count > kNepMaxAngularBlocks) {
        throw std::invalid_argument("unsupported NEP descriptor model dimensions");
    }
    // Bounded by the limits above, so none of these products can wrap.
    const std::uint64_t pairs = static_cast<std::uint64_t>(p.type_count) * static_cast<std::uint64_t>(p.type_count);
    const std::uint64_t radial =
        pairs * static_cast<std::uint64_t>(p.radial_n_max + 1) * static_cast<std::uint64_t>(p.radial_basis_size + 1);
    const std::uint64_t angular =
        pairs * static_cast<std::uint64_t>(p.angular_n_max + 1) * static_cast<std::uint64_t>(p.angular_basis_size + 1);
    int set_flags = 0;
    for (bool flag : p.angular_flags) {
        set_flags += flag ? 1 : 0;
    }
    // The kernel writes exactly this many columns per row.
    const std::int64_t columns = static_cast<std::int64_t>(p.radial_n_max + 1) +
                                 static_cast<std::int64_t>(p.l_max + set_flags) * (p.angular_n_max + 1);
    if (!size_is(p.pair_radial_cutoffs.size(), pairs) || !size_is(p.pair_angular_cutoffs.size(), pairs) ||
        !size_is(p.radial_coefficients.size(), radial) || !size_is(p.angular_coefficients.size(), angular) ||
        !size_is(p.q_scalers.size(), static_cast<std::uint64_t>(p.descriptor_dimension)) ||
        p.angular_block_count != p.l_max + set_flags || columns != p.descriptor_dimension) {
        throw std::invalid_argument("incomplete NEP descriptor model parameters");
    }
}

// The largest float32 plus half its spacing: doubles of this magnitude or
// more round to infinity.
constexpr double kFloat32RoundsToInfinity = 0x1.ffffffp+127;

// Round to nearest; a value beyond the float32 range would arrive on the
// device as an infinity and turn every descriptor it enters into inf or NaN.
std::vector<float> to_float32(const std::vector<double>& values) {
    for (const double value : values) {
        if (!(std::fabs(value) < kFloat32RoundsToInfinity)) {
            throw std::invalid_argument("NEP descriptor model parameters exceed the float32 range");
        }
    }
    return std::vector<float>(values.begin(), values.end());
}

// On the context's stream, whose kernels read the model: nothing orders a
// copy on the legacy stream before them. Complete when this returns.
template <class T>
void upload_nep_array(CudaContext& context, const std::vector<T>& host, DeviceAllocation<T>& device,
                      const char* message) {
    if (host.empty()) {
        return;
    }
    device.ensure(host.size(), GrowthMessages{message, message, nullptr});
    cudaError_t status =
        cudaMemcpyAsync(device.get(), host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice, context.stream);
    if (status == cudaSuccess) {
        status = cudaStreamSynchronize(context.stream);
    }
    if (status != cudaSuccess) {
        device.release();
        check_cuda(status, message);
    }
}

NepKernelModel kernel_model(const NepCudaModel& model) {
    NepKernelModel view{};
    view.type_lookup = model.device_type_lookup.get();
    view.type_count = model.type_count;
    view.radial_n_max = model.radial_n_max;
    view.angular_n_max = model.angular_n_max;
    view.radial_basis_size = model.radial_basis_size;
    view.angular_basis_size = model.angular_basis_size;
    view.l_max = model.l_max;
    for (int f = 0; f < kNepAngularFlagCount; ++f) {
        view.flags[f] = model.angular_flags[f];
    }
    view.descriptor_dimension = model.descriptor_dimension;
    view.pair_radial_cutoffs = model.device_pair_radial_cutoffs.get();
    view.pair_angular_cutoffs = model.device_pair_angular_cutoffs.get();
    view.radial_coefficients = model.device_radial_coefficients.get();
    view.angular_coefficients = model.device_angular_coefficients.get();
    view.q_scalers = model.device_q_scalers.get();
    return view;
}

// a * b, or CudaOutOfMemory with `message` when it does not fit 64 bits.
std::uint64_t checked_size(std::uint64_t a, std::uint64_t b, const char* message) {
    if (b != 0 && a > kMaxUint64 / b) {
        throw CudaOutOfMemory(message);
    }
    return a * b;
}

}  // namespace

NepCudaModel::NepCudaModel(CudaContext& context, const NepDescriptorParameters& parameters)
    : version(parameters.version),
      type_count(parameters.type_count),
      radial_n_max(parameters.radial_n_max),
      angular_n_max(parameters.angular_n_max),
      radial_basis_size(parameters.radial_basis_size),
      angular_basis_size(parameters.angular_basis_size),
      l_max(parameters.l_max),
      angular_block_count(parameters.angular_block_count),
      descriptor_dimension(parameters.descriptor_dimension),
      radial_cutoff_max(parameters.radial_cutoff_max),
      angular_cutoff_max(parameters.angular_cutoff_max),
      angular_flags(parameters.angular_flags),
      type_lookup(kNepTypeLookupSize, -1) {
    check_model_dimensions(parameters);
    for (std::int32_t t = 0; t < type_count; ++t) {
        const std::int32_t z = parameters.atomic_numbers[static_cast<std::size_t>(t)];
        if (z < 1 || z >= kNepTypeLookupSize || type_lookup[z] != -1) {
            throw std::invalid_argument("invalid or duplicate NEP model species");
        }
        type_lookup[z] = t;
    }
    const std::vector<float> pair_radial = to_float32(parameters.pair_radial_cutoffs);
    const std::vector<float> pair_angular = to_float32(parameters.pair_angular_cutoffs);
    const std::vector<float> radial = to_float32(parameters.radial_coefficients);
    const std::vector<float> angular = to_float32(parameters.angular_coefficients);
    const std::vector<float> scalers = to_float32(parameters.q_scalers);

    check_cuda(cudaSetDevice(context.device), "could not select the CUDA device");
    // A failed upload unwinds the holders uploaded so far.
    upload_nep_array(context, type_lookup, device_type_lookup, "could not upload NEP type lookup");
    upload_nep_array(context, pair_radial, device_pair_radial_cutoffs, "could not upload NEP radial cutoffs");
    upload_nep_array(context, pair_angular, device_pair_angular_cutoffs, "could not upload NEP angular cutoffs");
    upload_nep_array(context, radial, device_radial_coefficients, "could not upload NEP radial coefficients");
    upload_nep_array(context, angular, device_angular_coefficients, "could not upload NEP angular coefficients");
    upload_nep_array(context, scalers, device_q_scalers, "could not upload NEP q scalers");
    kernel_view = kernel_model(*this);
}

NepCudaModel::~NepCudaModel() { release(); }

void NepCudaModel::release() noexcept {
    kernel_view = NepKernelModel{};
    device_type_lookup.release();
    device_pair_radial_cutoffs.release();
    device_pair_angular_cutoffs.release();
    device_radial_coefficients.release();
    device_angular_coefficients.release();
    device_q_scalers.release();
}

bool NepCudaModel::has_atomic_number(std::int32_t atomic_number) const {
    return atomic_number > 0 && atomic_number < kNepTypeLookupSize && type_lookup[atomic_number] >= 0;
}

namespace {

// Output values of a batch: its atoms' rows (`expanded`) and, for an expanded
// batch, the source atoms' rows after them (`source`).
struct NepOutputCounts {
    std::uint64_t expanded = 0;
    std::uint64_t source = 0;
};

NepOutputCounts nep_output_counts(const DeviceBatch& batch, std::int64_t dimension) {
    NepOutputCounts counts;
    counts.expanded = checked_size(static_cast<std::uint64_t>(batch.n_atoms), static_cast<std::uint64_t>(dimension),
                                   "CUDA NEP descriptor output is too large");
    if (batch.is_expanded) {
        const std::int64_t source_atoms = batch.source_atom_count;
        if (source_atoms < 1) {
            throw CudaOutOfMemory("CUDA NEP reduced output is too large");
        }
        counts.source = checked_size(static_cast<std::uint64_t>(source_atoms), static_cast<std::uint64_t>(dimension),
                                     "CUDA NEP reduced output is too large");
        if (counts.source > kMaxUint64 - counts.expanded) {
            throw CudaOutOfMemory("CUDA NEP expanded output is too large");
        }
    }
    return counts;
}

}  // namespace

void ensure_nep_output(CudaContext& context, const DeviceBatch& batch, const NepCudaModel& model) {
    if (batch.n_atoms <= 0 || model.descriptor_dimension <= 0) {
        return;
    }
    const NepOutputCounts counts = nep_output_counts(batch, model.descriptor_dimension);
    context.ensure_output(counts.expanded + counts.source);
}

HostValues compute_nep_descriptors(CudaContext& context, const DeviceBatch& batch, const NeighborGraph& graph,
                                   const NepCudaModel& model) {
    const std::int64_t atoms = batch.n_atoms;
    const std::int64_t dimension = model.descriptor_dimension;
    if (atoms <= 0 || dimension <= 0) {
        return {};
    }
    const NepOutputCounts counts = nep_output_counts(batch, dimension);
    const std::uint64_t expanded_values = counts.expanded;
    const std::uint64_t source_values = counts.source;
    double* output = context.ensure_output(expanded_values + source_values);

    const NepKernelRows rows{graph.row_offsets, graph.fixed_stride ? graph.neighbor_counts.get() : nullptr,
                             graph.stride, graph.neighbors, graph.vectors};
    launch_checked("CUDA NEP descriptor kernel launch failed", compute_nep_kernel, dim3(blocks_for(atoms, kNepThreads)),
                   dim3(kNepThreads), context.stream, static_cast<const std::int32_t*>(batch.numbers), rows,
                   model.kernel_view, atoms, output);
    if (!batch.is_expanded) {
        return context.download_output(expanded_values);
    }

    const std::int64_t reduced = static_cast<std::int64_t>(source_values);
    launch_checked("CUDA NEP replica reduction kernel launch failed", reduce_expanded_nep_kernel,
                   dim3(blocks_for(reduced, kNepThreads)), dim3(kNepThreads), context.stream, batch.source_atom_count,
                   static_cast<int>(dimension), static_cast<const std::int64_t*>(batch.expansion_mapping),
                   static_cast<const std::int64_t*>(batch.expansion_strides),
                   static_cast<const std::int32_t*>(batch.replica_counts), static_cast<const double*>(output),
                   output + expanded_values);
    return context.download_output_range(expanded_values, source_values);
}

}  // namespace velloquarin::cuda
