// The fixed shape of the "DPA4" network and the layout of its workspace: the
// row width of every region and the places of the parts of a row that one
// stage hands to the next. Plain constants, read by the kernels and by the
// host stages alike, so a width is written once.
#pragma once

#include <cstdint>

namespace velloquarin::cuda {

// ---- Network shape: degrees 0 to 3, 64 channels, 16 radial functions ----

constexpr int dpa4_channels = 64;
constexpr int dpa4_radial_count = 16;
constexpr int dpa4_block_count = 3;
// Equivariant components of degrees 0 to 3 (2l + 1 each, starting at l^2).
constexpr int dpa4_degree_count = 4;
constexpr int dpa4_components = dpa4_degree_count * dpa4_degree_count;
// Edge-frame rows: order m = 0 of degrees 0 to 3, then m = -1 and m = +1 of degrees 1 to 3.
constexpr int dpa4_local_rows = 10;
constexpr int dpa4_local_m0_rows = 4;
constexpr int dpa4_local_m1_rows = 3;
// Rounds of the SO(2) convolution of a block; every round but the last is gated.
constexpr int dpa4_so2_rounds = 4;
// The 15 GIE coefficients of an edge: the middle rows of D1, D2 and D3 (3 + 5 + 7).
constexpr int dpa4_gie_count = 15;

// ---- Atom rows (floats per atom) ----

// `state`, `scratch_a`, `scratch_b`, `attention_out`, `snapshot` and the
// per-atom message: 16 components x 64 channels, component-major.
constexpr int dpa4_state_width = dpa4_components * dpa4_channels;
// `wide`: per component the 64 -> 1152 projection, [left 3 x 192 | right 3 x 192].
constexpr int dpa4_wide_component_width = 1152;
constexpr int dpa4_wide_width = dpa4_components * dpa4_wide_component_width;
constexpr int dpa4_wide_right_offset = dpa4_wide_component_width / 2;
// `grid_out`: 48 grid rows (three per component) of 192 columns.
constexpr int dpa4_grid_rows = 3 * dpa4_components;
constexpr int dpa4_grid_width = 192;
constexpr int dpa4_grid_out_width = dpa4_grid_rows * dpa4_grid_width;
// Rows of the FFN and output maps read from `grid_out` per component: its three grid rows.
constexpr int dpa4_linear2_depth = 3 * dpa4_grid_width;

// `scratch_a` before the blocks: the FiLM inputs (64 scale, then 64 shift),
// the environment descriptor (64 x 8) and the aggregate normalizer.
constexpr int dpa4_film_offset = 0;
constexpr int dpa4_film_width = 2 * dpa4_channels;
constexpr int dpa4_environment_offset = dpa4_film_offset + dpa4_film_width;
constexpr int dpa4_environment_columns = 8;
constexpr int dpa4_environment_width = dpa4_channels * dpa4_environment_columns;
constexpr int dpa4_normalizer_offset = dpa4_environment_offset + dpa4_environment_width;
// Moments of the environment aggregate: weight, then weight times the three direction components.
constexpr int dpa4_environment_moments = 4;

// ---- Edge rows (floats per pair) ----

// `edge_radial`: four groups of 64 radial values.
constexpr int dpa4_edge_radial_width = 4 * dpa4_channels;
// `edge_geometry`: 16 basis values and 9 zeros; in a block the radial mixer's 25 coefficients.
constexpr int dpa4_edge_geometry_width = 25;
constexpr int dpa4_mixer_m0_terms = dpa4_local_m0_rows * dpa4_local_m0_rows;
// `edge_hidden`: the environment radial layers (columns 0 to 31, then 32 to 63),
// the radial MLP hidden layer (0 to 63); in a block the packed m = 0 inputs.
constexpr int dpa4_edge_hidden_width = 256;
constexpr int dpa4_env_radial_width = 32;
constexpr int dpa4_env_radial_layer2_offset = dpa4_env_radial_width;
constexpr int dpa4_radial_hidden_width = dpa4_channels;
// `edge_env`: the environment input [radial 32 | neighbor type 16 | center
// type 16], then the 128 values of the first layer; in a block the m = 0 products.
constexpr int dpa4_edge_env_width = 256;
constexpr int dpa4_env_type_width = 16;
constexpr int dpa4_env_neighbor_type_offset = dpa4_env_radial_width;
constexpr int dpa4_env_center_type_offset = dpa4_env_neighbor_type_offset + dpa4_env_type_width;
constexpr int dpa4_env_input_width = dpa4_env_center_type_offset + dpa4_env_type_width;
constexpr int dpa4_env_hidden_offset = dpa4_env_input_width;
constexpr int dpa4_env_hidden_width = 128;
// `edge_env_out`: the 64 environment embedding values.
constexpr int dpa4_edge_env_out_width = dpa4_channels;
// `edge_local`: 10 edge-frame rows of 64 channels; the m = 0 rows, then the
// m = -1 rows at 256 and the m = +1 rows at 448.
constexpr int dpa4_local_width = dpa4_local_rows * dpa4_channels;
constexpr int dpa4_local_m0_width = dpa4_local_m0_rows * dpa4_channels;
constexpr int dpa4_local_m1_width = dpa4_local_m1_rows * dpa4_channels;
constexpr int dpa4_local_minus_offset = dpa4_local_m0_width;
constexpr int dpa4_local_plus_offset = dpa4_local_minus_offset + dpa4_local_m1_width;
// `edge_m1_in`: two planes of E rows of 192 (m = -1 rows, then m = +1 rows);
// `edge_m1_out`: two planes of E rows of 384 in the same row order.
constexpr int dpa4_m1_in_row = dpa4_local_m1_width;
constexpr int dpa4_m1_out_row = 2 * dpa4_local_m1_width;
constexpr int dpa4_edge_m1_in_width = 2 * dpa4_m1_in_row;
constexpr int dpa4_edge_m1_out_width = 2 * dpa4_m1_out_row;
// `edge_message`: one state row per edge.
constexpr int dpa4_edge_message_width = dpa4_state_width;
// `edge_rotation`: 10 edge-frame rows x 16 global components.
constexpr int dpa4_edge_rotation_width = dpa4_local_rows * dpa4_components;
// `edge_gie` and `edge_weight`.
constexpr int dpa4_edge_gie_width = dpa4_gie_count;
constexpr int dpa4_edge_weight_width = 1;

// ---- Chunk rows of the grid stages (floats per chunk atom) ----

// Atoms per chunk of the grid stages: their four scratch buffers (about 99 MB)
// are sized for this many atoms, whatever the batch.
constexpr std::int64_t dpa4_chunk_atoms = 128;
// Points of the sampling grid.
constexpr int dpa4_grid_points = 152;
// The output head's grid network is twice as wide as the block's.
constexpr int dpa4_output_grid_width = 2 * dpa4_grid_width;
// `grid_a`, `grid_b`, `grid_c`: the grid values of the wider network (152 x 384).
constexpr int dpa4_grid_scratch_width = dpa4_grid_points * dpa4_output_grid_width;
// `grid_in`: the packed inputs, 48 rows of 384 (left and right of each row).
constexpr int dpa4_grid_in_width = dpa4_grid_rows * dpa4_output_grid_width;

}  // namespace velloquarin::cuda
