// The loaded "DPA4" network: the parameter records its kernels receive by
// value and the host record that owns every device buffer. Free of pybind11,
// so the device code can include it.
#pragma once

#include <array>
#include <cstdint>

#include "cuda/dpa4/device_buffer.h"
#include "cuda/dpa4/dpa4_layout.h"

namespace velloquarin::cuda {

// Places of the model's weights in its slot list, named by their payload keys.
struct Dpa4ModelSlot {
    enum : int {
        type_embedding,
        env_rbf_layer1,
        env_rbf_layer2,
        env_type_embedding,
        env_g_layer1,
        env_g_layer2,
        env_output_projection,
        film_scale_norm,
        film_shift_norm,
        radial_freqs,
        radial_layer1,
        radial_norm_scale,
        radial_layer2,
        wigner_l2_tensor,
        wigner_l3_coefficients,
        wigner_l3_exponents,  // the four int64 index tables
        gie_row_index,
        gie_m0_index,
        gie_radial_index,
        grid_to,
        grid_from,
        output_linear1,
        output_linear2,
        output_scalar_gate,
        output_grid_left,
        output_grid_right,
        output_grid_out,
        count
    };
};

// Places of a block's weights in its slot list; the SO(2) lists take one slot per item.
struct Dpa4BlockSlot {
    enum : int {
        pre_norm_scale,
        pre_norm_bias,
        pre_norm_balance,
        post_norm_scale,
        post_norm_bias,
        post_norm_balance,
        ffn_norm_scale,
        ffn_norm_bias,
        ffn_norm_balance,
        pre_focus_weight,
        post_focus_weight,
        radial_mixer_weight,
        radial_channel_basis,
        so2_weight_m0,
        so2_weight_m1 = so2_weight_m0 + dpa4_so2_rounds,
        so2_gate_weight = so2_weight_m1 + dpa4_so2_rounds,
        attn_qk_scale = so2_gate_weight + dpa4_so2_rounds - 1,
        attn_q_weight,
        attn_k_weight,
        attn_output_gate_scale,
        attn_logit_weight,
        attn_z_bias_raw,
        attn_gate_weight,
        message_scalar_gate,
        message_frame_expand,
        message_frame_contract,
        message_residual_scale,
        ffn_linear1,
        ffn_linear2,
        ffn_scalar_gate,
        ffn_grid_left,
        ffn_grid_right,
        ffn_grid_router,
        ffn_grid_out,
        count
    };
};

constexpr int dpa4_model_slot_count = Dpa4ModelSlot::count;
constexpr int dpa4_block_slot_count = Dpa4BlockSlot::count;
// Model slots wigner_l3_exponents to gie_radial_index hold int64 tables, kept apart.
constexpr int dpa4_index_slot_count = 4;
constexpr bool dpa4_is_index_slot(int slot) {
    return slot >= Dpa4ModelSlot::wigner_l3_exponents &&
           slot < Dpa4ModelSlot::wigner_l3_exponents + dpa4_index_slot_count;
}
constexpr int dpa4_index_slot(int slot) { return slot - Dpa4ModelSlot::wigner_l3_exponents; }
// Atomic numbers that a checkpoint type map may name.
constexpr int dpa4_max_atomic_number = 118;
// Largest exponent of a Wigner degree-3 monomial (degree 6 in the quaternion);
// the loader refuses others, the kernel's power loop is capped by it too.
constexpr std::int64_t dpa4_max_wigner_exponent = 6;

struct DeviceBlock {
    std::int32_t pre_norm_enabled = 0;
    std::int32_t post_norm_enabled = 1;
    std::int32_t ffn_norm_enabled = 1;
    const float* pre_norm_scale = nullptr;
    const float* pre_norm_bias = nullptr;
    const float* pre_norm_balance = nullptr;
    const float* post_norm_scale = nullptr;
    const float* post_norm_bias = nullptr;
    const float* post_norm_balance = nullptr;
    const float* ffn_norm_scale = nullptr;
    const float* ffn_norm_bias = nullptr;
    const float* ffn_norm_balance = nullptr;
    const float* pre_focus_weight = nullptr;
    const float* post_focus_weight = nullptr;
    const float* radial_mixer_weight = nullptr;
    const float* radial_channel_basis = nullptr;
    const float* so2_weight_m0[dpa4_so2_rounds] = {};
    const float* so2_weight_m1[dpa4_so2_rounds] = {};
    const float* so2_gate_weight[dpa4_so2_rounds - 1] = {};
    const float* attn_qk_scale = nullptr;
    const float* attn_q_weight = nullptr;
    const float* attn_k_weight = nullptr;
    const float* attn_output_gate_scale = nullptr;
    const float* attn_logit_weight = nullptr;
    const float* attn_z_bias_raw = nullptr;
    const float* attn_gate_weight = nullptr;
    const float* message_scalar_gate = nullptr;
    const float* message_frame_expand = nullptr;
    const float* message_frame_contract = nullptr;
    const float* message_residual_scale = nullptr;
    const float* ffn_linear1 = nullptr;
    const float* ffn_linear2 = nullptr;
    const float* ffn_scalar_gate = nullptr;
    const float* ffn_grid_left = nullptr;
    const float* ffn_grid_right = nullptr;
    const float* ffn_grid_router = nullptr;
    const float* ffn_grid_out = nullptr;
};

struct DeviceModel {
    double rcut = 0.0;
    std::int32_t ntypes = 0;
    std::int32_t channels = dpa4_channels;
    std::int32_t feature_count = dpa4_channels;
    const float* type_embedding = nullptr;
    const float* env_rbf_layer1 = nullptr;
    const float* env_rbf_layer2 = nullptr;
    const float* env_type_embedding = nullptr;
    const float* env_g_layer1 = nullptr;
    const float* env_g_layer2 = nullptr;
    const float* env_output_projection = nullptr;
    const float* film_scale_norm = nullptr;
    const float* film_shift_norm = nullptr;
    float film_scale_strength_log = 0.0f;
    float film_shift_strength_log = 0.0f;
    const float* radial_freqs = nullptr;
    const float* radial_layer1 = nullptr;
    const float* radial_norm_scale = nullptr;
    const float* radial_layer2 = nullptr;
    const float* wigner_l2_tensor = nullptr;
    const float* wigner_l3_coefficients = nullptr;
    const std::int64_t* wigner_l3_exponents = nullptr;
    const std::int64_t* gie_row_index = nullptr;
    const std::int64_t* gie_m0_index = nullptr;
    const std::int64_t* gie_radial_index = nullptr;
    const float* grid_to = nullptr;
    const float* grid_from = nullptr;
    // The output head (output_linear1 to output_grid_out), so the record carries every weight of the pass.
    const float* output_linear1 = nullptr;
    const float* output_linear2 = nullptr;
    const float* output_scalar_gate = nullptr;
    const float* output_grid_left = nullptr;
    const float* output_grid_right = nullptr;
    const float* output_grid_out = nullptr;
    const DeviceBlock* blocks = nullptr;  // host address, read by the host only
};

struct Dpa4Model {
    std::int32_t ntypes = 0;
    std::int32_t feature_count = dpa4_channels;
    double rcut = 0.0;
    DeviceModel model;
    std::array<DeviceAllocation<float>, dpa4_model_slot_count> model_slots;  // the index slots stay empty
    std::array<DeviceAllocation<std::int64_t>, dpa4_index_slot_count> index_slots;
    std::array<std::array<DeviceAllocation<float>, dpa4_block_slot_count>, dpa4_block_count> block_slots;
    std::array<DeviceBlock, dpa4_block_count> blocks;
    DeviceAllocation<std::int32_t> type_indices;  // grow-only, int32 per atom
    DeviceAllocation<std::int32_t> active_flags;  // grow-only, int32 per atom
    DeviceAllocation<std::int32_t> range_flag;    // one int32: a pair vector is not finite
};

// Releases the per-call buffers, the block buffers, the model buffers and the record.
void destroy_dpa4_model(Dpa4Model* model) noexcept;

// The neighbor graph as the edge kernels read it. `images` may be null, and
// then no pair counts as a self pair.
struct Dpa4Edges {
    const std::int64_t* row_offsets = nullptr;  // atoms + 1
    const std::int32_t* neighbors = nullptr;    // one per pair
    const std::int32_t* images = nullptr;       // three per pair
    const double* vectors = nullptr;            // three per pair
    std::int64_t atoms = 0;
    std::int64_t pairs = 0;
};

// Preparation launches on `stream`; each does nothing for a count below 1.
// Rows have the widths of dpa4_layout.h; `descriptor`, `normalizer`, `film`
// and `state` point into rows of dpa4_state_width floats.
void launch_dpa4_rotation_gie(const Dpa4Edges& graph, const DeviceModel& model, float* edge_rotation, float* edge_gie,
                              cudaStream_t stream);
// Sets *flag to 1 when a pair vector of the graph is not finite.
void launch_dpa4_vector_range_check(const Dpa4Edges& graph, std::int32_t* flag, cudaStream_t stream);
void launch_dpa4_geometry(const Dpa4Edges& graph, const DeviceModel& model, std::int32_t* active_flags,
                          float* edge_geometry, float* edge_weight, cudaStream_t stream);
void launch_dpa4_environment_silu(std::int64_t rows, float* data, std::int64_t first, std::int64_t count,
                                  cudaStream_t stream, const char* message);
void launch_dpa4_environment_input(const Dpa4Edges& graph, const std::int32_t* type_indices, const float* edge_hidden,
                                   const DeviceModel& model, float* edge_env, cudaStream_t stream);
void launch_dpa4_environment_aggregate(const Dpa4Edges& graph, const float* edge_weight, const float* edge_env_out,
                                       float* descriptor, float* normalizer, cudaStream_t stream);
void launch_dpa4_film(std::int64_t atoms, const float* descriptor, const DeviceModel& model, float* film,
                      cudaStream_t stream);
void launch_dpa4_prepare_finalize(const Dpa4Edges& graph, const std::int32_t* type_indices, const float* film,
                                  const float* normalizer, const float* edge_gie, const DeviceModel& model,
                                  float* edge_radial, float* state, cudaStream_t stream);
void launch_dpa4_radial_pre_norm(std::int64_t pairs, const float* hidden, const float* norm_scale, float* output,
                                 cudaStream_t stream);
void launch_dpa4_radial_envelope(std::int64_t pairs, const float* edge_weight, float* edge_radial, cudaStream_t stream);

// Block launches on `stream`; each does nothing for a count below 1. Rows
// have the widths of dpa4_layout.h; queries and keys are 64 per atom.
void launch_dpa4_copy_state(std::int64_t atoms, const float* state, float* snapshot, cudaStream_t stream);
void launch_dpa4_restore_inactive_state(std::int64_t atoms, const float* snapshot, const std::int32_t* active_flags,
                                        float* state, cudaStream_t stream);
void launch_dpa4_pre_norm(std::int64_t atoms, const float* state, const DeviceBlock& block, float* output,
                          cudaStream_t stream);
void launch_dpa4_ffn_normalize(std::int64_t atoms, const float* input, const DeviceBlock& block, float* output,
                               cudaStream_t stream);
void launch_dpa4_edge_local_from_state(const Dpa4Edges& graph, const float* edge_rotation, const float* projected,
                                       const float* edge_radial, float* edge_local, float* edge_env_out,
                                       cudaStream_t stream);
void launch_dpa4_radial_mix_initial(std::int64_t pairs, const float* mixer, const float* channel_basis,
                                    float* edge_local, cudaStream_t stream);
void launch_dpa4_pack_radial_values(std::int64_t pairs, const float* edge_local, float* edge_hidden,
                                    cudaStream_t stream);
void launch_dpa4_pack_radial_m1_inputs(std::int64_t pairs, const float* edge_local, float* edge_m1_in,
                                       cudaStream_t stream);
// `gate_weight` is read only when `last` is false.
void launch_dpa4_radial_apply(std::int64_t pairs, const float* edge_env, const float* edge_m1_out,
                              const float* gate_weight, bool last, float* edge_local, cudaStream_t stream);
void launch_dpa4_rotate_edge(std::int64_t pairs, const float* edge_rotation, const float* edge_local,
                             float* edge_message, cudaStream_t stream);
void launch_dpa4_qk(std::int64_t atoms, const float* projected, const DeviceBlock& block, float* queries, float* keys,
                    cudaStream_t stream);
void launch_dpa4_attention(const Dpa4Edges& graph, const float* edge_weight, const float* edge_env_out,
                           const float* edge_message, const float* projected, const float* queries, const float* keys,
                           const DeviceBlock& block, float* attention_out, cudaStream_t stream);
// One chunk of up to dpa4_chunk_atoms atoms starting at `offset`; the grid
// scratch rows are the chunk's, `message` rows the atoms' own.
void launch_dpa4_message_grid(std::int64_t offset, std::int64_t count, const float* attention_out,
                              const float* projected, const DeviceBlock& block, const DeviceModel& model, float* grid_a,
                              float* grid_b, float* grid_c, float* message, cudaStream_t stream);
void launch_dpa4_post_state(std::int64_t atoms, const float* state, const float* attention_out, const float* message,
                            const DeviceBlock& block, float* output, cudaStream_t stream);
// `wide` and `grid_out` rows are the atoms' own, `grid_in` rows the chunk's.
void launch_dpa4_pack_block_grid_input(std::int64_t offset, std::int64_t count, const float* wide, float* grid_in,
                                       cudaStream_t stream);
void launch_dpa4_pack_output_grid_input(std::int64_t offset, std::int64_t count, const float* wide, float* grid_in,
                                        cudaStream_t stream);
void launch_dpa4_grid_product(std::int64_t count, const float* left, const float* right, float* product,
                              cudaStream_t stream, const char* message);
void launch_dpa4_block_grid_post(std::int64_t offset, std::int64_t count, const float* grid_in, const float* gate_table,
                                 float* grid_out, cudaStream_t stream);
void launch_dpa4_output_grid_post(std::int64_t offset, std::int64_t count, const float* grid_in,
                                  const float* gate_table, float* grid_out, cudaStream_t stream);
void launch_dpa4_linear2_residual(std::int64_t atoms, const float* post_state, const float* grid_out,
                                  const DeviceBlock& block, float* state, cudaStream_t stream);
// 64 float64 values per atom.
void launch_dpa4_output_linear2(std::int64_t atoms, const float* state, const float* grid_out, const float* weight,
                                double* output, cudaStream_t stream);

}  // namespace velloquarin::cuda
