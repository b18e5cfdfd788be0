// The "DPA4" forward pass: checks, the per-call buffers, then the graph
// stages, the atom stages, the three interaction blocks and the output head,
// all queued on the context's stream; the host waits only for the download.
#include <cuda_runtime.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "cuda/core/checked_sizes.h"
#include "cuda/dpa4/dpa4_forward.h"
#include "cuda/dpa4/dpa4_layout.h"
#include "cuda/dpa4/dpa4_model.h"
#include "cuda/dpa4/dpa4_neighbor_bound.h"
#include "cuda/dpa4/dpa4_products.h"
#include "cuda/dpa4/dpa4_stages.h"

namespace velloquarin::cuda {

namespace {

// Each atom needs exactly one type index in [0, ntypes); with ntypes 2, an index of 2 or -1 is
// refused. The check runs before any device work, so a bad list leaves every buffer untouched.
void check_type_indices(const Dpa4Model& model, const std::vector<std::int32_t>& types, std::int64_t atoms) {
    if (static_cast<std::int64_t>(types.size()) != atoms) {
        throw std::invalid_argument("DPA4 CUDA type index count does not match the batch");
    }
    for (const std::int32_t type : types) {
        if (type < 0 || type >= model.ntypes) {
            throw std::invalid_argument("DPA4 CUDA type index is outside the checkpoint type map");
        }
    }
}

// A slot that is missing or too small gets a new buffer, grown as every
// grow-only buffer is; when the allocation fails the slot keeps its old buffer.
void grow_index_buffer(DeviceAllocation<std::int32_t>& slot, std::uint64_t count, const char* message) {
    // Capacity alone decides whether to grow. The old contents are never carried over, since every
    // caller rewrites the prefix it uses.
    if (!slot.empty() && static_cast<std::uint64_t>(slot.capacity()) >= count) {
        return;
    }
    // The new buffer is built aside and moved in only after allocate_grown succeeds, so a throw
    // leaves the slot as it was. A zero count reaches here only for an empty slot and leaves it
    // empty without allocating.
    DeviceAllocation<std::int32_t> grown;
    if (count > 0) {
        grown.allocate_grown(count, static_cast<std::uint64_t>(slot.capacity()),
                             GrowthMessages{message, message, nullptr});
    }
    slot = std::move(grown);
}

void stage_per_atom_buffers(Dpa4Model& model, CudaContext& context, const std::vector<std::int32_t>& types) {
    // One checked byte count serves both the index copy and the flag clear, because both buffers
    // hold one int32 per atom.
    const std::uint64_t bytes =
        checked_multiply<std::uint64_t>(types.size(), sizeof(std::int32_t), "DPA4 CUDA workspace is too large");
    grow_index_buffer(model.type_indices, types.size(), "could not allocate DPA4 CUDA type indices");
    // Queued on the context's stream ahead of every stage, so the kernels that read the types see
    // this call's values.
    check_cuda(cudaMemcpyAsync(model.type_indices.get(), types.data(), static_cast<std::size_t>(bytes),
                               cudaMemcpyHostToDevice, context.stream),
               "could not upload DPA4 CUDA type indices");
    grow_index_buffer(model.active_flags, types.size(), "could not allocate DPA4 CUDA active-node flags");
    // The flags restart at zero each call. The geometry stage gets them writable and each block's
    // last step reads them. Without pairs the geometry stage is skipped, so they stay zero.
    check_cuda(cudaMemsetAsync(model.active_flags.get(), 0, static_cast<std::size_t>(bytes), context.stream),
               "could not clear DPA4 CUDA active-node flags");
}

// The flag of the pass's position range check, cleared for this call.
std::int32_t* stage_range_flag(Dpa4Model& model, CudaContext& context) {
    grow_index_buffer(model.range_flag, 1, "could not allocate DPA4 CUDA position range flag");
    // Cleared every call because download_rows refuses on any nonzero value; a flag left set by an
    // earlier refused batch would otherwise refuse this one.
    check_cuda(cudaMemsetAsync(model.range_flag.get(), 0, sizeof(std::int32_t), context.stream),
               "could not clear DPA4 CUDA position range flag");
    return model.range_flag.get();
}

// Everything a stage needs besides its weights.
struct Dpa4Pass {
    // All fields are borrowed: a pass must not outlive the model, workspace and edges it was built
    // from.
    const DeviceModel& model;
    const Dpa4Workspace& ws;
    const Dpa4Edges& edges;
    const std::int32_t* types;
    std::int32_t* active_flags;
    std::int32_t* range_flag;  // null without pairs
    cudaStream_t stream;
};

template <class Chunk>
void for_each_chunk(std::int64_t atoms, Chunk&& chunk) {
    // For example, 300 atoms give the calls (0, 128), (128, 128) and (256, 44), and zero atoms
    // give no call.
    for (std::int64_t offset = 0; offset < atoms; offset += dpa4_chunk_atoms) {
        const std::int64_t remaining = atoms - offset;
        chunk(offset, remaining < dpa4_chunk_atoms ? remaining : dpa4_chunk_atoms);
    }
}

// Edge geometry, frames and the environment network's edge features.
void run_graph_stages(const Dpa4Pass& pass) {
    const Dpa4Workspace& ws = pass.ws;
    const std::int64_t pairs = pass.edges.pairs;
    // Only this stage sets the range flag, which is why the flag exists only when there are pairs.
    launch_dpa4_vector_range_check(pass.edges, pass.range_flag, pass.stream);
    launch_dpa4_rotation_gie(pass.edges, pass.model, ws.edge_rotation, ws.edge_gie, pass.stream);
    launch_dpa4_geometry(pass.edges, pass.model, pass.active_flags, ws.edge_geometry, ws.edge_weight, pass.stream);
    constexpr int radial = dpa4_env_radial_width;
    // Layer 1 reads the 16 basis values of each 25-wide edge_geometry row and writes the first 32
    // columns of the 256-wide edge_hidden row, for every pair.
    run_dpa4_product(Dpa4GemmKernel::strided,
                     make_dpa4_product(ws.edge_geometry, dpa4_edge_geometry_width, pass.model.env_rbf_layer1, radial,
                                       ws.edge_hidden, dpa4_edge_hidden_width, pairs, radial, dpa4_radial_count),
                     pass.stream, "DPA4 environment radial layer1 projection launch failed");
    // The activation runs in place over columns 0 to 31 only.
    launch_dpa4_environment_silu(pairs, ws.edge_hidden, 0, radial, pass.stream,
                                 "DPA4 environment radial activation launch failed");
    // Layer 2 writes next to its input, in columns 32 to 63, so the layer 1 values remain in the
    // same rows.
    run_dpa4_product(Dpa4GemmKernel::strided,
                     make_dpa4_product(ws.edge_hidden, dpa4_edge_hidden_width, pass.model.env_rbf_layer2, radial,
                                       ws.edge_hidden + dpa4_env_radial_layer2_offset, dpa4_edge_hidden_width, pairs,
                                       radial, radial),
                     pass.stream, "DPA4 environment radial layer2 projection launch failed");
    // Builds the [radial 32 | neighbor type 16 | center type 16] input of each pair from
    // edge_hidden and the atoms' type indices.
    launch_dpa4_environment_input(pass.edges, pass.types, ws.edge_hidden, pass.model, ws.edge_env, pass.stream);
    dpa4_environment_mlp(ws, pass.model, pairs, pass.stream);
}

// Environment descriptor, edge radial features, FiLM and the initial state.
void run_atom_stages(const Dpa4Pass& pass) {
    const Dpa4Workspace& ws = pass.ws;
    // The FiLM inputs, descriptor and normalizer sit at float offsets 0, 128 and 640 of each
    // scratch_a row. The blocks later overwrite scratch_a, so these values live only until the
    // initial state is built.
    float* const film = ws.scratch_a + dpa4_film_offset;
    float* const descriptor = ws.scratch_a + dpa4_environment_offset;
    float* const normalizer = ws.scratch_a + dpa4_normalizer_offset;
    // Reduces each atom's edges, weighted by edge_weight, into its descriptor and normalizer.
    launch_dpa4_environment_aggregate(pass.edges, ws.edge_weight, ws.edge_env_out, descriptor, normalizer, pass.stream);
    dpa4_radial_mlp(ws, pass.model, pass.edges.pairs, pass.stream);
    launch_dpa4_film(pass.edges.atoms, descriptor, pass.model, film, pass.stream);
    // Writes ws.state, the state that the first block reads.
    launch_dpa4_prepare_finalize(pass.edges, pass.types, film, normalizer, ws.edge_gie, pass.model, ws.edge_radial,
                                 ws.state, pass.stream);
}

// One interaction block. The per-atom message lives in `wide`, which no
// stage touches between the message grid and the post-focus step.
void run_block(const Dpa4Pass& pass, const DeviceBlock& block) {
    const Dpa4Workspace& ws = pass.ws;
    const std::int64_t atoms = pass.edges.atoms;
    const std::int64_t pairs = pass.edges.pairs;
    float* const message = ws.wide;
    float* const queries = ws.scratch_a;
    // Queries take the first 64 x atoms floats of scratch_a and keys the next 64 x atoms. With 10
    // atoms, for example, the keys start at float 640.
    float* const keys = ws.scratch_a + dpa4_channels * atoms;
    // The snapshot taken here is what the last step copies back for inactive atoms, so only active
    // atoms change in a block.
    launch_dpa4_copy_state(atoms, ws.state, ws.snapshot, pass.stream);
    launch_dpa4_pre_norm(atoms, ws.state, block, ws.scratch_a, pass.stream);
    so3_linear_projection(ws.scratch_a, atoms, dpa4_channels, dpa4_channels, block.pre_focus_weight, ws.scratch_b,
                          pass.stream);
    launch_dpa4_edge_local_from_state(pass.edges, ws.edge_rotation, ws.scratch_b, ws.edge_radial, ws.edge_local,
                                      ws.edge_env_out, pass.stream);
    dpa4_radial_mixer(ws, block, pairs, pass.stream);
    launch_dpa4_rotate_edge(pairs, ws.edge_rotation, ws.edge_local, ws.edge_message, pass.stream);
    // The queries and keys overwrite the pre-norm rows in scratch_a. That is safe only because the
    // projection before this, on the same stream, has already consumed them into scratch_b.
    launch_dpa4_qk(atoms, ws.scratch_b, block, queries, keys, pass.stream);
    launch_dpa4_attention(pass.edges, ws.edge_weight, ws.edge_env_out, ws.edge_message, ws.scratch_b, queries, keys,
                          block, ws.attention_out, pass.stream);
    // Runs in chunks of 128 atoms because grid_a, grid_b and grid_c are sized for one chunk rather
    // than for the batch.
    for_each_chunk(atoms, [&](std::int64_t offset, std::int64_t count) {
        launch_dpa4_message_grid(offset, count, ws.attention_out, ws.scratch_b, block, pass.model, ws.grid_a, ws.grid_b,
                                 ws.grid_c, message, pass.stream);
    });
    // The message in `wide` is consumed here, before the FFN projection below overwrites `wide`.
    launch_dpa4_post_state(atoms, ws.state, ws.attention_out, message, block, ws.scratch_a, pass.stream);
    launch_dpa4_ffn_normalize(atoms, ws.scratch_a, block, ws.scratch_b, pass.stream);
    // Projects each of the 16 components from 64 to 1152 columns into `wide`.
    so3_linear_projection(ws.scratch_b, atoms, dpa4_channels, dpa4_wide_component_width, block.ffn_linear1, ws.wide,
                          pass.stream);
    for_each_chunk(atoms, [&](std::int64_t offset, std::int64_t count) {
        dpa4_block_grid(ws, block, pass.model, offset, count, pass.stream);
    });
    // Adds the FFN result from grid_out to ws.state, which becomes the next block's input.
    launch_dpa4_linear2_residual(atoms, ws.scratch_a, ws.grid_out, block, ws.state, pass.stream);
    launch_dpa4_restore_inactive_state(atoms, ws.snapshot, pass.active_flags, ws.state, pass.stream);
}

// The rows, once the stream has passed them; the range flag comes down in the
// same wait. Rows of a batch whose pair vectors left the float32 range are NaN
// and are refused instead.
HostValues download_rows(const Dpa4Pass& pass, CudaContext& context, std::uint64_t values) {
    std::int32_t out_of_range = 0;
    // The flag copy is queued before download_output, so the single wait there also covers the
    // flag.
    const QueuedDownloads queued(context);
    if (pass.range_flag != nullptr) {
        check_cuda(cudaMemcpyAsync(&out_of_range, pass.range_flag, sizeof(out_of_range), cudaMemcpyDeviceToHost,
                                   context.stream),
                   "could not download DPA4 CUDA position range flag");
    }
    HostValues rows = context.download_output(values);
    // Read only after download_output has waited on the stream. The rows are already fetched but
    // are refused as a whole.
    if (out_of_range != 0) {
        throw std::invalid_argument("DPA4 batch positions are outside the float32 range");
    }
    return rows;
}

HostValues run_output_head(const Dpa4Pass& pass, CudaContext& context) {
    const Dpa4Workspace& ws = pass.ws;
    const std::int64_t atoms = pass.edges.atoms;
    // Reuses `wide` and the chunked grid with the output head's own weights, after the last block.
    so3_linear_projection(ws.state, atoms, dpa4_channels, dpa4_wide_component_width, pass.model.output_linear1, ws.wide,
                          pass.stream);
    for_each_chunk(atoms, [&](std::int64_t offset, std::int64_t count) {
        dpa4_output_grid(ws, pass.model, offset, count, pass.stream);
    });
    // 64 values per atom; 1000 atoms, for example, give 64000 doubles.
    const std::uint64_t values = dpa4_output_count(atoms);
    // The output buffer is ensured before the kernel that writes it is queued.
    double* output = context.ensure_output(values);
    launch_dpa4_output_linear2(atoms, ws.state, ws.grid_out, pass.model.output_linear2, output, pass.stream);
    return download_rows(pass, context, values);
}

}  // namespace

std::uint64_t dpa4_output_count(std::int64_t atoms) {
    return checked_multiply<std::uint64_t>(static_cast<std::uint64_t>(atoms), dpa4_channels,
                                           "requested CUDA output buffer is too large");
}

HostValues dpa4_forward(Dpa4ModelHolder& holder, CudaContext& context, const DeviceBatch& batch,
                        const NeighborGraph& graph, const std::vector<std::int32_t>& types) {
    // A reset holder has a null model and is refused here, before any device work.
    Dpa4Model* const model = holder.model;
    if (model == nullptr) {
        throw std::runtime_error("DPA4 CUDA model is closed");
    }
    const std::int64_t atoms = batch.n_atoms;
    // Runs before the empty-batch return, so a mismatched type list is refused even for zero
    // atoms.
    check_type_indices(*model, types, atoms);
    if (atoms == 0) {
        // An empty batch returns no rows and makes no CUDA call, not even device selection.
        return {};
    }
    // The row length is checked before the workspace is sized or touched.
    check_dpa4_row_length(graph.max_row_length);
    check_cuda(cudaSetDevice(context.device), "could not select the DPA4 CUDA device");
    const std::int64_t pairs = graph.pair_count;
    // The context's workspace is sized from the atom and pair counts and carved into the regions
    // that dpa4_layout.h lays out.
    void* base = context.ensure_workspace(dpa4_workspace_bytes(atoms, pairs));
    const Dpa4Workspace ws = carve_dpa4_workspace(base, atoms, pairs);
    stage_per_atom_buffers(*model, context, types);
    // A null flag tells download_rows to skip the flag copy.
    std::int32_t* const range_flag = pairs > 0 ? stage_range_flag(*model, context) : nullptr;

    Dpa4Edges edges;
    edges.row_offsets = graph.row_offsets;
    edges.neighbors = graph.neighbors;
    edges.images = graph.images;
    edges.vectors = graph.vectors;
    edges.atoms = atoms;
    edges.pairs = pairs;
    const Dpa4Pass pass{model->model,  ws, edges, model->type_indices.get(), model->active_flags.get(), range_flag,
                        context.stream};
    // Without pairs every block would leave each state as it found it.
    if (pairs > 0) {
        run_graph_stages(pass);
    }
    // The atom stages run even without pairs, so isolated atoms still get a state and output rows.
    run_atom_stages(pass);
    if (pairs > 0) {
        // Each block reads and rewrites ws.state in place, so the blocks must run in the model's
        // order.
        for (const DeviceBlock& block : model->blocks) {
            run_block(pass, block);
        }
    }
    return run_output_head(pass, context);
}

}  // namespace velloquarin::cuda
