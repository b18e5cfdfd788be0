// The loaded "DPA4" network: the parameter records its kernels receive by
// value and the host record that owns every device buffer. Free of pybind11,
// so the device code can include it.
#pragma once

#include <array>
#include <cstdint>

#include "cuda/dpa4/device_buffer.h"

namespace velloquarin::cuda {

// The network's fixed shape; only the number of atom types varies.
constexpr int dpa4_channels = 64;
constexpr int dpa4_radial_count = 16;
constexpr int dpa4_block_count = 3;
constexpr int dpa4_model_slot_count = 27;
constexpr int dpa4_block_slot_count = 42;
// Atomic numbers that a checkpoint type map may name.
constexpr int dpa4_max_atomic_number = 118;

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
    const float* so2_weight_m0[4] = {};
    const float* so2_weight_m1[4] = {};
    const float* so2_gate_weight[3] = {};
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
    const DeviceBlock* blocks = nullptr;  // host address, read by the host only
};

struct Dpa4Model {
    std::int32_t ntypes = 0;
    std::int32_t feature_count = dpa4_channels;
    double rcut = 0.0;
    DeviceModel model;
    std::array<DeviceBufferHolder, dpa4_model_slot_count> model_slots;
    std::array<std::array<DeviceBufferHolder, dpa4_block_slot_count>, dpa4_block_count> block_slots;
    std::array<DeviceBlock, dpa4_block_count> blocks;
    DeviceBufferHolder type_indices;  // grow-only, int32 per atom
    DeviceBufferHolder active_flags;  // grow-only, int32 per atom
};

// Releases the per-call buffers, the block buffers, the model buffers and the record.
void destroy_dpa4_model(Dpa4Model* model) noexcept;

}  // namespace velloquarin::cuda
