// Host driver of the "DPA4C" descriptor: checks, sizes, the type-index upload,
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

// The batch's type indices on the device, in the model's grow-only buffer.
const std::int32_t* upload_type_indices(Dpa4cTables& t, CudaContext& context, const std::vector<std::int32_t>& types) {
    check_cuda(cudaSetDevice(context.device), "could not select the CUDA device for DPA4C compute");
    constexpr const char* kAllocate = "could not allocate DPA4C CUDA type indices";
    upload_into(t.type_indices, types.data(), types.size(), context.stream,
                GrowthMessages{kAllocate, kAllocate, nullptr}, "could not upload DPA4C CUDA type indices");
    return t.type_indices;
}

Dpa4cKernelModel kernel_model(const Dpa4cTables& t) {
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
    m.type_embedding = t.type_embedding.get();
    m.radial_freqs = t.radial_freqs.get();
    m.radial_w0 = t.radial_w0.get();
    m.radial_w1 = t.radial_w1.get();
    m.radial_mode_w = t.radial_mode_w.get();
    m.pair_scales = t.pair_scales.get();
    m.pair_shifts = t.pair_shifts.get();
    m.pair_mixing = t.pair_mixing.get();
    m.alignment = t.alignment.get();
    m.alignment_offsets = t.alignment_offsets.get();
    m.projections = t.projections.get();
    m.projection_offsets = t.projection_offsets.get();
    m.coupling = t.coupling.get();
    m.coupling_offsets = t.coupling_offsets.get();
    m.degree_triples = t.degree_triples.get();
    m.probe_offsets = t.probe_offsets.get();
    m.probe_index = t.probe_index.get();
    m.probe_scale = t.probe_scale.get();
    m.output_mean = t.output_mean.get();
    m.output_stddev = t.output_stddev.get();
    m.gram_index = t.gram_index_table.get();
    m.gram_scale = t.gram_scale_table.get();
    m.degree_channels = t.degree_channels_table.get();
    m.bispectrum_ranks = t.bispectrum_ranks_table.get();
    return m;
}

}  // namespace

std::int64_t dpa4c_output_count(const Dpa4cTables& tables, std::int64_t n_atoms) {
    return checked_multiply(tables.output_width, n_atoms, "DPA4C CUDA output is too large");
}

HostValues compute_dpa4c(Dpa4cTables& t, CudaContext& context, std::int64_t n_atoms, const NeighborGraph& graph,
                         const std::vector<std::int32_t>& types) {
    check_compute_inputs(t, context, n_atoms, types);
    if (n_atoms == 0) {
        return {};
    }
    if (graph.row_offsets == nullptr) {
        throw std::invalid_argument("DPA4C CUDA received an invalid neighbor graph");
    }
    const std::int64_t stride = t.layout.values[Dpa4cCudaLayout::stride];
    const std::int64_t atom_bytes = checked_multiply(stride, n_atoms, "DPA4C CUDA workspace is too large");
    const std::int64_t output_count = dpa4c_output_count(t, n_atoms);
    double* output = context.ensure_output(static_cast<std::uint64_t>(output_count));
    const std::int32_t* type_indices = upload_type_indices(t, context, types);

    auto* workspace = static_cast<unsigned char*>(context.ensure_workspace(static_cast<std::uint64_t>(atom_bytes)));

    Dpa4cParams dpa4c_params{};
    dpa4c_params.row_offsets = static_cast<const std::int64_t*>(graph.row_offsets);
    dpa4c_params.neighbors = static_cast<const std::int32_t*>(graph.neighbors);
    dpa4c_params.images = static_cast<const std::int32_t*>(graph.images);
    dpa4c_params.vectors = static_cast<const double*>(graph.vectors);
    dpa4c_params.types = type_indices;
    dpa4c_params.n = n_atoms;
    dpa4c_params.workspace = workspace;
    dpa4c_params.layout = t.layout;
    dpa4c_params.m = kernel_model(t);
    dpa4c_params.output = output;
    launch_checked("DPA4C CUDA descriptor kernel launch failed", dpa4c_kernel, dim3(blocks_for(n_atoms, kDpa4cThreads)),
                   dim3(kDpa4cThreads), context.stream, dpa4c_params);
    return context.download_output(static_cast<std::uint64_t>(output_count));
}

}  // namespace velloquarin::cuda
