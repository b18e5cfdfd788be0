// The workspace of the "DPA4" forward pass and its host-side stages: matrix
// products chained with the preparation, block and output kernels.
#include "cuda/dpa4/dpa4_stages.h"

#include <cstdint>

#include "cuda/core/checked_sizes.h"
#include "cuda/dpa4/dpa4_products.h"

namespace velloquarin::cuda {

namespace {

// Shared text for every size-overflow check below and for the rejection of negative counts, so all
// workspace sizing failures carry the same text.
constexpr const char* workspace_too_large = "DPA4 CUDA workspace is too large";

// One region: floats per atom, per pair and per chunk atom.
struct WorkspaceRegion {
    // Pointer to the Dpa4Workspace member this region fills, so the carving loop can assign it
    // through `ws.*region.field` without naming each field.
    float* Dpa4Workspace::*field;
    // Region size in floats is atoms * per_atom + pairs * per_pair + dpa4_chunk_atoms *
    // per_chunk_atom; each entry of the table below sets exactly one of the three widths.
    std::int64_t per_atom;
    std::int64_t per_pair;
    std::int64_t per_chunk_atom;
};

// Both dpa4_workspace_bytes and carve_dpa4_workspace walk this one table in order, so the summed
// size and the carved pointers always agree; a region added or moved here changes both the total
// and every later region's start.
constexpr WorkspaceRegion workspace_regions[] = {
    {&Dpa4Workspace::state, dpa4_state_width, 0, 0},
    {&Dpa4Workspace::scratch_a, dpa4_state_width, 0, 0},
    {&Dpa4Workspace::scratch_b, dpa4_state_width, 0, 0},
    {&Dpa4Workspace::attention_out, dpa4_state_width, 0, 0},
    {&Dpa4Workspace::snapshot, dpa4_state_width, 0, 0},
    {&Dpa4Workspace::wide, dpa4_wide_width, 0, 0},
    {&Dpa4Workspace::grid_out, dpa4_grid_out_width, 0, 0},
    {&Dpa4Workspace::edge_radial, 0, dpa4_edge_radial_width, 0},
    {&Dpa4Workspace::edge_geometry, 0, dpa4_edge_geometry_width, 0},
    {&Dpa4Workspace::edge_hidden, 0, dpa4_edge_hidden_width, 0},
    {&Dpa4Workspace::edge_m1_in, 0, dpa4_edge_m1_in_width, 0},
    {&Dpa4Workspace::edge_env, 0, dpa4_edge_env_width, 0},
    {&Dpa4Workspace::edge_m1_out, 0, dpa4_edge_m1_out_width, 0},
    {&Dpa4Workspace::edge_weight, 0, dpa4_edge_weight_width, 0},
    {&Dpa4Workspace::edge_env_out, 0, dpa4_edge_env_out_width, 0},
    {&Dpa4Workspace::edge_local, 0, dpa4_local_width, 0},
    {&Dpa4Workspace::edge_message, 0, dpa4_edge_message_width, 0},
    {&Dpa4Workspace::edge_rotation, 0, dpa4_edge_rotation_width, 0},
    {&Dpa4Workspace::edge_gie, 0, dpa4_edge_gie_width, 0},
    {&Dpa4Workspace::grid_a, 0, 0, dpa4_grid_scratch_width},
    {&Dpa4Workspace::grid_b, 0, 0, dpa4_grid_scratch_width},
    {&Dpa4Workspace::grid_c, 0, 0, dpa4_grid_scratch_width},
    {&Dpa4Workspace::grid_in, 0, 0, dpa4_grid_in_width},
};

// Counts are cast to unsigned only after check_counts has rejected negatives, and every multiply
// and add is checked, so a huge count throws instead of wrapping. Example: 10 atoms with per_atom
// 4 give 40 floats, 160 bytes; the per_pair and per_chunk_atom terms are 0.
std::uint64_t region_bytes(const WorkspaceRegion& region, std::int64_t atoms, std::int64_t pairs) {
    const auto count = [](std::int64_t rows, std::int64_t width) {
        return checked_multiply<std::uint64_t>(static_cast<std::uint64_t>(rows), static_cast<std::uint64_t>(width),
                                               workspace_too_large);
    };
    std::uint64_t floats = count(atoms, region.per_atom);
    floats = checked_add(floats, count(pairs, region.per_pair), workspace_too_large);
    // Grid scratch is sized for a fixed dpa4_chunk_atoms atoms, not for `atoms`, so it stays the
    // same however large the system is.
    floats = checked_add(floats, count(dpa4_chunk_atoms, region.per_chunk_atom), workspace_too_large);
    return checked_multiply<std::uint64_t>(floats, sizeof(float), workspace_too_large);
}

// Starts are rounded up to 4 bytes; every region is whole floats, so this
// never pads, but the size formula keeps room for it.
constexpr std::uint64_t region_alignment = 4;
// Adding 7 and clearing the low three bits rounds the total up to a multiple of 8: a 100-byte sum
// becomes 107 & ~7 = 104.
constexpr std::uint64_t rounding_slack = 7;

// Rounds up to a multiple of 4, e.g. 5 -> 8 / 4 * 4 = 8; offsets here are already multiples of 4,
// so it returns them unchanged.
std::uint64_t aligned(std::uint64_t offset) {
    return checked_add(offset, region_alignment - 1, workspace_too_large) / region_alignment * region_alignment;
}

// Negative counts would wrap to enormous unsigned values in region_bytes, so they are turned into
// the same out-of-memory error as an oversized workspace.
void check_counts(std::int64_t atoms, std::int64_t pairs) {
    if (atoms < 0 || pairs < 0) {
        throw CudaOutOfMemory(workspace_too_large);
    }
}

}  // namespace

// Total is the sum of every region's bytes, rounded up to 8; since carving never pads, the carved
// regions end at or before this total.
std::uint64_t dpa4_workspace_bytes(std::int64_t atoms, std::int64_t pairs) {
    check_counts(atoms, pairs);
    std::uint64_t total = 0;
    for (const WorkspaceRegion& region : workspace_regions) {
        total = checked_add(total, region_bytes(region, atoms, pairs), workspace_too_large);
    }
    return checked_add(total, rounding_slack, workspace_too_large) & ~std::uint64_t{7};
}

// Allocates nothing: `base` must point to at least dpa4_workspace_bytes(atoms, pairs) bytes, and
// the same atoms and pairs must be passed so the offsets match. Regions are laid end to end
// without overlap.
Dpa4Workspace carve_dpa4_workspace(void* base, std::int64_t atoms, std::int64_t pairs) {
    check_counts(atoms, pairs);
    Dpa4Workspace ws;
    std::uint64_t offset = 0;
    for (const WorkspaceRegion& region : workspace_regions) {
        offset = aligned(offset);
        ws.*region.field = reinterpret_cast<float*>(static_cast<unsigned char*>(base) + offset);
        offset = checked_add(offset, region_bytes(region, atoms, pairs), workspace_too_large);
    }
    return ws;
}

namespace {

// dpa4_kernel_for_rows picks between the given tiled kernel and the strided one from the product's
// row count p.m.
void run_rows_product(Dpa4GemmKernel tiled, const Dpa4Product& p, cudaStream_t stream, const char* message) {
    run_dpa4_product(dpa4_kernel_for_rows(tiled, p.m), p, stream, message);
}

}  // namespace

// Layer 1 writes its hidden columns into the same edge_env rows it reads, starting at
// dpa4_env_hidden_offset (ldc is the full edge_env width). The SiLU then runs in place on those
// columns, and layer 2 reads them back with the same row stride into edge_env_out. The activation
// must come between the two products; the stream keeps that order.
void dpa4_environment_mlp(const Dpa4Workspace& ws, const DeviceModel& model, std::int64_t pairs, cudaStream_t stream) {
    if (pairs < 1) {
        return;
    }
    float* const hidden = ws.edge_env + dpa4_env_hidden_offset;
    run_rows_product(Dpa4GemmKernel::wide_columns,
                     make_dpa4_product(ws.edge_env, dpa4_edge_env_width, model.env_g_layer1, dpa4_env_hidden_width,
                                       hidden, dpa4_edge_env_width, pairs, dpa4_env_hidden_width, dpa4_env_input_width),
                     stream, "DPA4 environment layer1 projection launch failed");
    launch_dpa4_environment_silu(pairs, ws.edge_env, dpa4_env_hidden_offset, dpa4_env_hidden_width, stream,
                                 "DPA4 environment activation launch failed");
    run_rows_product(
        Dpa4GemmKernel::wide,
        make_dpa4_product(hidden, dpa4_edge_env_width, model.env_g_layer2, dpa4_edge_env_out_width, ws.edge_env_out,
                          dpa4_edge_env_out_width, pairs, dpa4_edge_env_out_width, dpa4_env_hidden_width),
        stream, "DPA4 environment layer2 projection launch failed");
}

// Layer 1 reads dpa4_radial_count columns of each edge_geometry row into edge_hidden, the pre-norm
// kernel rewrites edge_hidden in place (same pointer as input and output), layer 2 maps it to
// edge_radial, and the envelope kernel then runs on edge_weight and edge_radial.
void dpa4_radial_mlp(const Dpa4Workspace& ws, const DeviceModel& model, std::int64_t pairs, cudaStream_t stream) {
    if (pairs < 1) {
        return;
    }
    run_rows_product(
        Dpa4GemmKernel::wide,
        make_dpa4_product(ws.edge_geometry, dpa4_edge_geometry_width, model.radial_layer1, dpa4_radial_hidden_width,
                          ws.edge_hidden, dpa4_edge_hidden_width, pairs, dpa4_radial_hidden_width, dpa4_radial_count),
        stream, "DPA4 radial layer1 projection launch failed");
    launch_dpa4_radial_pre_norm(pairs, ws.edge_hidden, model.radial_norm_scale, ws.edge_hidden, stream);
    run_rows_product(Dpa4GemmKernel::wide_columns,
                     make_dpa4_product(ws.edge_hidden, dpa4_edge_hidden_width, model.radial_layer2,
                                       dpa4_edge_radial_width, ws.edge_radial, dpa4_edge_radial_width, pairs,
                                       dpa4_edge_radial_width, dpa4_radial_hidden_width),
                     stream, "DPA4 radial layer2 projection launch failed");
    launch_dpa4_radial_envelope(pairs, ws.edge_weight, ws.edge_radial, stream);
}

// The first product overwrites whole rows of edge_geometry with the mixed radial values, so
// anything still needing the earlier geometry values must read them before this stage. It always
// uses the strided kernel, whatever the pair count.
void dpa4_radial_mixer(const Dpa4Workspace& ws, const DeviceBlock& block, std::int64_t pairs, cudaStream_t stream) {
    if (pairs < 1) {
        return;
    }
    run_dpa4_product(Dpa4GemmKernel::strided,
                     make_dpa4_product(ws.edge_radial, dpa4_edge_radial_width, block.radial_mixer_weight,
                                       dpa4_edge_geometry_width, ws.edge_geometry, dpa4_edge_geometry_width, pairs,
                                       dpa4_edge_geometry_width, dpa4_edge_radial_width),
                     stream, "DPA4 radial mixer projection launch failed");
    launch_dpa4_radial_mix_initial(pairs, ws.edge_geometry, block.radial_channel_basis, ws.edge_local, stream);
    // The m = -1 and m = +1 planes are one product of 2E rows.
    const std::int64_t m1_rows = checked_multiply<std::int64_t>(2, pairs, "CUDA launch grid is too large");
    // Each round reuses edge_hidden and edge_env as scratch for the m = 0 path and edge_m1_in /
    // edge_m1_out for the m = ±1 path, overwriting whatever they held. radial_apply then writes
    // the round's result back into edge_local for the next round's packs.
    for (int round = 0; round < dpa4_so2_rounds; ++round) {
        // On the last round the gate weight is replaced by nullptr before so2_gate_weight is
        // indexed, so that array is read only for rounds 0 to dpa4_so2_rounds - 2.
        const bool last = round == dpa4_so2_rounds - 1;
        launch_dpa4_pack_radial_values(pairs, ws.edge_local, ws.edge_hidden, stream);
        run_rows_product(
            Dpa4GemmKernel::wide_columns,
            make_dpa4_product(ws.edge_hidden, dpa4_edge_hidden_width, block.so2_weight_m0[round], dpa4_edge_env_width,
                              ws.edge_env, dpa4_edge_env_width, pairs, dpa4_edge_env_width, dpa4_local_m0_width),
            stream, "DPA4 radial m0 projection launch failed");
        launch_dpa4_pack_radial_m1_inputs(pairs, ws.edge_local, ws.edge_m1_in, stream);
        run_rows_product(Dpa4GemmKernel::wide_columns,
                         make_dpa4_product(ws.edge_m1_in, dpa4_m1_in_row, block.so2_weight_m1[round], dpa4_m1_out_row,
                                           ws.edge_m1_out, dpa4_m1_out_row, m1_rows, dpa4_m1_out_row, dpa4_m1_in_row),
                         stream, "DPA4 radial m1 projection launch failed");
        launch_dpa4_radial_apply(pairs, ws.edge_env, ws.edge_m1_out, last ? nullptr : block.so2_gate_weight[round],
                                 last, ws.edge_local, stream);
    }
}

namespace {

// The weights and launch texts of one of the two grid networks.
struct GridNetwork {
    std::int64_t width;  // dpa4_grid_width for the block FFN, dpa4_output_grid_width for the output head
    const float* left;
    const float* right;
    const float* out;
    const float* gate;
    bool separate_right_inputs;  // the block's pack writes left rows, then right rows
    // Launch error texts, one per step of run_grid_network in the order those steps run.
    const char* left_message;
    const char* right_message;
    const char* left_to_grid_message;
    const char* right_to_grid_message;
    const char* product_message;
    const char* grid_to_coefficient_message;
    const char* output_message;
};

// One grid product per chunk atom: C_z (m x width) = A (m x k, shared) B_z (k x width).
Dpa4Product per_atom_product(const float* a, const float* b, float* c, std::int64_t m, std::int64_t k,
                             std::int64_t width, std::int64_t count) {
    // stride_a = 0 makes every batch entry read the same shared matrix, while B and C advance by
    // one atom's block. Example: count 3 gives three products with B at 0, k*width and 2*k*width
    // floats.
    Dpa4Product p = make_dpa4_product(a, k, b, width, c, width, m, width, k);
    p.stride_a = 0;
    p.stride_b = k * width;
    p.stride_c = m * width;
    p.batch = count;
    return p;
}

// Everything between the pack and the gate: both projections onto the grid,
// their product there, back to coefficients and the output projection.
void run_grid_network(const Dpa4Workspace& ws, const GridNetwork& net, const DeviceModel& model, std::int64_t offset,
                      std::int64_t count, cudaStream_t stream) {
    // Each chunk atom contributes dpa4_grid_rows coefficient rows of width w, so the chunk's
    // coefficient matrices have dpa4_grid_rows * count rows.
    const std::int64_t w = net.width;
    const std::int64_t rows = dpa4_grid_rows * count;
    // With separate inputs the right rows start right after the rows * w floats of left rows;
    // otherwise both projections read the same rows.
    const float* right_inputs = net.separate_right_inputs ? ws.grid_in + rows * w : ws.grid_in;
    const auto tiled = Dpa4GemmKernel::wide_columns;
    run_rows_product(tiled, make_dpa4_product(ws.grid_in, w, net.left, w, ws.grid_a, w, rows, w, w), stream,
                     net.left_message);
    run_rows_product(tiled, make_dpa4_product(right_inputs, w, net.right, w, ws.grid_b, w, rows, w, w), stream,
                     net.right_message);
    // grid_to maps each atom's dpa4_grid_rows coefficient rows to dpa4_grid_points grid points:
    // left goes grid_a -> grid_c, then right goes grid_b -> grid_a. grid_a can be overwritten only
    // because the left projection has already been consumed earlier on the same stream.
    run_rows_product(tiled,
                     per_atom_product(model.grid_to, ws.grid_a, ws.grid_c, dpa4_grid_points, dpa4_grid_rows, w, count),
                     stream, net.left_to_grid_message);
    run_rows_product(tiled,
                     per_atom_product(model.grid_to, ws.grid_b, ws.grid_a, dpa4_grid_points, dpa4_grid_rows, w, count),
                     stream, net.right_to_grid_message);
    // Combines grid_c and grid_a over points * w * count values; the next step reads grid_b, so
    // the pointwise result lands there.
    launch_dpa4_grid_product(dpa4_grid_points * w * count, ws.grid_c, ws.grid_a, ws.grid_b, stream,
                             net.product_message);
    // grid_from maps each atom's grid points back to dpa4_grid_rows coefficient rows, grid_b ->
    // grid_c.
    run_rows_product(
        tiled, per_atom_product(model.grid_from, ws.grid_b, ws.grid_c, dpa4_grid_rows, dpa4_grid_points, w, count),
        stream, net.grid_to_coefficient_message);
    // Output projection maps width w to dpa4_grid_width columns for both networks and writes the
    // chunk's rows into grid_out from atom `offset` onward.
    run_rows_product(
        tiled,
        make_dpa4_product(ws.grid_c, w, net.out, dpa4_grid_width, ws.grid_out + dpa4_grid_out_width * offset,
                          dpa4_grid_width, rows, dpa4_grid_width, w),
        stream, net.output_message);
}

}  // namespace

// Grid scratch holds only dpa4_chunk_atoms atoms' rows, so count is bounded by that. The pack
// reads atoms offset .. offset + count - 1 from wide into grid_in; the post kernel reads grid_in
// again together with the gate weights and grid_out, so grid_in must still hold the pack's rows
// when the network finishes.
void dpa4_block_grid(const Dpa4Workspace& ws, const DeviceBlock& block, const DeviceModel& model, std::int64_t offset,
                     std::int64_t count, cudaStream_t stream) {
    if (count < 1) {
        return;
    }
    const GridNetwork net{dpa4_grid_width,
                          block.ffn_grid_left,
                          block.ffn_grid_right,
                          block.ffn_grid_out,
                          block.ffn_scalar_gate,
                          true,
                          "DPA4 block grid left projection launch failed",
                          "DPA4 block grid right projection launch failed",
                          "DPA4 block grid left-to-grid projection launch failed",
                          "DPA4 block grid right-to-grid projection launch failed",
                          "DPA4 block grid product launch failed",
                          "DPA4 block grid grid-to-coefficient projection launch failed",
                          "DPA4 block grid output projection launch failed"};
    launch_dpa4_pack_block_grid_input(offset, count, ws.wide, ws.grid_in, stream);
    run_grid_network(ws, net, model, offset, count, stream);
    launch_dpa4_block_grid_post(offset, count, ws.grid_in, net.gate, ws.grid_out, stream);
}

// Same sequence as dpa4_block_grid with the output head's weights and width; the single packed
// input feeds both the left and the right projection.
void dpa4_output_grid(const Dpa4Workspace& ws, const DeviceModel& model, std::int64_t offset, std::int64_t count,
                      cudaStream_t stream) {
    if (count < 1) {
        return;
    }
    const GridNetwork net{dpa4_output_grid_width,
                          model.output_grid_left,
                          model.output_grid_right,
                          model.output_grid_out,
                          model.output_scalar_gate,
                          false,
                          "DPA4 output grid left projection launch failed",
                          "DPA4 output grid right projection launch failed",
                          "DPA4 output grid left-to-grid projection launch failed",
                          "DPA4 output grid right-to-grid projection launch failed",
                          "DPA4 output grid product launch failed",
                          "DPA4 output grid grid-to-coefficient projection launch failed",
                          "DPA4 output grid output projection launch failed"};
    launch_dpa4_pack_output_grid_input(offset, count, ws.wide, ws.grid_in, stream);
    run_grid_network(ws, net, model, offset, count, stream);
    launch_dpa4_output_grid_post(offset, count, ws.grid_in, net.gate, ws.grid_out, stream);
}

}  // namespace velloquarin::cuda
