/*
 * Turns a Python payload dict into device tables for the "DPA4C" descriptor and runs it through
 * compute_dpa4c. The constructor parses and validates the payload (type numbers, feature count),
 * then derives host tables: Gram index and scale lists, a byte layout of the kernel's workspace,
 * and the pair network evaluated once per ordered type pair. After that it uploads everything and
 * waits for the copies to finish. All tables live in a Tables record owned through tables_, which
 * compute, reserve_output and release_call_buffers read. tables_ is assigned only once every
 * upload has succeeded.
 */
#include "cuda/dpa4/dpa4c.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "cuda/core/checked_sizes.h"
#include "cuda/dpa4/dpa4c_device.h"
#include "cuda/dpa4/dpa4c_payload.h"

namespace velloquarin::cuda {

// Tables adds nothing to Dpa4cTables; it is the record owned by tables_.
struct Dpa4cCudaModel::Tables : Dpa4cTables {};

namespace {

constexpr const char* kLayoutTooLarge = "DPA4C CUDA workspace is too large";
// The kernel keeps the harmonics of degrees 0 to 4, 25 float32 values.
constexpr std::int64_t kHarmonicBytes = 25 * 4;
// One 3 x 3 float32 matrix per degree-2 rank.
constexpr std::int64_t kPairMatrixBytes = 9 * 4;
// Float32 value of the square root of 2, the off-diagonal Gram weight.
constexpr float kOffDiagonalGramScale = 1.4142135f;

// Rounds up to a multiple of 8 with an overflow check, e.g. 13 -> 20 / 8 * 8 = 16.
std::int64_t round_up_to_8(std::int64_t bytes) { return checked_add<std::int64_t>(bytes, 7, kLayoutTooLarge) / 8 * 8; }

std::int64_t product(std::int64_t a, std::int64_t b) { return checked_multiply(a, b, kLayoutTooLarge); }

std::int64_t after(std::int64_t offset, std::int64_t bytes) { return checked_add(offset, bytes, kLayoutTooLarge); }

// The payload's declared feature_count must equal the width derived from the parsed network; a
// mismatch throws invalid_argument naming both numbers.
void check_feature_count(const py::dict& payload, std::int64_t output_width) {
    const std::int64_t feature_count = dpa4c_payload_item(payload, "feature_count").cast<std::int64_t>();
    if (feature_count != output_width) {
        throw std::invalid_argument("DPA4C CUDA feature_count " + std::to_string(feature_count) +
                                    " does not match the network's descriptor width " + std::to_string(output_width));
    }
}

// "type_numbers" of the model dict, else of the outer payload (not compared with T).
std::vector<std::int32_t> complete_type_numbers(const Dpa4cPayload& parsed, const py::dict& payload) {
    // Model-dict type numbers win; the outer payload's are used only when the model dict has none,
    // and an empty list is passed on when neither has them.
    if (parsed.has_type_numbers) {
        return parsed.type_numbers;
    }
    if (payload.contains("type_numbers")) {
        return read_dpa4c_array<std::int32_t>(payload["type_numbers"], "type_numbers");
    }
    return {};
}

// Appends to the existing lists without clearing them, so it must run once per table. For each
// degree it lists the upper triangle a <= b of a width x width Gram matrix. Example width 3:
// indices 0,1,2,4,5,8 with scales 1,√2,√2,1,√2,1. checked_int32 ensures width * width fits the
// int32 indices.
void build_gram_tables(Dpa4cTables& t) {
    for (int l = 1; l <= t.lmax; ++l) {
        const std::int32_t width = t.degree_channels[l];
        checked_int32(std::int64_t{width} * width, "DPA4C CUDA gram tables are too large");
        for (std::int32_t a = 0; a < width; ++a) {
            for (std::int32_t b = a; b < width; ++b) {
                t.gram_index.push_back(a * width + b);
                t.gram_scale.push_back(a == b ? 1.0f : kOffDiagonalGramScale);
            }
        }
    }
}

// Largest scratch over all degrees ((2l+1) * channels) and all rank triples; triples hold 1-based
// degrees, hence the `- 1`. Example: ranks 4, 4, 3 for a triple give 48. The result is at least 1.
std::int64_t largest_contraction(const Dpa4cPayload& p) {
    std::int64_t largest = 1;
    for (int l = 1; l <= p.lmax; ++l) {
        largest = std::max(largest, product(2 * l + 1, p.degree_channels[l]));
    }
    for (std::size_t k = 0; 3 * k < p.degree_triples.size(); ++k) {
        const std::int32_t* triple = &p.degree_triples[3 * k];
        const std::int64_t pair = product(p.bispectrum_ranks[triple[0] - 1], p.bispectrum_ranks[triple[1] - 1]);
        largest = std::max(largest, product(pair, p.bispectrum_ranks[triple[2] - 1]));
    }
    return largest;
}

// Byte offsets of one workspace block: each region starts where the previous one ends, with S the
// expansion width and D the output width. The acc, radial_hidden and channel_weight regions take 8
// bytes per entry, the others 4. All sums are overflow-checked.
Dpa4cCudaLayout build_layout(const Dpa4cPayload& p, std::int64_t S, std::int64_t D) {
    using L = Dpa4cCudaLayout;
    std::int64_t projected_width = 0;
    for (int l = 1; l <= p.lmax; ++l) {
        projected_width = after(projected_width, product(2 * l + 1, p.bispectrum_ranks[l - 1]));
    }
    // rank index 1 is degree 2; at least one 3 x 3 matrix is reserved even when that rank is 0.
    const std::int64_t pair_matrix_count = std::max<std::int64_t>(1, p.bispectrum_ranks[1]);
    Dpa4cCudaLayout layout;
    std::int64_t* v = layout.values;
    v[L::acc] = 0;
    v[L::radial_basis] = after(product(S, 8), 16);
    v[L::radial_hidden] = after(v[L::radial_basis], product(p.n_radial, 4));
    v[L::radial_gated] = after(v[L::radial_hidden], product(p.radial_hidden, 8));
    v[L::channel_radial] = after(v[L::radial_gated], product(p.radial_hidden, 4));
    v[L::mode_radial] = after(v[L::channel_radial], product(p.channels, 4));
    v[L::harmonics] = after(v[L::mode_radial], product(p.radial_modes, 4));
    // Rounding here keeps the 8-byte channel_weight entries aligned after the 100 harmonic bytes:
    // harmonics at 48 end at 148, so channel_weight starts at 152.
    v[L::channel_weight] = round_up_to_8(after(v[L::harmonics], kHarmonicBytes));
    v[L::normalized] = after(v[L::channel_weight], product(p.channels, 8));
    v[L::aligned] = after(v[L::normalized], product(S, 4));
    v[L::projected] = after(v[L::aligned], product(S, 4));
    v[L::features] = after(v[L::projected], product(projected_width, 4));
    v[L::contraction] = after(v[L::features], product(D, 4));
    v[L::pair_matrices] = after(v[L::contraction], product(largest_contraction(p), 4));
    v[L::block] = round_up_to_8(after(v[L::pair_matrices], product(pair_matrix_count, kPairMatrixBytes)));
    // block is already a multiple of 8, so stride equals block.
    v[L::stride] = round_up_to_8(v[L::block]);
    return layout;
}

// Rows are indexed u = P * (T + 1) + Q; only P, Q < T are filled, so rows with either index equal
// to T stay zero.
struct PairTables {
    std::vector<float> scales;
    std::vector<float> shifts;
    std::vector<float> mixing;
};

// The pair network depends only on the two types, so it runs once per ordered
// type pair here instead of once per neighbor pair on the device.
PairTables build_pair_tables(const Dpa4cPayload& p) {
    const std::int64_t T = p.ntypes;
    const std::int64_t C = p.channels;
    const std::int64_t R = p.radial_modes;
    const std::int64_t Hp = p.pair_hidden;
    const char* too_large = "DPA4C CUDA pair tables are too large";
    const std::int64_t rows = checked_multiply(T + 1, T + 1, too_large);
    PairTables tables;
    tables.scales.assign(static_cast<std::size_t>(checked_multiply(rows, C, too_large)), 0.0f);
    tables.shifts.assign(tables.scales.size(), 0.0f);
    tables.mixing.assign(static_cast<std::size_t>(checked_multiply(checked_multiply(rows, C, too_large), R, too_large)),
                         0.0f);
    // Second-layer output per type pair: C scale values, then C shift values, then C * R mixing
    // values ordered by channel then mode. Example C = 2, R = 3: 10 outputs, with channel 1, mode
    // 0 at o[7].
    const std::int64_t outputs = C * (R + 2);
    std::vector<float> x(static_cast<std::size_t>(2 * C));
    std::vector<float> h(static_cast<std::size_t>(2 * Hp));
    std::vector<float> g(static_cast<std::size_t>(Hp));
    std::vector<float> o(static_cast<std::size_t>(outputs));
    for (std::int64_t P = 0; P < T; ++P) {
        for (std::int64_t Q = 0; Q < T; ++Q) {
            const float* eP = &p.type_embedding[static_cast<std::size_t>(P * C)];
            const float* eQ = &p.type_embedding[static_cast<std::size_t>(Q * C)];
            std::copy(eP, eP + C, x.begin());
            std::copy(eQ, eQ + C, x.begin() + C);
            // First layer: x = [eP, eQ] times pair_w0 (2C x 2Hp, row-major), summed in double.
            for (std::int64_t j = 0; j < 2 * Hp; ++j) {
                double sum = 0.0;
                for (std::int64_t i = 0; i < 2 * C; ++i) {
                    sum += static_cast<double>(x[i]) * static_cast<double>(p.pair_w0[i * 2 * Hp + j]);
                }
                h[j] = static_cast<float>(sum);
            }
            for (std::int64_t j = 0; j < Hp; ++j) {
                // SiLU of the first Hp hidden values times the second Hp values.
                g[j] = h[j] / (1.0f + std::exp(-h[j])) * h[Hp + j];
            }
            for (std::int64_t j = 0; j < outputs; ++j) {
                double sum = 0.0;
                for (std::int64_t i = 0; i < Hp; ++i) {
                    sum += static_cast<double>(p.pair_w1[i * outputs + j]) * static_cast<double>(g[i]);
                }
                o[j] = 0.1f * static_cast<float>(sum);
            }
            // Example T = 3, P = 1, Q = 2: u = 1 * 4 + 2 = 6.
            const std::int64_t u = P * (T + 1) + Q;
            for (std::int64_t c = 0; c < C; ++c) {
                // tanh + 1 keeps scales in (0, 2); shifts add both type embeddings to the tanh
                // term.
                tables.scales[u * C + c] = std::tanh(o[c]) + 1.0f;
                tables.shifts[u * C + c] = std::tanh(o[C + c]) + (eQ[c] + eP[c]);
                for (std::int64_t k = 0; k < R; ++k) {
                    tables.mixing[(u * C + c) * R + k] = std::tanh(o[2 * C + c * R + k]);
                }
            }
        }
    }
    return tables;
}

// The Gram lists are read from t itself, so build_gram_tables must have run first; each remaining
// buffer comes from the parsed payload or the pair tables.
void upload_tables(Dpa4cTables& t, CudaContext& context, const Dpa4cPayload& p, const PairTables& pair) {
    t.type_embedding = upload_dpa4c_buffer(context, p.type_embedding, "could not upload DPA4C type embedding");
    t.degree_channels_table = upload_dpa4c_buffer(context, p.degree_channels, "could not upload DPA4C degree channels");
    t.bispectrum_ranks_table =
        upload_dpa4c_buffer(context, p.bispectrum_ranks, "could not upload DPA4C bispectrum ranks");
    t.radial_freqs = upload_dpa4c_buffer(context, p.radial_freqs, "could not upload DPA4C radial frequencies");
    t.radial_w0 = upload_dpa4c_buffer(context, p.radial_w0, "could not upload DPA4C radial first layer");
    t.radial_w1 = upload_dpa4c_buffer(context, p.radial_w1, "could not upload DPA4C radial output layer");
    t.radial_mode_w = upload_dpa4c_buffer(context, p.radial_mode_w, "could not upload DPA4C radial mode layer");
    t.pair_scales = upload_dpa4c_buffer(context, pair.scales, "could not upload DPA4C pair scales");
    t.pair_shifts = upload_dpa4c_buffer(context, pair.shifts, "could not upload DPA4C pair shifts");
    t.pair_mixing = upload_dpa4c_buffer(context, pair.mixing, "could not upload DPA4C pair mixing");
    t.alignment = upload_dpa4c_buffer(context, p.readout_alignment, "could not upload DPA4C alignment");
    t.alignment_offsets =
        upload_dpa4c_buffer(context, p.readout_alignment_offsets, "could not upload DPA4C alignment offsets");
    t.projections = upload_dpa4c_buffer(context, p.readout_projections, "could not upload DPA4C projections");
    t.projection_offsets =
        upload_dpa4c_buffer(context, p.readout_projection_offsets, "could not upload DPA4C projection offsets");
    t.coupling = upload_dpa4c_buffer(context, p.bispectrum_coupling, "could not upload DPA4C coupling");
    t.coupling_offsets = upload_dpa4c_buffer(context, p.coupling_offsets, "could not upload DPA4C coupling offsets");
    t.degree_triples = upload_dpa4c_buffer(context, p.degree_triples, "could not upload DPA4C degree triples");
    t.probe_offsets = upload_dpa4c_buffer(context, p.probe_offsets, "could not upload DPA4C probe offsets");
    t.probe_index = upload_dpa4c_buffer(context, p.probe_index, "could not upload DPA4C probe indices");
    t.probe_scale = upload_dpa4c_buffer(context, p.probe_scale, "could not upload DPA4C probe scales");
    t.output_mean = upload_dpa4c_buffer(context, p.output_mean, "could not upload DPA4C output means");
    t.output_stddev =
        upload_dpa4c_buffer(context, p.output_stddev, "could not upload DPA4C output standard deviations");
    t.gram_index_table = upload_dpa4c_buffer(context, t.gram_index, "could not upload DPA4C gram indices");
    t.gram_scale_table = upload_dpa4c_buffer(context, t.gram_scale, "could not upload DPA4C gram scales");
}

}  // namespace

// Validation (parsing, type numbers, feature count) finishes before any device buffer is created.
Dpa4cCudaModel::Dpa4cCudaModel(CudaContext& context, const py::dict& payload) {
    const Dpa4cPayload parsed = parse_dpa4c_payload(dpa4c_model_dict(payload));
    check_dpa4c_type_numbers(complete_type_numbers(parsed, payload));
    const std::int64_t output_width = dpa4c_output_width(parsed);
    check_feature_count(payload, output_width);

    // Built in a local record, so a failed upload releases every table made so far.
    auto tables = std::make_unique<Tables>();
    Dpa4cTables& t = *tables;
    t.ntypes = parsed.ntypes;
    t.channels = parsed.channels;
    t.lmax = parsed.lmax;
    t.n_radial = parsed.n_radial;
    t.radial_modes = parsed.radial_modes;
    t.radial_hidden = parsed.radial_hidden;
    t.pair_hidden = parsed.pair_hidden;
    t.device = context.device;
    t.rcut = parsed.rcut;
    t.calibrate = parsed.calibrate;
    // Output width here is the length of output_mean, and the layout's D uses this value.
    t.output_width = static_cast<std::int64_t>(parsed.output_mean.size());
    t.expansion_width = dpa4c_expansion_width(parsed);
    // degree_triples stores three degrees per triple.
    t.triple_count = static_cast<std::int64_t>(parsed.degree_triples.size() / 3);
    t.degree_channels = parsed.degree_channels;
    t.bispectrum_ranks = parsed.bispectrum_ranks;
    build_gram_tables(t);
    t.layout = build_layout(parsed, t.expansion_width, t.output_width);
    {
        // The pair tables are scoped so their host vectors are freed only after the synchronize
        // below.
        const PairTables pair = build_pair_tables(parsed);
        upload_tables(t, context, parsed, pair);
        // The copies read pageable host vectors: they stay until the stream has passed them.
        context.synchronize();
    }
    tables_ = std::move(tables);
    rcut = parsed.rcut;
}

Dpa4cCudaModel::~Dpa4cCudaModel() = default;

// Relies on tables_ being set by the constructor; the atom count comes from the batch.
HostValues Dpa4cCudaModel::compute(CudaContext& context, const DeviceBatch& batch, const NeighborGraph& graph,
                                   const std::vector<std::int32_t>& types) {
    return compute_dpa4c(*tables_, context, batch.n_atoms, graph, types);
}

void Dpa4cCudaModel::reserve_output(CudaContext& context, std::int64_t n_atoms) const {
    // Sizes the context's output buffer for n_atoms from the model's tables.
    context.ensure_output(static_cast<std::uint64_t>(dpa4c_output_count(*tables_, n_atoms)));
}

// Frees only the per-call type index buffer; the uploaded model tables stay.
void Dpa4cCudaModel::release_call_buffers() noexcept { tables_->type_indices.release(); }

}  // namespace velloquarin::cuda
