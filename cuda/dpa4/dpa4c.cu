// Host driver of the "DPA4C" descriptor: checks, sizes, per-call uploads,
// one launch, download.
#include <cuda_runtime.h>

#include <stdexcept>

#include "cuda/core/checked_sizes.h"
#include "cuda/core/launch.h"
#include "cuda/dpa4/dpa4c_kernels.cuh"

namespace velloquarin::cuda {

namespace {

void check_compute_inputs(const Dpa4cTables& t, const CudaContext& context, std::int64_t n_atoms,
                          const std::vector<std::int32_t>& types) {
    if (context.device != t.device) {
        throw std::invalid_argument("DPA4C CUDA model and execution context use different devices");
    }
    if (n_atoms < 0) {
        throw std::invalid_argument("DPA4C CUDA received an invalid batch");
    }
    if (types.size() != static_cast<std::uint64_t>(n_atoms)) {
        throw std::invalid_argument("DPA4C CUDA type_indices must have one entry per atom");
    }
    for (const std::int32_t type : types) {
        if (type < 0 || type >= t.ntypes) {
            throw std::invalid_argument("DPA4C CUDA type index is outside the checkpoint type map");
        }
    }
}

// The batch's type indices on the device, owned by the call.
DeviceBufferHolder upload_type_indices(CudaContext& context, const std::vector<std::int32_t>& types) {
    check_cuda(cudaSetDevice(context.device), "could not select the CUDA device for DPA4C compute");
    DeviceBufferHolder buffer(new DeviceBuffer{});
    const std::uint64_t bytes = types.size() * sizeof(std::int32_t);
    check_cuda(cudaMalloc(&buffer->data, bytes), "could not allocate DPA4C CUDA type indices");
    buffer->bytes = bytes;
    check_cuda(cudaMemcpyAsync(buffer->data, types.data(), bytes, cudaMemcpyHostToDevice, context.stream),
               "could not upload DPA4C CUDA type indices");
    return buffer;
}

Dpa4cKernelModel kernel_model(const Dpa4cTables& t, const std::int32_t* gram_index, const float* gram_scale) {
    Dpa4cKernelModel m;
    m.rcut = t.rcut;
    m.ntypes = t.ntypes;
    m.channels = t.channels;
    m.lmax = t.lmax;
    m.n_radial = t.n_radial;
    m.radial_modes = t.radial_modes;
    m.radial_hidden = t.radial_hidden;
    m.pair_hidden = t.pair_hidden;
    m.calibrate = t.calibrate ? 1 : 0;
    m.output_width = t.output_width;
    m.expansion_width = t.expansion_width;
    m.triple_count = t.triple_count;
    m.type_embedding = device_pointer<const float>(t.type_embedding);
    m.radial_freqs = device_pointer<const float>(t.radial_freqs);
    m.radial_w0 = device_pointer<const float>(t.radial_w0);
    m.radial_w1 = device_pointer<const float>(t.radial_w1);
    m.radial_mode_w = device_pointer<const float>(t.radial_mode_w);
    m.pair_scales = device_pointer<const float>(t.pair_scales);
    m.pair_shifts = device_pointer<const float>(t.pair_shifts);
    m.pair_mixing = device_pointer<const float>(t.pair_mixing);
    m.alignment = device_pointer<const float>(t.alignment);
    m.alignment_offsets = device_pointer<const std::int64_t>(t.alignment_offsets);
    m.projections = device_pointer<const float>(t.projections);
    m.projection_offsets = device_pointer<const std::int64_t>(t.projection_offsets);
    m.coupling = device_pointer<const float>(t.coupling);
    m.coupling_offsets = device_pointer<const std::int64_t>(t.coupling_offsets);
    m.degree_triples = device_pointer<const std::int32_t>(t.degree_triples);
    m.probe_offsets = device_pointer<const std::int64_t>(t.probe_offsets);
    m.probe_index = device_pointer<const std::int64_t>(t.probe_index);
    m.probe_scale = device_pointer<const float>(t.probe_scale);
    m.output_mean = device_pointer<const float>(t.output_mean);
    m.output_stddev = device_pointer<const float>(t.output_stddev);
    m.gram_index = gram_index;
    m.gram_scale = gram_scale;
    m.degree_channels = device_pointer<const std::int32_t>(t.degree_channels_table);
    m.bispectrum_ranks = device_pointer<const std::int32_t>(t.bispectrum_ranks_table);
    return m;
}

}  // namespace

std::vector<double> compute_dpa4c(Dpa4cTables& t, CudaContext& context, std::int64_t n_atoms,
                                  const NeighborGraph& graph, const std::vector<std::int32_t>& types) {
    check_compute_inputs(t, context, n_atoms, types);
    if (n_atoms == 0) {
        return {};
    }
    if (graph.row_offsets == nullptr) {
        throw std::invalid_argument("DPA4C CUDA received an invalid neighbor graph");
    }
    const std::int64_t stride = t.layout.values[Dpa4cCudaLayout::stride];
    const std::int64_t atom_bytes = checked_multiply(stride, n_atoms, "DPA4C CUDA workspace is too large");
    const std::int64_t output_count = checked_multiply(t.output_width, n_atoms, "DPA4C CUDA output is too large");
    double* output = context.ensure_output(static_cast<std::uint64_t>(output_count));
    const DeviceBufferHolder type_indices = upload_type_indices(context, types);

    const char* too_large = "DPA4C CUDA metadata is too large";
    const std::int64_t gram_bytes =
        checked_multiply<std::int64_t>(static_cast<std::int64_t>(t.gram_index.size()), 4, too_large);
    const std::int64_t total = checked_add(checked_add(atom_bytes, gram_bytes, too_large), gram_bytes, too_large);
    auto* workspace = static_cast<unsigned char*>(context.ensure_workspace(static_cast<std::uint64_t>(total)));
    auto* gram_index = reinterpret_cast<std::int32_t*>(workspace + atom_bytes);
    auto* gram_scale = reinterpret_cast<float*>(workspace + atom_bytes + gram_bytes);
    check_cuda(cudaMemcpyAsync(gram_index, t.gram_index.data(), static_cast<std::size_t>(gram_bytes),
                               cudaMemcpyHostToDevice, context.stream),
               "could not upload DPA4C gram indices");
    check_cuda(cudaMemcpyAsync(gram_scale, t.gram_scale.data(), static_cast<std::size_t>(gram_bytes),
                               cudaMemcpyHostToDevice, context.stream),
               "could not upload DPA4C gram scales");

    Dpa4cParams dpa4c_params{};
    dpa4c_params.row_offsets = static_cast<const std::int64_t*>(graph.row_offsets);
    dpa4c_params.neighbors = static_cast<const std::int32_t*>(graph.neighbors);
    dpa4c_params.images = static_cast<const std::int32_t*>(graph.images);
    dpa4c_params.vectors = static_cast<const double*>(graph.vectors);
    dpa4c_params.types = device_pointer<const std::int32_t>(type_indices);
    dpa4c_params.n = n_atoms;
    dpa4c_params.workspace = workspace;
    dpa4c_params.layout = t.layout;
    dpa4c_params.m = kernel_model(t, gram_index, gram_scale);
    dpa4c_params.output = output;
    launch_checked("DPA4C CUDA descriptor kernel launch failed", dpa4c_kernel, dim3(blocks_for(n_atoms, kDpa4cThreads)),
                   dim3(kDpa4cThreads), context.stream, dpa4c_params);
    return context.download_output(static_cast<std::uint64_t>(output_count));
}

}  // namespace velloquarin::cuda
