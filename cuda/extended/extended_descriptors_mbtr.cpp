// "MBTR", "LMBTR" and "ValleOganov": where each takes its settings from, and
// their handler in the extended descriptor table.
#include <Python.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cuda/core/finite_values.h"
#include "cuda/core/interpreter_lock.h"
#include "cuda/core/params.h"
#include "cuda/core/results.h"
#include "cuda/extended/extended_descriptors_common.h"
#include "cuda/extended/extended_descriptors_mbtr.h"

namespace velloquarin::cuda {

namespace {

// The flat settings of "_cuda_payload"["mbtr_config"]; empty when either is
// missing or None.
py::dict read_mbtr_config(const py::dict& params) {
    const py::dict payload = param_object(params, "_cuda_payload");
    try {
        return param_object(payload, "mbtr_config");
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("_cuda_payload.mbtr_config must be an object");
    }
}

std::string dict_string(const py::dict& dict, const std::string& key, const std::string& default_value) {
    return param_string(dict, key, default_value);
}

bool is_set(const py::dict& dict, const char* key) { return static_cast<bool>(param_value(dict, key)); }

// The grid spacing divides by n - 1.
constexpr std::int32_t kMinGridPoints = 2;
// The largest grid count a float setting may truncate to.
constexpr double kGridPointsLimit = 2147483648.0;
constexpr const char* kTooFewGridPoints = "CUDA MBTR grid needs at least two points";

std::int32_t checked_grid_points(std::int32_t n) {
    if (n < kMinGridPoints) {
        throw std::invalid_argument(kTooFewGridPoints);
    }
    return n;
}

// "n" of a grid dict is a float truncated to int32; NaN and out-of-range
// values are refused before the conversion.
std::int32_t grid_points_from_double(double n) {
    if (!(n >= kMinGridPoints && n < kGridPointsLimit)) {
        throw std::invalid_argument(kTooFewGridPoints);
    }
    return static_cast<std::int32_t>(n);
}

std::int32_t normalization_code(const std::string& name, std::int32_t otherwise) {
    if (name == "none") {
        return mbtr_no_normalization;
    }
    if (name == "l2") {
        return mbtr_l2;
    }
    if (name == "n_atoms") {
        return mbtr_n_atoms;
    }
    if (name == "valle_oganov") {
        return mbtr_valle_oganov;
    }
    return otherwise;
}

std::int32_t geometry_code(const std::string& function) {
    if (function == "atomic_number") {
        return mbtr_atomic_number;
    }
    if (function == "distance") {
        return mbtr_distance;
    }
    if (function == "inverse_distance") {
        return mbtr_inverse_distance;
    }
    if (function == "angle") {
        return mbtr_angle;
    }
    if (function == "cosine") {
        return mbtr_cosine;
    }
    throw std::invalid_argument("unsupported CUDA MBTR geometry");
}

std::int32_t weighting_code(const std::string& function) {
    if (function == "unity" || function == "none") {
        return mbtr_unity;
    }
    if (function == "exp") {
        return mbtr_exp;
    }
    if (function == "inverse_square") {
        return mbtr_inverse_square;
    }
    if (function == "smooth_cutoff") {
        return mbtr_smooth_cutoff;
    }
    throw std::invalid_argument("unsupported CUDA MBTR weighting");
}

// The numbers of the chosen weighting; a NaN or infinite one would only give
// rows of NaN. A bad "r_cut" is the graph builder's to refuse.
void check_mbtr_weighting(const MbtrSettings& s) {
    const bool finite = s.weighting == mbtr_exp             ? all_finite({s.scale, s.threshold})
                        : s.weighting == mbtr_smooth_cutoff ? std::isfinite(s.sharpness)
                                                            : true;
    if (!finite) {
        throw std::invalid_argument("CUDA MBTR weighting settings must be finite");
    }
    // A positive scale makes every weight exp(-scale x) < 1 fade with x, and
    // the threshold sets the radius where it stops: one outside (0, 1) would
    // stop it nowhere or before the first neighbour, in every geometry.
    if (s.weighting == mbtr_exp && s.scale > 0.0 && !(s.threshold > 0.0 && s.threshold < 1.0)) {
        throw std::invalid_argument("CUDA MBTR exp weighting threshold must be between 0 and 1");
    }
    // s(0) = 1 + g 0^(g + 1) - (g + 1) 0^g is 1 only for g > 0: -inf below,
    // and 0 at g = 0, where every weight vanishes.
    if (s.weighting == mbtr_smooth_cutoff && !(s.sharpness > 0.0)) {
        throw std::invalid_argument("CUDA MBTR smooth_cutoff sharpness must be positive");
    }
}

// The payload's flat integer codes, not range-checked.
void read_flat_config(const py::dict& cfg, MbtrSettings& s) {
    s.geometry = param_int(cfg, "geometry", mbtr_distance);
    s.weighting = param_int(cfg, "weighting", mbtr_unity);
    s.normalization = param_int(cfg, "normalization", mbtr_no_normalization);
    s.grid_min = param_double(cfg, "grid_min", 0.0);
    s.grid_max = param_double(cfg, "grid_max", 6.0);
    s.sigma = param_double(cfg, "grid_sigma", 0.1);
    s.n = checked_grid_points(param_int(cfg, "grid_n", 50));
    s.normalize_gaussians = param_bool(cfg, "normalize_gaussians", true);
    s.scale = param_double(cfg, "scale", 0.5);
    s.threshold = param_double(cfg, "threshold", 0.001);
    s.r_cut = param_double(cfg, "r_cut", 0.0);
    s.r_cut_given = is_set(cfg, "r_cut");
    s.sharpness = param_double(cfg, "sharpness", 2.0);
    s.local = param_bool(cfg, "local", s.local);
    check_mbtr_grid(s);
}

void read_valle_oganov(const py::dict& params, MbtrSettings& s) {
    const bool angles = param_string(params, "function", "distance") == "angle";
    s.geometry = angles ? mbtr_angle : mbtr_distance;
    s.weighting = angles ? mbtr_smooth_cutoff : mbtr_inverse_square;
    s.n = checked_grid_points(param_int(params, "n", 50));
    s.sigma = param_double(params, "sigma", 0.1);
    s.r_cut = param_double(params, "r_cut", 6.0);
    s.r_cut_given = true;  // its default is a length
    s.normalization = normalization_code(param_string(params, "normalization", "valle_oganov"), mbtr_valle_oganov);
    s.grid_min = 0.0;
    s.grid_max = angles ? 180.0 : s.r_cut;
    // The distance grid ends at "r_cut": one that is no positive length is
    // the graph builder's to name, which it does before any device work.
    if (angles || (std::isfinite(s.r_cut) && s.r_cut > 0.0)) {
        check_mbtr_grid(s);
    }
}

// The nested "geometry", "grid" and "weighting" dicts of the configuration.
void read_nested_config(const py::dict& params, MbtrSettings& s) {
    const py::dict geometry = param_object(params, "geometry");
    const py::dict grid = param_object(params, "grid");
    const py::dict weighting = param_object(params, "weighting");
    s.geometry = geometry_code(dict_string(geometry, "function", "distance"));
    s.weighting = weighting_code(dict_string(weighting, "function", "unity"));
    s.grid_min = param_double(grid, "min", 0.0);
    s.grid_max = param_double(grid, "max", 6.0);
    s.sigma = param_double(grid, "sigma", 0.1);
    s.n = grid_points_from_double(param_double(grid, "n", 50.0));
    s.scale = param_double(weighting, "scale", 0.5);
    s.threshold = param_double(weighting, "threshold", 0.001);
    s.r_cut = param_double(weighting, "r_cut", s.weighting != mbtr_unity ? s.grid_max : 0.0);
    s.r_cut_given = is_set(weighting, "r_cut");
    s.sharpness = param_double(weighting, "sharpness", 2.0);
    s.normalization = normalization_code(param_string(params, "normalization", "none"), mbtr_no_normalization);
    check_mbtr_grid(s);
}

// Whether any structure with atoms is periodic along some axis.
bool has_periodic_structure(const StructureBatch& host) {
    for (std::int64_t s = 0; s < host.n_structures; ++s) {
        const std::int32_t* pbc = host.pbc + 3 * s;
        if (host.offsets[s + 1] > host.offsets[s] && (pbc[0] != 0 || pbc[1] != 0 || pbc[2] != 0)) {
            return true;
        }
    }
    return false;
}

// Angles and cosines have no length of their own: without a positive
// "r_cut" or an exp weighting that fades with distance, the neighbour radius
// is the grid maximum, 180 for degrees, so a periodic cell of two silicon
// atoms sums some 1e12 triples per atom, the truncation of a sum that has no
// finite value. Molecules keep that radius; their triples are few.
void check_bounded_triples(const MbtrSettings& s, const StructureBatch& host) {
    const bool fades = s.weighting == mbtr_exp && s.scale > 0.0;
    const bool bounded = fades || (s.r_cut_given && s.r_cut > 0.0);
    if (mbtr_order(s.geometry) == 3 && !bounded && has_periodic_structure(host)) {
        throw std::invalid_argument(
            "CUDA MBTR angles and cosines require a positive r_cut or an exp weighting for periodic structures");
    }
}

MbtrSettings read_mbtr_settings(const std::string& name, const py::dict& params, const StructureBatch& host) {
    const py::dict cfg = read_mbtr_config(params);
    MbtrSettings s;
    s.species = param_species(cfg.empty() ? params : cfg);
    if (s.species.empty()) {
        throw std::invalid_argument(name + " species must not be empty");
    }
    s.normalize_gaussians = param_bool(params, "normalize_gaussians", true);
    s.local = name == "LMBTR";
    if (!cfg.empty()) {
        read_flat_config(cfg, s);
    } else if (name == "ValleOganov") {
        read_valle_oganov(params, s);
    } else {
        read_nested_config(params, s);
    }
    check_mbtr_weighting(s);
    check_bounded_triples(s, host);
    s.r_cut = resolved_mbtr_cutoff(s);
    check_mbtr_contributions(s);
    return s;
}

bool same_mbtr_settings(const MbtrSettings& a, const MbtrSettings& b) {
    return a.species == b.species && a.geometry == b.geometry && a.weighting == b.weighting &&
           a.normalization == b.normalization && same_bits(a.grid_min, b.grid_min) &&
           same_bits(a.grid_max, b.grid_max) && same_bits(a.sigma, b.sigma) && a.n == b.n &&
           a.normalize_gaussians == b.normalize_gaussians && same_bits(a.scale, b.scale) &&
           same_bits(a.threshold, b.threshold) && same_bits(a.r_cut, b.r_cut) && a.r_cut_given == b.r_cut_given &&
           same_bits(a.sharpness, b.sharpness) && a.local == b.local;
}

}  // namespace

py::object compute_mbtr(CudaContext& context, DeviceBatch& batch, NeighborGraph& graph, const StructureBatch& host,
                        const std::string& name, const py::dict& params, const py::object& control,
                        BispectrumTableCache* cache, ExtendedStateSlot& slot) {
    // Read and checked on every call: the caller may have changed its dict.
    MbtrSettings settings = read_mbtr_settings(name, params, host);
    const std::int64_t feature_count = mbtr_feature_count(settings);
    const bool local = settings.local;
    check_result_width(local ? host.n_atoms : host.n_structures, feature_count);
    HostValues values;
    {
        GilRelease release;
        MbtrState& state = state_for_settings<MbtrState>(slot, std::move(settings), same_mbtr_settings,
                                                         [](MbtrState& fresh) { build_mbtr_state(fresh); });
        values = compute_mbtr_values(context, batch, graph, host, state);
    }
    if (local) {
        const std::vector<std::int64_t> row_offsets(host.offsets, host.offsets + host.n_structures + 1);
        return make_descriptor_result(std::move(values), host.n_atoms, feature_count, name, params,
                                      /*structure_level=*/false, row_offsets);
    }
    return make_descriptor_result(std::move(values), host.n_structures, feature_count, name, params,
                                  /*structure_level=*/true, {});
}

}  // namespace velloquarin::cuda
