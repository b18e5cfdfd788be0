// Host side of the "DPA4" device code: kernel choice and launch shapes.
#include <cstdint>
#include <limits>

#include "cuda/core/checked_sizes.h"
#include "cuda/core/launch.h"
#include "cuda/dpa4/dpa4_kernels.cuh"
#include "cuda/dpa4/dpa4_products.h"

namespace velloquarin::cuda {

namespace {

// Row counts from which the 64-row tiles pay off.
constexpr std::int64_t dpa4_tiled_min_rows = 32;
// Channel counts below this keep every per-degree offset of a projection within int32.
constexpr std::int64_t dpa4_projection_channel_limit = std::int64_t{1} << 27;
// Grid limit along y and z of every supported device.
constexpr std::int64_t dpa4_max_grid_yz = 65535;

constexpr std::int64_t int32_limit = std::numeric_limits<std::int32_t>::max();

bool fits_int32(const Dpa4Product& p) {
    const std::int64_t values[] = {p.m, p.n, p.k, p.lda, p.ldb, p.ldc, p.stride_a, p.stride_b, p.stride_c, p.batch};
    for (const std::int64_t value : values) {
        if (value < 0 || value > int32_limit) {
            return false;
        }
    }
    return true;
}

unsigned int tiles(std::int64_t count, std::int64_t tile, std::int64_t limit) {
    const std::int64_t blocks = (count + tile - 1) / tile;
    if (blocks > limit) {
        throw CudaOutOfMemory("CUDA launch grid is too large");
    }
    return static_cast<unsigned int>(blocks);
}

}  // namespace

namespace {

// The wide kernels take int32 sizes; they run only on products where fits_int32 holds.
RowMajorWideGemmParams wide_gemm_params(const Dpa4Product& p) {
    const auto narrow = [](std::int64_t value) { return static_cast<std::int32_t>(value); };
    RowMajorWideGemmParams params{};
    params.a = p.a;
    params.b = p.b;
    params.c = p.c;
    params.m = narrow(p.m);
    params.n = narrow(p.n);
    params.k = narrow(p.k);
    params.lda = narrow(p.lda);
    params.ldb = narrow(p.ldb);
    params.ldc = narrow(p.ldc);
    params.stride_a = narrow(p.stride_a);
    params.stride_b = narrow(p.stride_b);
    params.stride_c = narrow(p.stride_c);
    params.batch = narrow(p.batch);
    return params;
}

RowMajorStridedGemmParams strided_gemm_params(const Dpa4Product& p) {
    RowMajorStridedGemmParams params{};
    params.a = p.a;
    params.b = p.b;
    params.c = p.c;
    params.m = p.m;
    params.n = p.n;
    params.k = p.k;
    params.lda = p.lda;
    params.ldb = p.ldb;
    params.ldc = p.ldc;
    params.stride_a = p.stride_a;
    params.stride_b = p.stride_b;
    params.stride_c = p.stride_c;
    params.batch = p.batch;
    return params;
}

void launch_product(Dpa4GemmKernel kernel, const Dpa4Product& p, cudaStream_t stream, const char* message) {
    const unsigned int batch = tiles(p.batch, 1, dpa4_max_grid_yz);
    switch (kernel) {
        case Dpa4GemmKernel::wide:
            launch_checked(
                message, row_major_wide_gemm_kernel,
                dim3(tiles(p.n, dpa4_wide_tile, kMaxGridBlocks), tiles(p.m, dpa4_wide_tile, dpa4_max_grid_yz), batch),
                dim3(dpa4_gemm_threads), stream, wide_gemm_params(p));
            return;
        case Dpa4GemmKernel::wide_columns:
            launch_checked(message, row_major_wide_columns_gemm_kernel,
                           dim3(tiles(p.n, dpa4_wide_columns_tile_columns, kMaxGridBlocks),
                                tiles(p.m, dpa4_wide_tile, dpa4_max_grid_yz), batch),
                           dim3(dpa4_gemm_threads), stream, wide_gemm_params(p));
            return;
        case Dpa4GemmKernel::strided:
            launch_checked(message, row_major_strided_gemm_kernel,
                           dim3(tiles(p.n, dpa4_strided_tile, kMaxGridBlocks),
                                tiles(p.m, dpa4_strided_tile, dpa4_max_grid_yz), batch),
                           dim3(dpa4_strided_tile, dpa4_strided_tile), stream, strided_gemm_params(p));
            return;
    }
}

std::int64_t tile_rows_of(Dpa4GemmKernel kernel) {
    return kernel == Dpa4GemmKernel::strided ? dpa4_strided_tile : dpa4_wide_tile;
}

}  // namespace

Dpa4GemmKernel dpa4_kernel_for_rows(Dpa4GemmKernel tiled, std::int64_t rows) {
    return rows >= dpa4_tiled_min_rows && rows <= int32_limit ? tiled : Dpa4GemmKernel::strided;
}

void run_dpa4_product(Dpa4GemmKernel kernel, const Dpa4Product& p, cudaStream_t stream, const char* message) {
    if (p.m < 1 || p.n < 1 || p.batch < 1) {
        return;
    }
    if (kernel != Dpa4GemmKernel::strided && !fits_int32(p)) {
        kernel = Dpa4GemmKernel::strided;
    }
    // The grid's y extent is limited, so very tall products run as slabs of rows.
    const std::int64_t slab_rows = dpa4_max_grid_yz * tile_rows_of(kernel);
    for (std::int64_t first = 0; first < p.m; first += slab_rows) {
        Dpa4Product slab = p;
        slab.a = p.a + first * p.lda;
        slab.c = p.c + first * p.ldc;
        slab.m = (p.m - first < slab_rows) ? p.m - first : slab_rows;
        launch_product(kernel, slab, stream, message);
    }
}

void so3_linear_projection(const float* input, std::int64_t rows, std::int64_t c, std::int64_t d, const float* weights,
                           float* output, cudaStream_t stream) {
    if (rows < 1) {
        return;
    }
    Dpa4GemmKernel kernel = Dpa4GemmKernel::strided;
    if (rows <= int32_limit && c < dpa4_projection_channel_limit && d < dpa4_projection_channel_limit &&
        rows >= dpa4_tiled_min_rows) {
        if (d >= dpa4_wide_columns_tile_columns) {
            kernel = Dpa4GemmKernel::wide_columns;
        } else if (d >= dpa4_wide_tile) {
            kernel = Dpa4GemmKernel::wide;
        }
    }
    for (std::int64_t l = 0; l < dpa4_degree_count; ++l) {
        Dpa4Product product;
        product.a = input + c * l * l;
        product.b = weights + l * c * d;
        product.c = output + d * l * l;
        product.m = rows;
        product.n = d;
        product.k = c;
        product.lda = dpa4_components * c;
        product.ldb = d;
        product.ldc = dpa4_components * d;
        product.stride_a = c;
        product.stride_b = 0;
        product.stride_c = d;
        product.batch = 2 * l + 1;
        run_dpa4_product(kernel, product, stream, "DPA4 SO(3) linear projection launch failed");
    }
}

namespace {

// One block per row; the row count must fit the grid's x extent.
unsigned int one_block_each(std::int64_t rows) { return blocks_for(rows, 1); }

}  // namespace

void launch_dpa4_rotation_gie(const Dpa4Edges& graph, const DeviceModel& model, float* edge_rotation, float* edge_gie,
                              cudaStream_t stream) {
    if (graph.pairs < 1) {
        return;
    }
    launch_checked("DPA4 rotation kernel launch failed", build_rotation_gie_kernel,
                   dim3(blocks_for(graph.pairs, dpa4_edge_threads)), dim3(dpa4_edge_threads), stream, graph, model,
                   edge_rotation, edge_gie);
}

void launch_dpa4_vector_range_check(const Dpa4Edges& graph, std::int32_t* flag, cudaStream_t stream) {
    if (graph.pairs < 1) {
        return;
    }
    launch_checked("DPA4 position range check launch failed", flag_nonfinite_vectors_kernel,
                   dim3(blocks_for(graph.pairs, dpa4_edge_threads)), dim3(dpa4_edge_threads), stream, graph, flag);
}

void launch_dpa4_geometry(const Dpa4Edges& graph, const DeviceModel& model, std::int32_t* active_flags,
                          float* edge_geometry, float* edge_weight, cudaStream_t stream) {
    if (graph.pairs < 1) {
        return;
    }
    launch_checked("DPA4 geometry kernel launch failed", prepare_geometry_kernel,
                   dim3(blocks_for(graph.pairs, dpa4_edge_threads)), dim3(dpa4_edge_threads), stream, graph, model,
                   active_flags, edge_geometry, edge_weight);
}

void launch_dpa4_environment_silu(std::int64_t rows, float* data, std::int64_t first, std::int64_t count,
                                  cudaStream_t stream, const char* message) {
    if (rows < 1 || count < 1) {
        return;
    }
    const std::int64_t elements = checked_multiply(rows, count, "CUDA launch grid is too large");
    launch_checked(message, environment_silu_kernel, dim3(blocks_for(elements, dpa4_row_threads)),
                   dim3(dpa4_row_threads), stream, rows, data, first, count);
}

void launch_dpa4_environment_input(const Dpa4Edges& graph, const std::int32_t* type_indices, const float* edge_hidden,
                                   const DeviceModel& model, float* edge_env, cudaStream_t stream) {
    if (graph.pairs < 1) {
        return;
    }
    launch_checked("DPA4 environment input kernel launch failed", prepare_environment_input_kernel,
                   dim3(blocks_for(graph.pairs, dpa4_edge_threads)), dim3(dpa4_edge_threads), stream, graph,
                   type_indices, edge_hidden, model, edge_env);
}

void launch_dpa4_environment_aggregate(const Dpa4Edges& graph, const float* edge_weight, const float* edge_env_out,
                                       float* descriptor, float* normalizer, cudaStream_t stream) {
    if (graph.atoms < 1) {
        return;
    }
    launch_checked("DPA4 environment aggregation kernel launch failed", prepare_environment_aggregate_kernel,
                   dim3(one_block_each(graph.atoms)), dim3(dpa4_atom_threads), stream, graph, edge_weight, edge_env_out,
                   descriptor, normalizer);
}

void launch_dpa4_film(std::int64_t atoms, const float* descriptor, const DeviceModel& model, float* film,
                      cudaStream_t stream) {
    if (atoms < 1) {
        return;
    }
    launch_checked("DPA4 FiLM projection launch failed", prepare_film_kernel, dim3(one_block_each(atoms)),
                   dim3(dpa4_atom_threads), stream, descriptor, model, film);
}

void launch_dpa4_prepare_finalize(const Dpa4Edges& graph, const std::int32_t* type_indices, const float* film,
                                  const float* normalizer, const float* edge_gie, const DeviceModel& model,
                                  float* edge_radial, float* state, cudaStream_t stream) {
    if (graph.atoms < 1) {
        return;
    }
    launch_checked("DPA4 prepare finalize launch failed", prepare_finalize_kernel, dim3(one_block_each(graph.atoms)),
                   dim3(dpa4_atom_threads), stream, graph, type_indices, film, normalizer, edge_gie, model, edge_radial,
                   state);
}

void launch_dpa4_radial_pre_norm(std::int64_t pairs, const float* hidden, const float* norm_scale, float* output,
                                 cudaStream_t stream) {
    if (pairs < 1) {
        return;
    }
    launch_checked("DPA4 radial normalization launch failed", radial_pre_norm_kernel, dim3(one_block_each(pairs)),
                   dim3(dpa4_row_threads), stream, pairs, hidden, norm_scale, output);
}

void launch_dpa4_radial_envelope(std::int64_t pairs, const float* edge_weight, float* edge_radial,
                                 cudaStream_t stream) {
    if (pairs < 1) {
        return;
    }
    launch_checked("DPA4 radial envelope launch failed", radial_envelope_kernel, dim3(one_block_each(pairs)),
                   dim3(dpa4_row_threads), stream, pairs, edge_weight, edge_radial);
}

void launch_dpa4_copy_state(std::int64_t atoms, const float* state, float* snapshot, cudaStream_t stream) {
    if (atoms < 1) {
        return;
    }
    launch_checked("DPA4 block snapshot launch failed", copy_state_kernel, dim3(one_block_each(atoms)),
                   dim3(dpa4_atom_threads), stream, state, snapshot);
}

void launch_dpa4_restore_inactive_state(std::int64_t atoms, const float* snapshot, const std::int32_t* active_flags,
                                        float* state, cudaStream_t stream) {
    if (atoms < 1) {
        return;
    }
    launch_checked("DPA4 inactive-state restore failed", restore_inactive_state_kernel, dim3(one_block_each(atoms)),
                   dim3(dpa4_atom_threads), stream, snapshot, active_flags, state);
}

void launch_dpa4_pre_norm(std::int64_t atoms, const float* state, const DeviceBlock& block, float* output,
                          cudaStream_t stream) {
    if (atoms < 1) {
        return;
    }
    launch_checked("DPA4 pre-norm kernel launch failed", equivariant_copy_or_norm_kernel,
                   dim3(blocks_for(atoms, dpa4_atom_threads)), dim3(dpa4_atom_threads), stream, state, atoms,
                   block.pre_norm_enabled, block.pre_norm_scale, block.pre_norm_bias, block.pre_norm_balance, output);
}

void launch_dpa4_ffn_normalize(std::int64_t atoms, const float* input, const DeviceBlock& block, float* output,
                               cudaStream_t stream) {
    if (atoms < 1) {
        return;
    }
    launch_checked("DPA4 FFN normalization launch failed", ffn_normalize_kernel, dim3(one_block_each(atoms)),
                   dim3(dpa4_atom_threads), stream, input, block, output);
}

void launch_dpa4_edge_local_from_state(const Dpa4Edges& graph, const float* edge_rotation, const float* projected,
                                       const float* edge_radial, float* edge_local, float* edge_env_out,
                                       cudaStream_t stream) {
    if (graph.pairs < 1) {
        return;
    }
    launch_checked("DPA4 local rotation launch failed", edge_local_from_state_kernel, dim3(one_block_each(graph.pairs)),
                   dim3(dpa4_row_threads), stream, graph, edge_rotation, projected, edge_radial, edge_local,
                   edge_env_out);
}

void launch_dpa4_radial_mix_initial(std::int64_t pairs, const float* mixer, const float* channel_basis,
                                    float* edge_local, cudaStream_t stream) {
    if (pairs < 1) {
        return;
    }
    launch_checked("DPA4 initial radial mix launch failed", radial_mix_initial_kernel, dim3(one_block_each(pairs)),
                   dim3(dpa4_row_threads), stream, pairs, mixer, channel_basis, edge_local);
}

void launch_dpa4_pack_radial_values(std::int64_t pairs, const float* edge_local, float* edge_hidden,
                                    cudaStream_t stream) {
    if (pairs < 1) {
        return;
    }
    launch_checked("DPA4 radial m0 pack launch failed", pack_radial_values_kernel, dim3(one_block_each(pairs)),
                   dim3(dpa4_row_threads), stream, pairs, edge_local, edge_hidden);
}

void launch_dpa4_pack_radial_m1_inputs(std::int64_t pairs, const float* edge_local, float* edge_m1_in,
                                       cudaStream_t stream) {
    if (pairs < 1) {
        return;
    }
    launch_checked("DPA4 radial m1 pack launch failed", pack_radial_m1_inputs_kernel, dim3(one_block_each(pairs)),
                   dim3(dpa4_row_threads), stream, pairs, edge_local, edge_m1_in);
}

void launch_dpa4_radial_apply(std::int64_t pairs, const float* edge_env, const float* edge_m1_out,
                              const float* gate_weight, bool last, float* edge_local, cudaStream_t stream) {
    if (pairs < 1) {
        return;
    }
    launch_checked("DPA4 radial activation launch failed", radial_apply_kernel, dim3(one_block_each(pairs)),
                   dim3(dpa4_row_threads), stream, edge_env, edge_m1_out, gate_weight, pairs,
                   static_cast<std::int32_t>(last ? 1 : 0), edge_local);
}

void launch_dpa4_rotate_edge(std::int64_t pairs, const float* edge_rotation, const float* edge_local,
                             float* edge_message, cudaStream_t stream) {
    if (pairs < 1) {
        return;
    }
    launch_checked("DPA4 edge message launch failed", rotate_edge_kernel, dim3(one_block_each(pairs)),
                   dim3(dpa4_row_threads), stream, pairs, edge_rotation, edge_local, edge_message);
}

void launch_dpa4_qk(std::int64_t atoms, const float* projected, const DeviceBlock& block, float* queries, float* keys,
                    cudaStream_t stream) {
    if (atoms < 1) {
        return;
    }
    launch_checked("DPA4 QK kernel launch failed", qk_kernel, dim3(one_block_each(atoms)), dim3(dpa4_atom_threads),
                   stream, projected, atoms, block, queries, keys);
}

void launch_dpa4_attention(const Dpa4Edges& graph, const float* edge_weight, const float* edge_env_out,
                           const float* edge_message, const float* projected, const float* queries, const float* keys,
                           const DeviceBlock& block, float* attention_out, cudaStream_t stream) {
    if (graph.atoms < 1) {
        return;
    }
    AttentionParams attention_params{};
    attention_params.graph = graph;
    attention_params.edge_weight = edge_weight;
    attention_params.edge_env_out = edge_env_out;
    attention_params.edge_message = edge_message;
    attention_params.projected = projected;
    attention_params.queries = queries;
    attention_params.keys = keys;
    attention_params.block = block;
    attention_params.attention_out = attention_out;
    launch_checked("DPA4 attention kernel launch failed", attention_kernel,
                   dim3(blocks_for(graph.atoms, dpa4_atom_threads)), dim3(dpa4_atom_threads), stream, attention_params);
}

void launch_dpa4_message_grid(std::int64_t offset, std::int64_t count, const float* attention_out,
                              const float* projected, const DeviceBlock& block, const DeviceModel& model, float* grid_a,
                              float* grid_b, float* grid_c, float* message, cudaStream_t stream) {
    if (count < 1) {
        return;
    }
    MessageGridParams message_grid_params{};
    message_grid_params.attention_out = attention_out;
    message_grid_params.projected = projected;
    message_grid_params.offset = offset;
    message_grid_params.block = block;
    message_grid_params.grid_to = model.grid_to;
    message_grid_params.grid_from = model.grid_from;
    message_grid_params.grid_a = grid_a;
    message_grid_params.grid_b = grid_b;
    message_grid_params.grid_c = grid_c;
    message_grid_params.message = message;
    launch_checked("DPA4 message grid launch failed", message_grid_kernel, dim3(one_block_each(count)),
                   dim3(dpa4_atom_threads), stream, message_grid_params);
}

void launch_dpa4_post_state(std::int64_t atoms, const float* state, const float* attention_out, const float* message,
                            const DeviceBlock& block, float* output, cudaStream_t stream) {
    if (atoms < 1) {
        return;
    }
    launch_checked("DPA4 post-focus launch failed", post_state_kernel, dim3(one_block_each(atoms)),
                   dim3(dpa4_atom_threads), stream, state, attention_out, message, block, output);
}

void launch_dpa4_pack_block_grid_input(std::int64_t offset, std::int64_t count, const float* wide, float* grid_in,
                                       cudaStream_t stream) {
    if (count < 1) {
        return;
    }
    launch_checked("DPA4 block grid pack launch failed", pack_block_grid_input_kernel, dim3(one_block_each(count)),
                   dim3(dpa4_atom_threads), stream, wide, offset, count, grid_in);
}

void launch_dpa4_pack_output_grid_input(std::int64_t offset, std::int64_t count, const float* wide, float* grid_in,
                                        cudaStream_t stream) {
    if (count < 1) {
        return;
    }
    launch_checked("DPA4 output grid pack launch failed", pack_output_grid_input_kernel, dim3(one_block_each(count)),
                   dim3(dpa4_atom_threads), stream, wide, offset, count, grid_in);
}

void launch_dpa4_grid_product(std::int64_t count, const float* left, const float* right, float* product,
                              cudaStream_t stream, const char* message) {
    if (count < 1) {
        return;
    }
    launch_checked(message, grid_product_kernel, dim3(blocks_for(count, dpa4_row_threads)), dim3(dpa4_row_threads),
                   stream, left, right, count, product);
}

void launch_dpa4_block_grid_post(std::int64_t offset, std::int64_t count, const float* grid_in, const float* gate_table,
                                 float* grid_out, cudaStream_t stream) {
    if (count < 1) {
        return;
    }
    launch_checked("DPA4 block grid gate launch failed", block_grid_post_kernel, dim3(one_block_each(count)),
                   dim3(dpa4_atom_threads), stream, grid_in, offset, count, gate_table, grid_out);
}

void launch_dpa4_output_grid_post(std::int64_t offset, std::int64_t count, const float* grid_in,
                                  const float* gate_table, float* grid_out, cudaStream_t stream) {
    if (count < 1) {
        return;
    }
    launch_checked("DPA4 output grid gate launch failed", output_grid_post_kernel, dim3(one_block_each(count)),
                   dim3(dpa4_atom_threads), stream, grid_in, offset, count, gate_table, grid_out);
}

void launch_dpa4_linear2_residual(std::int64_t atoms, const float* post_state, const float* grid_out,
                                  const DeviceBlock& block, float* state, cudaStream_t stream) {
    if (atoms < 1) {
        return;
    }
    launch_checked("DPA4 FFN output launch failed", linear2_residual_kernel, dim3(one_block_each(atoms)),
                   dim3(dpa4_atom_threads), stream, post_state, grid_out, block, state);
}

void launch_dpa4_output_linear2(std::int64_t atoms, const float* state, const float* grid_out, const float* weight,
                                double* output, cudaStream_t stream) {
    if (atoms < 1) {
        return;
    }
    launch_checked("DPA4 output head launch failed", output_linear2_kernel, dim3(one_block_each(atoms)),
                   dim3(dpa4_channels), stream, state, grid_out, weight, output);
}

}  // namespace velloquarin::cuda
