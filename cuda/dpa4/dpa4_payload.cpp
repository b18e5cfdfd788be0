// Reads the "DPA4" checkpoint payload, checks every scalar and element count
// against the network's fixed shape and uploads the weights synchronously.
#include <pybind11/numpy.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "cuda/dpa4/dpa4.h"
#include "cuda/dpa4/dpa4_model.h"

namespace velloquarin::cuda {

namespace {

// Error text handed to upload_dpa4_buffer for every float slot of the model, as opposed to the
// int64 index tables, which each get their own message.
constexpr const char* model_weight_message = "could not upload DPA4 model weight";
// Error text handed to upload_dpa4_buffer for every slot of every block, the empty slots of
// disabled norms included.
constexpr const char* block_weight_message = "could not upload DPA4 block weight";

// Every refusal of the payload goes through here as std::invalid_argument; [[noreturn]] lets the
// readers below end without a return after calling it.
[[noreturn]] void fail(const std::string& message) { throw std::invalid_argument(message); }

// Required-key lookup: a missing key throws with the key in the message; otherwise the raw Python
// object is returned unconverted for the array readers to check.
py::object dpa4_payload_item(const py::dict& dict, const char* key) {
    if (!dict.contains(key)) {
        fail(std::string("DPA4 CUDA payload is missing ") + key);
    }
    return dict[key];
}

// Optional boolean: an absent key or None gives `fallback`. Anything else must pass PyBool_Check,
// so the integer 1 is refused rather than read as true; True is recognised by identity with the
// Py_True singleton.
bool dpa4_payload_flag(const py::dict& dict, const char* key, bool fallback) {
    if (!dict.contains(key)) {
        return fallback;
    }
    const py::object value = dict[key];
    if (value.is_none()) {
        return fallback;
    }
    if (!PyBool_Check(value.ptr())) {
        fail(std::string("DPA4 CUDA payload field ") + key + " must be boolean");
    }
    return value.ptr() == Py_True;
}

// Converts any array-like to a C-contiguous array of Element (forcecast lets float64 become
// float32) and copies it flat. Only the total element count survives, so a 64x64 array and a flat
// 4096 array read alike; a 0-d scalar is refused by the ndim check.
template <class Element>
std::vector<Element> read_dpa4_array(const py::handle& value, const char* key) {
    using Array = py::array_t<Element, py::array::c_style | py::array::forcecast>;
    const Array array = Array::ensure(value);  // a failed conversion gives a null array
    if (!array || array.ndim() == 0) {
        fail(std::string("DPA4 payload field ") + key + " must be an array");
    }
    return std::vector<Element>(array.data(), array.data() + array.size());
}

// Combines the required-key lookup with an exact flat element count, e.g. radial_freqs must hold
// exactly 16 values whatever its shape.
template <class Element>
std::vector<Element> dpa4_payload_array(const py::dict& dict, const char* key, std::int64_t count) {
    std::vector<Element> values = read_dpa4_array<Element>(dpa4_payload_item(dict, key), key);
    if (static_cast<std::int64_t>(values.size()) != count) {
        fail(std::string("DPA4 CUDA payload has unexpected size for ") + key);
    }
    return values;
}

// type_numbers is read from the outer payload, not the nested model dict. It needs one entry per
// type, each an atomic number in 1..118 with no repeats. The range test precedes `seen[number]` in
// the || chain, so the table is never indexed out of range; {1, 8, 1} fails at the third entry.
void check_type_numbers(const py::dict& payload, std::int32_t ntypes) {
    if (!payload.contains("type_numbers")) {
        fail("DPA4 CUDA payload is missing type_numbers");
    }
    const std::vector<std::int32_t> numbers = read_dpa4_array<std::int32_t>(payload["type_numbers"], "type_numbers");
    if (static_cast<std::int64_t>(numbers.size()) != ntypes) {
        fail("DPA4 CUDA type_numbers has unexpected size");
    }
    std::array<bool, dpa4_max_atomic_number + 1> seen{};
    for (const std::int32_t number : numbers) {
        if (number < 1 || number > dpa4_max_atomic_number || seen[number]) {
            fail("DPA4 CUDA type_numbers contains an invalid or duplicate atomic number");
        }
        seen[number] = true;
    }
}

// One row of the table of float model weights: the slot it fills, its payload key and its expected
// size.
struct ModelSlot {
    int slot;
    const char* key;
    // For per-type slots the expected count is count * (ntypes + 1): type_embedding with ntypes 2
    // must hold 64 * 3 = 192 floats.
    std::int64_t count;  // elements, or per atom type (plus one) when per_type is set
    bool per_type;
};

// The float slots up to radial_layer2, then grid_to to output_grid_out, in
// reading order; the Wigner and GIE tables are read first.
constexpr ModelSlot model_float_slots[] = {
    {Dpa4ModelSlot::type_embedding, "type_embedding", 64, true},
    {Dpa4ModelSlot::env_rbf_layer1, "env_rbf_layer1", 512, false},
    {Dpa4ModelSlot::env_rbf_layer2, "env_rbf_layer2", 1024, false},
    {Dpa4ModelSlot::env_type_embedding, "env_type_embedding", 16, true},
    {Dpa4ModelSlot::env_g_layer1, "env_g_layer1", 8192, false},
    {Dpa4ModelSlot::env_g_layer2, "env_g_layer2", 8192, false},
    {Dpa4ModelSlot::env_output_projection, "env_output_projection", 65536, false},
    {Dpa4ModelSlot::film_scale_norm, "film_scale_norm", 64, false},
    {Dpa4ModelSlot::film_shift_norm, "film_shift_norm", 64, false},
    {Dpa4ModelSlot::radial_freqs, "radial_freqs", 16, false},
    {Dpa4ModelSlot::radial_layer1, "radial_layer1", 1024, false},
    {Dpa4ModelSlot::radial_norm_scale, "radial_norm_scale", 64, false},
    {Dpa4ModelSlot::radial_layer2, "radial_layer2", 16384, false},
    {Dpa4ModelSlot::grid_to, "grid_to", 7296, false},
    {Dpa4ModelSlot::grid_from, "grid_from", 7296, false},
    {Dpa4ModelSlot::output_linear1, "output_linear1", 294912, false},
    {Dpa4ModelSlot::output_linear2, "output_linear2", 147456, false},
    {Dpa4ModelSlot::output_scalar_gate, "output_scalar_gate", 73728, false},
    {Dpa4ModelSlot::output_grid_left, "output_grid_left", 147456, false},
    {Dpa4ModelSlot::output_grid_right, "output_grid_right", 147456, false},
    {Dpa4ModelSlot::output_grid_out, "output_grid_out", 73728, false},
};

// One row of the block tables; unlike ModelSlot every block weight has a fixed size with no
// per-type scaling.
struct BlockSlot {
    int slot;
    const char* key;
    std::int64_t count;
};

// The nine norm keys are built as name + "_norm_" + part, e.g. "post_norm_bias". They land in slot
// pre_norm_scale + 3 * norm + part, which depends on the enum listing pre, post, ffn each as
// scale, bias, balance.
constexpr const char* norm_names[3] = {"pre", "post", "ffn"};
// Indexed by part, not by norm, so all three norms share these sizes.
constexpr std::int64_t norm_counts[3] = {256, 64, 16};  // scale, bias, balance
constexpr const char* norm_parts[3] = {"scale", "bias", "balance"};

// Weights read after the norms and before the SO(2) lists; each entry names its own slot, so the
// table order only sets the reading order.
constexpr BlockSlot block_front_slots[] = {
    {Dpa4BlockSlot::pre_focus_weight, "pre_focus_weight", 16384},
    {Dpa4BlockSlot::post_focus_weight, "post_focus_weight", 16384},
    {Dpa4BlockSlot::radial_mixer_weight, "radial_mixer_weight", 6400},
    {Dpa4BlockSlot::radial_channel_basis, "radial_channel_basis", 64},
};
// The 18 weights from attn_qk_scale to ffn_grid_out, which are contiguous in Dpa4BlockSlot;
// fill_device_block relies on that run when it assigns them by offset.
constexpr BlockSlot block_back_slots[] = {
    {Dpa4BlockSlot::attn_qk_scale, "attn_qk_scale", 64},
    {Dpa4BlockSlot::attn_q_weight, "attn_q_weight", 4096},
    {Dpa4BlockSlot::attn_k_weight, "attn_k_weight", 4096},
    {Dpa4BlockSlot::attn_output_gate_scale, "attn_output_gate_scale", 64},
    {Dpa4BlockSlot::attn_logit_weight, "attn_logit_weight", 64},
    {Dpa4BlockSlot::attn_z_bias_raw, "attn_z_bias_raw", 1},
    {Dpa4BlockSlot::attn_gate_weight, "attn_gate_weight", 64},
    {Dpa4BlockSlot::message_scalar_gate, "message_scalar_gate", 8192},
    {Dpa4BlockSlot::message_frame_expand, "message_frame_expand", 49152},
    {Dpa4BlockSlot::message_frame_contract, "message_frame_contract", 49152},
    {Dpa4BlockSlot::message_residual_scale, "message_residual_scale", 64},
    {Dpa4BlockSlot::ffn_linear1, "ffn_linear1", 294912},
    {Dpa4BlockSlot::ffn_linear2, "ffn_linear2", 147456},
    {Dpa4BlockSlot::ffn_scalar_gate, "ffn_scalar_gate", 73728},
    {Dpa4BlockSlot::ffn_grid_left, "ffn_grid_left", 36864},
    {Dpa4BlockSlot::ffn_grid_right, "ffn_grid_right", 36864},
    {Dpa4BlockSlot::ffn_grid_router, "ffn_grid_router", 384},
    {Dpa4BlockSlot::ffn_grid_out, "ffn_grid_out", 36864},
};
// Element counts of each item of the SO(2) lists: the m0 and m1 weights per round and the gate
// weight per round but the last.
constexpr std::int64_t so2_m0_count = 65536;
constexpr std::int64_t so2_m1_count = 73728;
constexpr std::int64_t so2_gate_count = 12288;

// Gives the device address held by a slot, for copying into the kernel records.
const float* float_pointer(const DeviceAllocation<float>& holder) { return holder.get(); }

// The three SO(2) fields are lists rather than arrays: dpa4_so2_rounds items for m0 and m1 and one
// fewer for the gate, matching the gate's dpa4_so2_rounds - 1 slots. The list lengths are checked
// before any item is read; each item is then read and its size checked.
void read_block_so2_weights(const py::dict& block, std::array<std::vector<float>, dpa4_block_slot_count>& host) {
    const py::list m0(dpa4_payload_item(block, "so2_weight_m0"));
    const py::list m1(dpa4_payload_item(block, "so2_weight_m1"));
    const py::list gate(dpa4_payload_item(block, "so2_gate_weight"));
    constexpr std::size_t rounds = dpa4_so2_rounds;
    if (m0.size() != rounds || m1.size() != rounds || gate.size() != rounds - 1) {
        fail("DPA4 CUDA SO(2) weight lists have invalid lengths");
    }
    for (int k = 0; k < dpa4_so2_rounds; ++k) {
        host[Dpa4BlockSlot::so2_weight_m0 + k] = read_dpa4_array<float>(m0[k], "so2_weight_m0");
        host[Dpa4BlockSlot::so2_weight_m1 + k] = read_dpa4_array<float>(m1[k], "so2_weight_m1");
        // Both m0 and m1 of a round are read before either size is tested, so a round fails on
        // whichever of the two is wrong.
        if (static_cast<std::int64_t>(host[Dpa4BlockSlot::so2_weight_m0 + k].size()) != so2_m0_count ||
            static_cast<std::int64_t>(host[Dpa4BlockSlot::so2_weight_m1 + k].size()) != so2_m1_count) {
            fail("DPA4 CUDA SO(2) weight has unexpected size");
        }
    }
    for (int k = 0; k < dpa4_so2_rounds - 1; ++k) {
        host[Dpa4BlockSlot::so2_gate_weight + k] = read_dpa4_array<float>(gate[k], "so2_gate_weight");
        if (static_cast<std::int64_t>(host[Dpa4BlockSlot::so2_gate_weight + k].size()) != so2_gate_count) {
            fail("DPA4 CUDA SO(2) gate weight has unexpected size");
        }
    }
}

// Copies the uploaded addresses into the record the kernels receive by value; it must run after
// the uploads, since the addresses exist only then.
void fill_device_block(DeviceBlock& record, const std::array<DeviceAllocation<float>, dpa4_block_slot_count>& slots) {
    // Order must follow the enum from pre_norm_scale on, because slot pre_norm_scale + s fills
    // norms[s].
    const float** norms[9] = {&record.pre_norm_scale,  &record.pre_norm_bias,  &record.pre_norm_balance,
                              &record.post_norm_scale, &record.post_norm_bias, &record.post_norm_balance,
                              &record.ffn_norm_scale,  &record.ffn_norm_bias,  &record.ffn_norm_balance};
    for (int s = 0; s < 9; ++s) {
        *norms[s] = float_pointer(slots[Dpa4BlockSlot::pre_norm_scale + s]);
    }
    record.pre_focus_weight = float_pointer(slots[Dpa4BlockSlot::pre_focus_weight]);
    record.post_focus_weight = float_pointer(slots[Dpa4BlockSlot::post_focus_weight]);
    record.radial_mixer_weight = float_pointer(slots[Dpa4BlockSlot::radial_mixer_weight]);
    record.radial_channel_basis = float_pointer(slots[Dpa4BlockSlot::radial_channel_basis]);
    for (int k = 0; k < dpa4_so2_rounds; ++k) {
        record.so2_weight_m0[k] = float_pointer(slots[Dpa4BlockSlot::so2_weight_m0 + k]);
        record.so2_weight_m1[k] = float_pointer(slots[Dpa4BlockSlot::so2_weight_m1 + k]);
    }
    for (int k = 0; k < dpa4_so2_rounds - 1; ++k) {
        record.so2_gate_weight[k] = float_pointer(slots[Dpa4BlockSlot::so2_gate_weight + k]);
    }
    // Order must follow the enum from attn_qk_scale to ffn_grid_out, because slot attn_qk_scale +
    // s fills back[s].
    const float** back[18] = {&record.attn_qk_scale,
                              &record.attn_q_weight,
                              &record.attn_k_weight,
                              &record.attn_output_gate_scale,
                              &record.attn_logit_weight,
                              &record.attn_z_bias_raw,
                              &record.attn_gate_weight,
                              &record.message_scalar_gate,
                              &record.message_frame_expand,
                              &record.message_frame_contract,
                              &record.message_residual_scale,
                              &record.ffn_linear1,
                              &record.ffn_linear2,
                              &record.ffn_scalar_gate,
                              &record.ffn_grid_left,
                              &record.ffn_grid_right,
                              &record.ffn_grid_router,
                              &record.ffn_grid_out};
    for (int s = 0; s < 18; ++s) {
        *back[s] = float_pointer(slots[Dpa4BlockSlot::attn_qk_scale + s]);
    }
}

// Reads the whole block into host vectors before uploading any of it, so a malformed key throws
// before this block takes device memory. The fallbacks false, true, true match DeviceBlock's
// defaults.
void load_dpa4_block(Dpa4Model& model, CudaContext& context, const py::dict& block, int index) {
    const bool enabled[3] = {dpa4_payload_flag(block, "pre_norm_enabled", false),
                             dpa4_payload_flag(block, "post_norm_enabled", true),
                             dpa4_payload_flag(block, "ffn_norm_enabled", true)};
    std::array<std::vector<float>, dpa4_block_slot_count> host;
    for (int norm = 0; norm < 3; ++norm) {
        if (!enabled[norm]) {
            continue;  // its keys are not looked at and its slots stay empty
        }
        for (int part = 0; part < 3; ++part) {
            const std::string key = std::string(norm_names[norm]) + "_norm_" + norm_parts[part];
            host[Dpa4BlockSlot::pre_norm_scale + 3 * norm + part] =
                dpa4_payload_array<float>(block, key.c_str(), norm_counts[part]);
        }
    }
    for (const BlockSlot& slot : block_front_slots) {
        host[slot.slot] = dpa4_payload_array<float>(block, slot.key, slot.count);
    }
    read_block_so2_weights(block, host);
    for (const BlockSlot& slot : block_back_slots) {
        host[slot.slot] = dpa4_payload_array<float>(block, slot.key, slot.count);
    }
    // Every slot is uploaded, the empty vectors of disabled norms too, so each slot of the block
    // is assigned once per load.
    for (int slot = 0; slot < dpa4_block_slot_count; ++slot) {
        model.block_slots[index][slot] = upload_dpa4_buffer(context, host[slot], block_weight_message);
    }
    // Flags are stored as int32 0/1, the form the record keeps for the device.
    DeviceBlock& record = model.blocks[index];
    record.pre_norm_enabled = enabled[0] ? 1 : 0;
    record.post_norm_enabled = enabled[1] ? 1 : 0;
    record.ffn_norm_enabled = enabled[2] ? 1 : 0;
    fill_device_block(record, model.block_slots[index]);
}

// A FiLM strength must be an array of exactly one element, e.g. shape (1,); a bare Python float is
// refused because it converts to a 0-d array.
float single_strength(const py::dict& dict, const char* key) {
    const std::vector<float> values = read_dpa4_array<float>(dpa4_payload_item(dict, key), key);
    if (values.size() != 1) {
        fail("DPA4 CUDA FiLM strength fields are malformed");
    }
    return values[0];
}

// Fills the scalars and the nine contiguous slots from type_embedding to film_shift_norm; channels
// is set to the fixed width, whatever the payload said.
void fill_device_model(Dpa4Model& model) {
    DeviceModel& record = model.model;
    const auto& slots = model.model_slots;
    record.rcut = model.rcut;
    record.ntypes = model.ntypes;
    record.channels = dpa4_channels;
    record.feature_count = model.feature_count;
    const float** front[9] = {&record.type_embedding,        &record.env_rbf_layer1,  &record.env_rbf_layer2,
                              &record.env_type_embedding,    &record.env_g_layer1,    &record.env_g_layer2,
                              &record.env_output_projection, &record.film_scale_norm, &record.film_shift_norm};
    for (int s = 0; s < 9; ++s) {
        *front[s] = float_pointer(slots[Dpa4ModelSlot::type_embedding + s]);
    }
}

// Fills the remaining pointers; the int64 tables come from index_slots through dpa4_index_slot,
// which maps the four table slots to 0..3.
void fill_device_model_tail(Dpa4Model& model) {
    DeviceModel& record = model.model;
    const auto& slots = model.model_slots;
    const auto& indices = model.index_slots;
    record.radial_freqs = float_pointer(slots[Dpa4ModelSlot::radial_freqs]);
    record.radial_layer1 = float_pointer(slots[Dpa4ModelSlot::radial_layer1]);
    record.radial_norm_scale = float_pointer(slots[Dpa4ModelSlot::radial_norm_scale]);
    record.radial_layer2 = float_pointer(slots[Dpa4ModelSlot::radial_layer2]);
    record.wigner_l2_tensor = float_pointer(slots[Dpa4ModelSlot::wigner_l2_tensor]);
    record.wigner_l3_coefficients = float_pointer(slots[Dpa4ModelSlot::wigner_l3_coefficients]);
    record.wigner_l3_exponents = indices[dpa4_index_slot(Dpa4ModelSlot::wigner_l3_exponents)].get();
    record.gie_row_index = indices[dpa4_index_slot(Dpa4ModelSlot::gie_row_index)].get();
    record.gie_m0_index = indices[dpa4_index_slot(Dpa4ModelSlot::gie_m0_index)].get();
    record.gie_radial_index = indices[dpa4_index_slot(Dpa4ModelSlot::gie_radial_index)].get();
    record.grid_to = float_pointer(slots[Dpa4ModelSlot::grid_to]);
    record.grid_from = float_pointer(slots[Dpa4ModelSlot::grid_from]);
    record.output_linear1 = float_pointer(slots[Dpa4ModelSlot::output_linear1]);
    record.output_linear2 = float_pointer(slots[Dpa4ModelSlot::output_linear2]);
    record.output_scalar_gate = float_pointer(slots[Dpa4ModelSlot::output_scalar_gate]);
    record.output_grid_left = float_pointer(slots[Dpa4ModelSlot::output_grid_left]);
    record.output_grid_right = float_pointer(slots[Dpa4ModelSlot::output_grid_right]);
    record.output_grid_out = float_pointer(slots[Dpa4ModelSlot::output_grid_out]);
    // Points at the host array inside the same Dpa4Model, so it stays valid as long as the model
    // record does.
    record.blocks = model.blocks.data();
}

// The negated test also refuses a NaN rcut. channels, n_radial and feature_count must match the
// fixed shape, with feature_count equal to channels, i.e. 64.
void check_configuration(double rcut, std::int32_t ntypes, std::int32_t channels, std::int32_t n_radial,
                         std::int32_t feature_count) {
    if (!(std::isfinite(rcut) && rcut > 0.0) || ntypes < 1 || channels != dpa4_channels ||
        n_radial != dpa4_radial_count || feature_count != channels) {
        fail("unsupported DPA4 CUDA configuration; expected the default lmax=3, channels=64 network");
    }
}

// The rotation kernel raises each quaternion component by repeated
// multiplication: an exponent outside 0..6 would loop for ages or act as 0.
void check_wigner_exponents(const std::vector<std::int64_t>& exponents) {
    // Each of the 336 exponents must lie in 0..dpa4_max_wigner_exponent, the bound the rotation
    // kernel's power loop shares.
    for (const std::int64_t exponent : exponents) {
        if (exponent < 0 || exponent > dpa4_max_wigner_exponent) {
            fail("DPA4 CUDA payload has invalid Wigner exponents");
        }
    }
}

// Every table and weight is read and checked before the first upload, so a bad payload fails
// without touching the device. The Wigner and GIE tables come first, then the float slots in table
// order.
void load_model_weights(Dpa4Model& model, CudaContext& context, const py::dict& m) {
    const std::vector<float> l2 = dpa4_payload_array<float>(m, "wigner_l2_tensor", 6400);
    const std::vector<float> l3 = dpa4_payload_array<float>(m, "wigner_l3_coefficients", 4116);
    const std::vector<std::int64_t> exponents = dpa4_payload_array<std::int64_t>(m, "wigner_l3_exponents", 336);
    check_wigner_exponents(exponents);
    const std::vector<std::int64_t> gie_rows = dpa4_payload_array<std::int64_t>(m, "gie_row_index", 15);
    const std::vector<std::int64_t> gie_m0 = dpa4_payload_array<std::int64_t>(m, "gie_m0_index", 15);
    const std::vector<std::int64_t> gie_radial = dpa4_payload_array<std::int64_t>(m, "gie_radial_index", 15);
    std::array<std::vector<float>, dpa4_model_slot_count> host;
    // Per-type weights have one row more than ntypes.
    const std::int64_t type_rows = static_cast<std::int64_t>(model.ntypes) + 1;
    for (const ModelSlot& slot : model_float_slots) {
        host[slot.slot] = dpa4_payload_array<float>(m, slot.key, slot.per_type ? slot.count * type_rows : slot.count);
    }
    // The Wigner float tables were read apart from model_float_slots, so they are placed into
    // their slots here.
    host[Dpa4ModelSlot::wigner_l2_tensor] = l2;
    host[Dpa4ModelSlot::wigner_l3_coefficients] = l3;
    auto& slots = model.model_slots;
    auto& indices = model.index_slots;
    indices[dpa4_index_slot(Dpa4ModelSlot::wigner_l3_exponents)] =
        upload_dpa4_buffer(context, exponents, "could not upload DPA4 Wigner exponents");
    indices[dpa4_index_slot(Dpa4ModelSlot::gie_row_index)] =
        upload_dpa4_buffer(context, gie_rows, "could not upload DPA4 GIE rows");
    indices[dpa4_index_slot(Dpa4ModelSlot::gie_m0_index)] =
        upload_dpa4_buffer(context, gie_m0, "could not upload DPA4 GIE m0 indices");
    indices[dpa4_index_slot(Dpa4ModelSlot::gie_radial_index)] =
        upload_dpa4_buffer(context, gie_radial, "could not upload DPA4 GIE radial indices");
    // The index slots are skipped because their host vectors are empty; their data lives in
    // index_slots instead.
    for (int slot = 0; slot < dpa4_model_slot_count; ++slot) {
        if (!dpa4_is_index_slot(slot)) {
            slots[slot] = upload_dpa4_buffer(context, host[slot], model_weight_message);
        }
    }
}

// Demands exactly dpa4_block_count blocks and loads them in order, each into its own slot row and
// record.
void load_blocks(Dpa4Model& model, CudaContext& context, const py::dict& m) {
    if (!m.contains("blocks")) {
        fail("DPA4 CUDA payload is missing blocks");
    }
    const py::list blocks(m["blocks"]);
    if (blocks.size() != dpa4_block_count) {
        fail("DPA4 CUDA payload requires three blocks");
    }
    for (int index = 0; index < dpa4_block_count; ++index) {
        load_dpa4_block(model, context, py::dict(blocks[index]), index);
    }
}

}  // namespace

// The weights may sit under a nested "model" dict, but feature_count and type_numbers are always
// read from the outer payload. All scalars and type numbers are checked before the record is
// allocated or anything uploaded.
Dpa4ModelPointer read_dpa4_model(CudaContext& context, const py::dict& payload) {
    const py::dict m = payload.contains("model") ? py::dict(payload["model"]) : payload;
    const double rcut = dpa4_payload_item(m, "rcut").cast<double>();
    const auto ntypes = dpa4_payload_item(m, "ntypes").cast<std::int32_t>();
    const auto channels = dpa4_payload_item(m, "channels").cast<std::int32_t>();
    const auto n_radial = dpa4_payload_item(m, "n_radial").cast<std::int32_t>();
    const auto feature_count = dpa4_payload_item(payload, "feature_count").cast<std::int32_t>();
    check_configuration(rcut, ntypes, channels, n_radial, feature_count);
    check_type_numbers(payload, ntypes);

    // Value-initialised, so every slot and pointer starts empty or null until the loaders fill it.
    Dpa4ModelPointer model(new Dpa4Model{});
    model->ntypes = ntypes;
    model->feature_count = feature_count;
    model->rcut = rcut;
    load_model_weights(*model, context, m);
    load_blocks(*model, context, m);
    // fill_device_model writes the leading fields and fill_device_model_tail the rest; the
    // strengths sit between them and do not depend on either.
    fill_device_model(*model);
    model->model.film_scale_strength_log = single_strength(m, "film_scale_strength_log");
    model->model.film_shift_strength_log = single_strength(m, "film_shift_strength_log");
    fill_device_model_tail(*model);
    return model;
}

// The holder receives the model only after a full read has succeeded; any refusal throws before
// install_dpa4_model is called.
void load_dpa4_model(Dpa4ModelHolder& holder, CudaContext& context, const py::dict& payload) {
    install_dpa4_model(holder, read_dpa4_model(context, payload));
}

}  // namespace velloquarin::cuda
