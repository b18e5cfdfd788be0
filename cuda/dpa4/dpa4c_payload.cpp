/*
 * Turns a checkpoint's model dict into a Dpa4cPayload and rejects any dict whose shapes the kernel
 * could not index. parse_dpa4c_payload first refuses unsupported options, then reads the scalars,
 * the flat arrays and the optional type numbers, and only then runs the checks. The checks run in
 * a fixed order because each later check indexes arrays that an earlier one has sized. For
 * example, check_triples reads coupling_offsets[k + 1] only after check_bispectrum has fixed its
 * length. Payload errors throw std::invalid_argument through fail, while failed pybind11 casts
 * raise pybind11's own errors.
 */
#include "cuda/dpa4/dpa4c_payload.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <stdexcept>

namespace velloquarin::cuda {

namespace {

// Atomic numbers a checkpoint's type map may hold.
constexpr std::int32_t kLargestAtomicNumber = 118;
// Triple whose coupling is built in the kernel from the degree-2 matrix.
constexpr std::int32_t kQuadraticTriple[3] = {1, 1, 2};

// A size that no vector reaches, so comparing it with any real size fails.
constexpr std::uint64_t kUnreachableCount = std::numeric_limits<std::uint64_t>::max();

// A product of non-negative factors; an overflow gives a count no array has,
// so the size check that follows fails instead of wrapping.
std::uint64_t element_count(std::initializer_list<std::int64_t> factors) {
    // Starts at 1, so an empty list gives 1. A negative factor or a wrapped product returns
    // kUnreachableCount, so the caller's size check fails. For example, {5, 2, 3} gives 30, and
    // {-1} gives kUnreachableCount.
    std::uint64_t product = 1;
    for (const std::int64_t factor : factors) {
        if (factor < 0 || __builtin_mul_overflow(product, static_cast<std::uint64_t>(factor), &product)) {
            return kUnreachableCount;
        }
    }
    return product;
}

// Marked noreturn so that validation branches need no return value after a failure.
[[noreturn]] void fail(const std::string& message) { throw std::invalid_argument(message); }

// Degree l has 2l + 1 components. Degrees 0 to 4 give 1, 3, 5, 7 and 9, which sum to 25.
std::int64_t harmonic_count(std::int64_t l) { return 2 * l + 1; }

// The match is exact and ordered, so (1, 2, 1) and (2, 1, 1) are treated as ordinary triples.
bool is_quadratic_triple(const std::int32_t* triple) {
    return triple[0] == kQuadraticTriple[0] && triple[1] == kQuadraticTriple[1] && triple[2] == kQuadraticTriple[2];
}

// A present key passes only when it holds None or a Python bool that is False. Integer 0 is not a
// py::bool_, so "spin": 0 is refused.
void refuse_unsupported_options(const py::dict& model) {
    for (const char* key : {"compress", "compression", "use_spin", "spin", "charge_spin_embedding"}) {
        if (!model.contains(key)) {
            continue;
        }
        const py::object value = model[key];
        const bool is_false = py::isinstance<py::bool_>(value) && !value.cast<bool>();
        if (!value.is_none() && !is_false) {
            fail(std::string("DPA4C CUDA does not support ") + key + "; use the uncompressed spin-free native payload");
        }
    }
}

// A missing key means calibration is on. Otherwise Python truthiness decides, so 0 or an empty
// list turns it off. A result of -1 means __bool__ raised, and that Python error is rethrown.
bool read_calibrate(const py::dict& model) {
    if (!model.contains("calibrate")) {
        return true;
    }
    const int truth = PyObject_IsTrue(py::object(model["calibrate"]).ptr());
    if (truth < 0) {
        throw py::error_already_set();
    }
    return truth == 1;
}

// The missing-key check runs before the numeric conversion, so a missing key and a non-array value
// produce different messages.
template <class Element>
std::vector<Element> array_item(const py::dict& model, const char* key) {
    return read_dpa4c_array<Element>(dpa4c_payload_item(model, key), key);
}

// Accepts any sequence that pybind11 can cast to int32. A bad element raises pybind11's cast
// error, not invalid_argument.
std::vector<std::int32_t> integer_list_item(const py::dict& model, const char* key) {
    return dpa4c_payload_item(model, key).cast<std::vector<std::int32_t>>();
}

// Written as one conjunction that is then negated, so a NaN rcut fails as well. lmax is held to 2
// through 4, and radial_modes alone may be zero.
void check_structure(const Dpa4cPayload& p) {
    const bool valid = std::isfinite(p.rcut) && p.rcut > 0.0 && p.ntypes >= 1 && p.channels >= 1 && p.n_radial >= 1 &&
                       p.radial_hidden >= 1 && p.pair_hidden >= 1 && p.lmax >= 2 && p.lmax <= 4 && p.radial_modes >= 0;
    if (!valid) {
        fail("DPA4C CUDA has an invalid structural configuration");
    }
}

// check_structure guarantees lmax >= 2, so once these sizes match, degree_channels has at least 3
// entries and bispectrum_ranks at least 2. That makes index 0 here safe, and also ranks[0] and
// ranks[1] in dpa4c_output_width.
void check_degree_sizes(const Dpa4cPayload& p) {
    check_dpa4c_size(p.degree_channels.size(), element_count({p.lmax + 1}), "degree_channels");
    check_dpa4c_size(p.bispectrum_ranks.size(), element_count({p.lmax}), "bispectrum_ranks");
    if (p.degree_channels[0] != p.channels) {
        fail("DPA4C CUDA degree-zero width does not match channels");
    }
    for (const std::int32_t width : p.degree_channels) {
        if (width < 1) {
            fail("DPA4C CUDA degree widths must be positive");
        }
    }
    for (const std::int32_t rank : p.bispectrum_ranks) {
        if (rank < 1) {
            fail("DPA4C CUDA probe ranks must be positive");
        }
    }
    // Degree l reads the first w(l) of the C channel weights.
    for (const std::int32_t width : p.degree_channels) {
        if (width > p.channels) {
            fail("DPA4C CUDA degree widths must not exceed channels");
        }
    }
}

// Only flat sizes are compared, because read_dpa4c_array discards array shapes. For example, C = 8
// and ntypes = 2 require 24 type_embedding values (ntypes + 1 rows), and pair_w1 needs Hp * C * (R
// + 2) values.
void check_weight_sizes(const Dpa4cPayload& p) {
    const std::int64_t C = p.channels;
    const std::int64_t H = p.radial_hidden;
    const std::int64_t Hp = p.pair_hidden;
    const std::int64_t R = p.radial_modes;
    check_dpa4c_size(p.type_embedding.size(), element_count({C, std::int64_t{p.ntypes} + 1}), "type_embedding");
    check_dpa4c_size(p.radial_freqs.size(), element_count({p.n_radial}), "radial_freqs");
    check_dpa4c_size(p.radial_w0.size(), element_count({p.n_radial, 2, H}), "radial_w0");
    check_dpa4c_size(p.radial_w1.size(), element_count({H, C}), "radial_w1");
    check_dpa4c_size(p.radial_mode_w.size(), element_count({H, R}), "radial_mode_w");
    check_dpa4c_size(p.pair_w0.size(), element_count({2, C, 2, Hp}), "pair_w0");
    check_dpa4c_size(p.pair_w1.size(), element_count({Hp, C, R + 2}), "pair_w1");
}

// The alignment offsets hold exactly three entries, which gives blocks for degrees 1 and 2, and
// each block must be w(l) squared. Each projection block is either empty, which is allowed only
// when the rank equals the width, or rank * width. For example, w = 4 and rank = 2 need 8 values.
// Casting back() to unsigned is sound because check_dpa4c_offsets has already rejected a negative
// last offset.
void check_readout(const Dpa4cPayload& p) {
    check_dpa4c_offsets(p.readout_alignment_offsets, 3, "readout_alignment_offsets");
    check_dpa4c_offsets(p.readout_projection_offsets, element_count({p.lmax + 1}), "readout_projection_offsets");
    check_dpa4c_size(p.readout_alignment.size(), static_cast<std::uint64_t>(p.readout_alignment_offsets.back()),
                     "readout_alignment");
    check_dpa4c_size(p.readout_projections.size(), static_cast<std::uint64_t>(p.readout_projection_offsets.back()),
                     "readout_projections");
    for (int l = 1; l <= 2; ++l) {
        const std::int64_t width = p.degree_channels[l];
        const std::int64_t block = p.readout_alignment_offsets[l] - p.readout_alignment_offsets[l - 1];
        if (block != width * width) {
            fail("DPA4C CUDA alignment matrix has unexpected shape");
        }
    }
    for (int l = 1; l <= p.lmax; ++l) {
        const std::int64_t width = p.degree_channels[l];
        const std::int64_t rank = p.bispectrum_ranks[l - 1];
        const std::int64_t block = p.readout_projection_offsets[l] - p.readout_projection_offsets[l - 1];
        if (block == 0 && rank != width) {
            fail("DPA4C CUDA non-full-rank probe is missing");
        }
        if (block != 0 && block != rank * width) {
            fail("DPA4C CUDA projection matrix has unexpected shape");
        }
    }
}

// With no triples, both offset arrays must be exactly [0], and the coupling and probe arrays must
// be empty. probe_scale carries one value per probe index.
void check_bispectrum(const Dpa4cPayload& p) {
    if (p.degree_triples.size() % 3 != 0) {
        fail("DPA4C CUDA degree triples are malformed");
    }
    const std::uint64_t triples = p.degree_triples.size() / 3;
    check_dpa4c_offsets(p.coupling_offsets, triples + 1, "coupling_offsets");
    check_dpa4c_offsets(p.probe_offsets, triples + 1, "probe_offsets");
    check_dpa4c_size(p.bispectrum_coupling.size(), static_cast<std::uint64_t>(p.coupling_offsets.back()),
                     "bispectrum_coupling");
    check_dpa4c_size(p.probe_index.size(), static_cast<std::uint64_t>(p.probe_offsets.back()), "probe_index");
    check_dpa4c_size(p.probe_scale.size(), p.probe_index.size(), "probe_scale");
}

// Runs after check_bispectrum because the output width counts probe_index entries. The negated
// test also rejects NaN deviations.
void check_calibration(const Dpa4cPayload& p) {
    const std::int64_t width = dpa4c_output_width(p);
    const bool matches = width > 0 && p.output_mean.size() == static_cast<std::uint64_t>(width) &&
                         p.output_stddev.size() == static_cast<std::uint64_t>(width);
    if (!matches) {
        fail("DPA4C CUDA output calibration has unexpected shape");
    }
    for (const float deviation : p.output_stddev) {
        if (!(std::isfinite(deviation) && deviation > 0.0f)) {
            fail("DPA4C CUDA output standard deviations must be positive");
        }
    }
}

// Runs last because it indexes coupling_offsets, probe_offsets and bispectrum_ranks, all sized by
// earlier checks. Each degree is range-checked before it is used as ranks[degree - 1].
void check_triples(const Dpa4cPayload& p) {
    const std::size_t triples = p.degree_triples.size() / 3;
    for (std::size_t k = 0; k < triples; ++k) {
        const std::int32_t* triple = &p.degree_triples[3 * k];
        for (int d = 0; d < 3; ++d) {
            if (triple[d] < 1 || triple[d] > p.lmax) {
                fail("DPA4C CUDA degree triple is outside lmax");
            }
        }
        if (!is_quadratic_triple(triple)) {
            const std::int64_t block = p.coupling_offsets[k + 1] - p.coupling_offsets[k];
            // For example, the triple (1, 2, 3) needs a block of 3 * 5 * 7 = 105 coupling values.
            if (block != harmonic_count(triple[0]) * harmonic_count(triple[1]) * harmonic_count(triple[2])) {
                fail("DPA4C CUDA coupling tensor has unexpected shape");
            }
        }
        // A probe indexes the product of the three degrees' ranks. With ranks 2, 3 and 3 the
        // product is 18, so the valid indices are 0 through 17.
        const std::uint64_t contraction = element_count(
            {p.bispectrum_ranks[triple[0] - 1], p.bispectrum_ranks[triple[1] - 1], p.bispectrum_ranks[triple[2] - 1]});
        for (std::int64_t probe = p.probe_offsets[k]; probe < p.probe_offsets[k + 1]; ++probe) {
            const std::int64_t index = p.probe_index[static_cast<std::size_t>(probe)];
            if (index < 0 || static_cast<std::uint64_t>(index) >= contraction) {
                fail("DPA4C CUDA probe index is outside its contraction");
            }
        }
    }
}

}  // namespace

py::dict dpa4c_model_dict(const py::dict& payload) {
    if (payload.contains("model")) {
        return py::dict(py::object(payload["model"]));
    }
    return payload;
}

// A missing key fails with a message that names the key, so callers need no separate contains
// check.
py::object dpa4c_payload_item(const py::dict& dict, const char* key) {
    if (!dict.contains(key)) {
        fail(std::string("DPA4C CUDA payload is missing ") + key);
    }
    return dict[key];
}

// ensure with forcecast yields a C-contiguous Element array and returns an empty handle when no
// conversion exists. forcecast permits lossy casts such as float64 to float32. The values are
// copied out flat, so the caller checks only the total element count.
template <class Element>
std::vector<Element> read_dpa4c_array(const py::handle& value, const std::string& key) {
    using Array = py::array_t<Element, py::array::c_style | py::array::forcecast>;
    const Array array = Array::ensure(value);
    if (!array) {
        fail("DPA4C " + key + " must be a numeric array");
    }
    return std::vector<Element>(array.data(), array.data() + array.size());
}

// The template is defined only in this file, so these explicit instantiations for float, int32 and
// int64 are the ones other files link against.
template std::vector<float> read_dpa4c_array<float>(const py::handle&, const std::string&);
template std::vector<std::int32_t> read_dpa4c_array<std::int32_t>(const py::handle&, const std::string&);
template std::vector<std::int64_t> read_dpa4c_array<std::int64_t>(const py::handle&, const std::string&);

void check_dpa4c_size(std::uint64_t count, std::uint64_t expected, const std::string& key) {
    if (count != expected) {
        fail("DPA4C CUDA " + key + " has unexpected size");
    }
}

// The offsets must have exactly length entries, start at 0 and never decrease. For example, [0, 4,
// 13] is valid and describes blocks of 4 and 9, while [0, 4, 3] fails as not monotonic.
void check_dpa4c_offsets(const std::vector<std::int64_t>& offsets, std::uint64_t length, const std::string& key) {
    check_dpa4c_size(offsets.size(), length, key);
    if (offsets.empty() || offsets.front() != 0 || offsets.back() < 0) {
        fail("DPA4C CUDA " + key + " is invalid");
    }
    for (std::size_t i = 1; i < offsets.size(); ++i) {
        if (offsets[i] < offsets[i - 1]) {
            fail("DPA4C CUDA " + key + " is not monotonic");
        }
    }
}

// Computes S as the sum of (2l + 1) * w(l) over l = 0 to lmax. For example, lmax = 2 with widths
// 8, 4 and 2 gives 8 + 12 + 10 = 30.
std::int64_t dpa4c_expansion_width(const Dpa4cPayload& p) {
    std::int64_t width = 0;
    for (int l = 0; l <= p.lmax; ++l) {
        width += harmonic_count(l) * p.degree_channels[l];
    }
    return width;
}

// Computes D as w(w + 1) / 2 for each degree from 1 up, plus ranks[0] * ranks[1], plus 2C, plus
// one per probe index, plus 2. For example, C = 8, widths 8, 4 and 2, ranks 2 and 2, and 5 probes
// give 10 + 3 + 4 + 16 + 5 + 2 = 40.
std::int64_t dpa4c_output_width(const Dpa4cPayload& p) {
    std::int64_t width = 0;
    for (int l = 1; l <= p.lmax; ++l) {
        const std::int64_t w = p.degree_channels[l];
        width += w * (w + 1) / 2;
    }
    width += std::int64_t{p.bispectrum_ranks[0]} * p.bispectrum_ranks[1];
    width += 2 * std::int64_t{p.channels};
    width += static_cast<std::int64_t>(p.probe_index.size());
    return width + 2;
}

void check_dpa4c_type_numbers(const std::vector<std::int32_t>& type_numbers) {
    // The range test runs before seen[number] is read, so out-of-range numbers never index the
    // table. An empty list passes.
    bool seen[kLargestAtomicNumber + 1] = {};
    for (const std::int32_t number : type_numbers) {
        if (number < 1 || number > kLargestAtomicNumber || seen[number]) {
            fail("DPA4C CUDA type_numbers contains an invalid or duplicate atomic number");
        }
        seen[number] = true;
    }
}

Dpa4cPayload parse_dpa4c_payload(const py::dict& model) {
    // Unsupported options are refused before any array is converted.
    refuse_unsupported_options(model);
    Dpa4cPayload p;
    p.rcut = dpa4c_payload_item(model, "rcut").cast<double>();
    p.ntypes = dpa4c_payload_item(model, "ntypes").cast<std::int32_t>();
    p.channels = dpa4c_payload_item(model, "channels").cast<std::int32_t>();
    p.lmax = dpa4c_payload_item(model, "lmax").cast<std::int32_t>();
    p.n_radial = dpa4c_payload_item(model, "n_radial").cast<std::int32_t>();
    p.radial_modes = dpa4c_payload_item(model, "radial_modes").cast<std::int32_t>();
    p.radial_hidden = dpa4c_payload_item(model, "radial_hidden").cast<std::int32_t>();
    p.pair_hidden = dpa4c_payload_item(model, "pair_hidden").cast<std::int32_t>();
    p.calibrate = read_calibrate(model);

    p.type_embedding = array_item<float>(model, "type_embedding");
    p.radial_freqs = array_item<float>(model, "radial_freqs");
    p.radial_w0 = array_item<float>(model, "radial_w0");
    p.radial_w1 = array_item<float>(model, "radial_w1");
    p.radial_mode_w = array_item<float>(model, "radial_mode_w");
    p.pair_w0 = array_item<float>(model, "pair_w0");
    p.pair_w1 = array_item<float>(model, "pair_w1");
    p.degree_channels = integer_list_item(model, "degree_channels");
    p.bispectrum_ranks = integer_list_item(model, "bispectrum_ranks");
    p.readout_alignment = array_item<float>(model, "readout_alignment");
    p.readout_alignment_offsets = array_item<std::int64_t>(model, "readout_alignment_offsets");
    p.readout_projections = array_item<float>(model, "readout_projections");
    p.readout_projection_offsets = array_item<std::int64_t>(model, "readout_projection_offsets");
    p.bispectrum_coupling = array_item<float>(model, "bispectrum_coupling");
    p.coupling_offsets = array_item<std::int64_t>(model, "coupling_offsets");
    p.degree_triples = integer_list_item(model, "degree_triples");
    p.probe_offsets = array_item<std::int64_t>(model, "probe_offsets");
    p.probe_index = array_item<std::int64_t>(model, "probe_index");
    p.probe_scale = array_item<float>(model, "probe_scale");
    p.output_mean = array_item<float>(model, "output_mean");
    p.output_stddev = array_item<float>(model, "output_stddev");

    // has_type_numbers records only that the key was present, so an empty list still sets it. The
    // empty list then skips the ntypes count check below.
    if (model.contains("type_numbers")) {
        p.has_type_numbers = true;
        const py::object value = model["type_numbers"];
        // A numeric array is read first. When array conversion fails with invalid_argument, the
        // value is retried as a plain sequence, and a failure there raises pybind11's cast error.
        try {
            p.type_numbers = read_dpa4c_array<std::int32_t>(value, "type_numbers");
        } catch (const std::invalid_argument&) {
            p.type_numbers = value.cast<std::vector<std::int32_t>>();
        }
    }

    check_structure(p);
    check_degree_sizes(p);
    check_weight_sizes(p);
    check_readout(p);
    check_bispectrum(p);
    check_calibration(p);
    // This check alone does not verify the atomic numbers themselves; check_dpa4c_type_numbers
    // does that and is not called here.
    if (!p.type_numbers.empty() && p.type_numbers.size() != static_cast<std::uint64_t>(p.ntypes)) {
        fail("DPA4C CUDA type_numbers must have ntypes entries");
    }
    check_triples(p);
    return p;
}

}  // namespace velloquarin::cuda
