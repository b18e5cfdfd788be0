// "SOAPTurbo": the reading and checks of its settings and prepared basis
// payload, and its handler in the extended descriptor table.
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cuda/core/finite_values.h"
#include "cuda/core/interpreter_lock.h"
#include "cuda/core/params.h"
#include "cuda/core/results.h"
#include "cuda/extended/extended_descriptors_common.h"
#include "cuda/extended/extended_descriptors_soap_turbo.h"

namespace velloquarin::cuda {

namespace {

// The descriptor name passed to make_descriptor_result with every row set this handler returns.
constexpr const char* kSoapTurboName = "SOAPTurbo";
// Shared by every layout refusal (valid_basis_payload and check_table_layout), so each of those
// failures reports the same message.
constexpr const char* kInvalidPayload = "invalid SOAPTurbo CUDA basis payload";
constexpr const char* kInvalidCompression = "invalid SOAPTurbo CUDA compression map";

// A required payload list; a missing key raises Python's KeyError.
template <class T>
std::vector<T> required_list(const py::dict& payload, const char* key) {
    // py::cast throws pybind11's cast_error when the value cannot convert to a vector of T; sizes
    // are not checked here.
    return py::cast<std::vector<T>>(payload[py::str(key)]);
}

// A present key is converted as it stands, None included.
std::int64_t optional_int64(const py::dict& payload, const char* key, std::int64_t default_value) {
    return payload.contains(key) ? as_int64(payload[py::str(key)]) : default_value;
}

// Number of (l, m) pairs with 0 <= m <= l <= l_max, that is (l_max + 1)(l_max + 2) / 2; for
// example, l_max 6 gives 7 * 8 / 2 = 28. check_table_layout requires the payload's packed_count to
// equal this.
std::int64_t default_packed_count(int l_max) {
    const std::int64_t l1 = std::int64_t{l_max} + 1;
    return l1 * (l1 + 1) / 2;
}

// Only computed for n <= 256 and l_max <= 20, so it cannot overflow.
std::int64_t default_dense_feature_count(std::int64_t n, int l_max) { return n * (n + 1) / 2 * (l_max + 1); }

// Reads the tables only; their lengths against alpha_max and the species count are checked later
// by valid_basis_payload and check_table_layout.
void read_payload_tables(const py::dict& payload, SoapTurboSettings& settings) {
    settings.alpha_max = required_list<std::int32_t>(payload, "alpha_max");
    settings.channel_offsets = required_list<std::int32_t>(payload, "channel_offsets");
    settings.central_allowed = required_list<std::int32_t>(payload, "central_allowed");
    settings.basis_transforms = param_float_array(payload, "basis_transforms");
    settings.gaussian_columns = param_float_array(payload, "gaussian_columns");
    settings.compression_offsets = required_list<std::int64_t>(payload, "compression_offsets");
    settings.compression_sources = required_list<std::int64_t>(payload, "compression_sources");
    settings.compression_factors = param_float_array(payload, "compression_factors");
}

// Needs settings.species already read, since every per-species list is sized by it. Only the exact
// basis string "poly3gauss" selects the Gaussian column; any other value runs as poly3. rcut_soft
// defaults to rcut_hard.
void read_scalar_settings(const py::dict& params, SoapTurboSettings& settings) {
    settings.poly3gauss = param_string(params, "basis", "poly3") == "poly3gauss";
    settings.l_max = param_int(params, "l_max", 6);
    settings.rcut_hard = param_double(params, "rcut_hard", 5.0);
    settings.rcut_soft = param_double(params, "rcut_soft", settings.rcut_hard);
    settings.nf = param_double(params, "nf", 1.0);
    settings.radial_enhancement = param_int(params, "radial_enhancement", 0);
    const std::size_t s = settings.species.size();
    settings.sigma_r = per_species_values(params, "atom_sigma_r", 0.5, s);
    settings.sigma_r_scaling = per_species_values(params, "atom_sigma_r_scaling", 0.0, s);
    settings.sigma_t = per_species_values(params, "atom_sigma_t", 0.5, s);
    settings.sigma_t_scaling = per_species_values(params, "atom_sigma_t_scaling", 0.0, s);
    settings.amplitude_scaling = per_species_values(params, "amplitude_scaling", 0.0, s);
    settings.central_weight = per_species_values(params, "central_weight", 1.0, s);
}

// The radial and angular Gaussians of species s: each width positive, and
// still positive at the hard cutoff after its growth with distance, so no
// pair divides by a width of 0 or below.
bool valid_species_widths(const SoapTurboSettings& settings, std::size_t s) {
    // The width grows linearly with distance, so being positive at 0 and at rc makes it positive
    // over the whole range. For example, sigma_r 0.5 with scaling -0.2 and rc 5 gives 0.5 - 1.0 =
    // -0.5, which is refused.
    const double rc = settings.rcut_hard;
    return positive_finite(settings.sigma_r[s]) && positive_finite(settings.sigma_t[s]) &&
           std::isfinite(settings.sigma_r_scaling[s]) && std::isfinite(settings.sigma_t_scaling[s]) &&
           settings.sigma_r[s] + rc * settings.sigma_r_scaling[s] > 0.0 &&
           settings.sigma_t[s] + rc * settings.sigma_t_scaling[s] > 0.0;
}

// Every float that reaches the kernel; NaN or infinite ones would only give
// rows of NaN.
bool finite_kernel_settings(const SoapTurboSettings& settings) {
    if (!std::isfinite(settings.rcut_hard)) {
        return true;  // refused by the graph builder, before any of these is used
    }
    if (!all_finite({settings.rcut_soft, settings.nf}) || !all_finite(settings.amplitude_scaling) ||
        !all_finite(settings.central_weight) || !all_finite(settings.basis_transforms) ||
        !all_finite(settings.gaussian_columns) || !all_finite(settings.compression_factors)) {
        return false;
    }
    for (std::size_t s = 0; s < settings.species.size(); ++s) {
        if (!valid_species_widths(settings, s)) {
            return false;
        }
    }
    return true;
}

// Plain comparisons: a NaN cutoff is left to the graph builder's own check.
bool valid_basis_payload(const SoapTurboSettings& settings) {
    // Zero species is refused, and the size tests come first so that the later indexing and
    // channel_count() never read past a vector.
    const std::size_t s = settings.species.size();
    if (s == 0 || settings.alpha_max.size() != s || settings.channel_offsets.size() != s + 1 ||
        settings.central_allowed.size() != s || settings.feature_count <= 0) {
        return false;
    }
    // channel_count() reads channel_offsets.back(), which is safe only because the size test above
    // guaranteed s + 1 >= 2 entries.
    const std::int64_t n = settings.channel_count();
    // rcut_soft must lie in (0, rcut_hard] and nf must be above 0. The factors must pair
    // one-to-one with the sources. The finite check comes last, so its per-species indexing runs
    // only on lists of the right sizes.
    return n >= 1 && n <= kSoapTurboMaxChannels && settings.l_max >= 0 && settings.l_max <= kSoapTurboMaxAngular &&
           !(settings.rcut_hard <= 0.0) && !(settings.rcut_soft <= 0.0) && !(settings.rcut_soft > settings.rcut_hard) &&
           !(settings.nf <= 0.0) && !settings.basis_transforms.empty() &&
           !(settings.poly3gauss && settings.gaussian_columns.empty()) && !settings.compression_offsets.empty() &&
           settings.compression_factors.size() == settings.compression_sources.size() &&
           finite_kernel_settings(settings);
}

void check_alpha_range(const SoapTurboSettings& settings) {
    // The "poly3gauss" basis allows one more function per species, the Gaussian column.
    const int largest = settings.poly3gauss ? kSoapTurboMaxAlphaGauss : kSoapTurboMaxAlpha;
    for (const std::int32_t a : settings.alpha_max) {
        if (a < 1 || a > largest) {
            throw std::invalid_argument("SOAPTurbo alpha_max exceeds the supported CUDA range");
        }
    }
}

// The kernel walks the tables by these rules, so a payload that breaks them
// would read or write past its rows.
void check_table_layout(const SoapTurboSettings& settings) {
    // Expected table lengths summed over species: a_s * a_s transform values and a_s column values
    // each. For example, alpha_max {3, 4} needs offsets {0, 3, 7}, 9 + 16 = 25 transforms and 7
    // columns.
    std::int64_t transform_values = 0;
    std::int64_t column_values = 0;
    bool offsets_follow_alpha = settings.channel_offsets.front() == 0;
    for (std::size_t s = 0; s < settings.alpha_max.size(); ++s) {
        const std::int64_t a = settings.alpha_max[s];
        offsets_follow_alpha =
            offsets_follow_alpha && std::int64_t{settings.channel_offsets[s + 1]} - settings.channel_offsets[s] == a;
        transform_values += a * a;
        column_values += a;
    }
    const bool columns_fit =
        !settings.poly3gauss || static_cast<std::int64_t>(settings.gaussian_columns.size()) == column_values;
    // A packed_count or dense_feature_count given in the payload is accepted only if it equals the
    // value derived from l_max and the channel count.
    if (!offsets_follow_alpha || static_cast<std::int64_t>(settings.basis_transforms.size()) != transform_values ||
        !columns_fit || settings.packed_count != default_packed_count(settings.l_max) ||
        settings.dense_feature_count != default_dense_feature_count(settings.channel_count(), settings.l_max)) {
        throw std::invalid_argument(kInvalidPayload);
    }
}

void check_compression_map(SoapTurboSettings& settings) {
    // Compression is skipped only when there are no sources and the dense row already has F
    // features, so the dense spectrum is the output as it stands.
    settings.apply_compression =
        !(settings.compression_sources.empty() && settings.dense_feature_count == settings.feature_count);
    if (!settings.apply_compression) {
        return;
    }
    const std::vector<std::int64_t>& offsets = settings.compression_offsets;
    const std::vector<std::int64_t>& sources = settings.compression_sources;
    // The offsets must have F + 1 entries, start at 0, end at the source count and never decrease,
    // so each pair offsets[f], offsets[f + 1] bounds a range of sources. For example, F 2 with
    // offsets {0, 2, 3} covers three sources. offsets.back() is safe because valid_basis_payload
    // refused an empty list.
    bool valid = static_cast<std::int64_t>(offsets.size()) - 1 == settings.feature_count &&
                 offsets.back() == static_cast<std::int64_t>(sources.size()) && offsets.front() == 0;
    for (std::size_t f = 1; valid && f < offsets.size(); ++f) {
        valid = offsets[f] >= offsets[f - 1];
    }
    for (std::size_t e = 0; valid && e < sources.size(); ++e) {
        // Every source must index within a dense row, [0, D).
        valid = sources[e] >= 0 && sources[e] < settings.dense_feature_count;
    }
    if (!valid) {
        throw std::invalid_argument(kInvalidCompression);
    }
}

// Every setting and check, in order, before any device work.
SoapTurboSettings read_soap_turbo_settings(const py::dict& params) {
    const py::object payload_value = param_value(params, "_cuda_payload");
    // A null object, not a Python None, is what this test refuses.
    if (!payload_value) {
        throw std::invalid_argument("SOAPTurbo CUDA backend requires its prepared basis payload");
    }
    const py::dict payload = as_dict(payload_value);

    SoapTurboSettings settings;
    // Species are read first because read_scalar_settings sizes its per-species lists by them.
    settings.species = param_species(params);
    read_payload_tables(payload, settings);
    read_scalar_settings(params, settings);
    settings.feature_count = expected_feature_count(params, 0);
    settings.packed_count = optional_int64(payload, "packed_count", default_packed_count(settings.l_max));
    // n comes from the unchecked offsets. The default dense count is computed only inside the
    // bounds that keep it from overflowing, and otherwise it is 0; valid_basis_payload then
    // refuses those same bounds anyway.
    const std::int64_t n = settings.channel_offsets.empty() ? 0 : settings.channel_offsets.back();
    const bool sizes_known =
        n >= 1 && n <= kSoapTurboMaxChannels && settings.l_max >= 0 && settings.l_max <= kSoapTurboMaxAngular;
    settings.dense_feature_count = optional_int64(payload, "dense_feature_count",
                                                  sizes_known ? default_dense_feature_count(n, settings.l_max) : 0);

    // The order matters: the sizes and finiteness are checked before alpha_max ranges, and the
    // layout, which fixes the dense count D, is checked before the compression map that is bounded
    // by D.
    if (!valid_basis_payload(settings)) {
        throw std::invalid_argument(kInvalidPayload);
    }
    check_alpha_range(settings);
    check_table_layout(settings);
    check_compression_map(settings);
    return settings;
}

}  // namespace

py::object compute_soap_turbo(CudaContext& context, DeviceBatch& batch, NeighborGraph& graph,
                              const StructureBatch& host, const std::string& name, const py::dict& params,
                              const py::object& control, BispectrumTableCache* cache, ExtendedStateSlot& slot) {
    // Read and checked on every call: the caller may have changed its dict.
    SoapTurboSettings settings = read_soap_turbo_settings(params);
    // Copied before settings is moved into the state below, so it stays usable after the move.
    const std::int64_t feature_count = settings.feature_count;
    // Checked before any device work or lock release.
    check_result_width(host.n_atoms, feature_count);
    {
        // The graph build, the state and the kernel run inside this scope without the interpreter
        // lock. The lock is held again before any Python result is made.
        GilRelease release;
        build_soap_turbo_graph(context, batch, graph, host, settings);
        const SoapTurboState& state = state_for_settings<SoapTurboState>(
            slot, std::move(settings), [&](SoapTurboState& fresh) { build_soap_turbo_state(context, fresh); });
        run_soap_turbo(context, batch, graph, host, state);
    }
    HostValues values = download_output_without_gil(
        context, static_cast<std::uint64_t>(host.n_atoms) * static_cast<std::uint64_t>(feature_count));
    // Copies n_structures + 1 structure offsets into atom rows, which go with the per-atom (not
    // structure-level) result.
    const std::vector<std::int64_t> row_offsets(host.offsets, host.offsets + host.n_structures + 1);
    return make_descriptor_result(std::move(values), host.n_atoms, feature_count, kSoapTurboName, params,
                                  /*structure_level=*/false, row_offsets);
}

}  // namespace velloquarin::cuda
