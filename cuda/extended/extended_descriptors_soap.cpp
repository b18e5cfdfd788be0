// "SOAP": the reading and checks of its settings and its handler in the
// extended descriptor table.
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
#include "cuda/extended/extended_descriptors_soap.h"

namespace velloquarin::cuda {

namespace {

// kSoapName labels the result, and kInvalidParameters is the shared message for settings the
// kernels cannot take.
constexpr const char* kSoapName = "SOAP";
constexpr const char* kInvalidParameters = "invalid CUDA SOAP parameters";

// A NaN or infinite number in a table or weight the kernel reads would only
// give rows of NaN.
void require_finite(bool finite) {
    if (!finite) {
        throw std::invalid_argument(kInvalidParameters);
    }
}

// n_max must lie in 1..kSoapMaxRadial and l_max in 0..kSoapMaxAngular, and r_cut and sigma must be
// positive and finite.
bool valid_soap_sizes(const SoapSettings& settings) {
    // NaN widths pass every comparison, so finiteness is checked as well.
    return settings.n_max >= 1 && settings.n_max <= kSoapMaxRadial && settings.l_max >= 0 &&
           settings.l_max <= kSoapMaxAngular && settings.r_cut > 0.0 && std::isfinite(settings.r_cut) &&
           settings.sigma > 0.0 && std::isfinite(settings.sigma);
}

SoapRadialBasis read_radial_basis(const py::dict& params) {
    // Names are matched exactly, and an absent key gives "gto".
    const std::string rbf = param_string(params, "rbf", "gto");
    if (rbf == "gto") {
        return SoapRadialBasis::gto;
    }
    if (rbf == "polynomial") {
        return SoapRadialBasis::polynomial;
    }
    throw std::invalid_argument("unsupported CUDA SOAP radial basis");
}

SoapCompression read_compression_mode(const py::dict& compression) {
    // This is read from the "compression" dict; an absent mode gives "off", and names are matched
    // exactly.
    const std::string mode = param_string(compression, "mode", "off");
    if (mode == "off") {
        return SoapCompression::off;
    }
    if (mode == "mu2") {
        return SoapCompression::mu2;
    }
    if (mode == "mu1nu1") {
        return SoapCompression::mu1nu1;
    }
    if (mode == "crossover") {
        return SoapCompression::crossover;
    }
    throw std::invalid_argument("unsupported CUDA SOAP compression");
}

SoapAverage read_average(const py::dict& params) {
    // An absent key gives "inner". compute_soap marks the result as structure-level for any mode
    // except "off".
    const std::string average = param_string(params, "average", "inner");
    if (average == "off") {
        return SoapAverage::off;
    }
    if (average == "inner") {
        return SoapAverage::inner;
    }
    if (average == "outer") {
        return SoapAverage::outer;
    }
    throw std::invalid_argument("unsupported CUDA SOAP average mode");
}

SoapWeighting read_weighting_function(const py::dict& weighting) {
    const std::string function = param_string(weighting, "function", "");
    // An absent function gives none, and the four shape numbers are then not checked for
    // finiteness.
    if (function.empty()) {
        return SoapWeighting::none;
    }
    if (function == "poly") {
        return SoapWeighting::poly;
    }
    if (function == "pow") {
        return SoapWeighting::pow;
    }
    if (function == "exp") {
        return SoapWeighting::exp;
    }
    throw std::invalid_argument("unsupported CUDA SOAP weighting");
}

void read_radial_basis_payload(const py::dict& params, SoapSettings& settings) {
    const py::dict payload = param_object(params, "_cuda_payload");
    const py::dict basis = param_object(payload, "radial_basis");
    // All five arrays are read whatever the basis, but only those of the chosen basis are checked
    // below.
    settings.alphas = param_float_array(basis, "alphas");
    settings.betas = param_float_array(basis, "betas");
    settings.radial_grid = param_float_array(basis, "radial_grid");
    settings.quadrature_weights = param_float_array(basis, "radial_weights");
    settings.radial_values = param_float_array(basis, "radial_values");

    const std::uint64_t n = static_cast<std::uint64_t>(settings.n_max);
    const std::uint64_t l1 = static_cast<std::uint64_t>(settings.l_max) + 1;
    if (settings.radial_basis == SoapRadialBasis::gto) {
        // GTO needs n_max (l_max+1) alphas and n_max^2 (l_max+1) betas, so the defaults n_max 8
        // and l_max 6 need 56 and 448.
        if (settings.alphas.size() != n * l1 || settings.betas.size() != n * n * l1) {
            throw std::invalid_argument("CUDA SOAP GTO payload has an invalid shape");
        }
        require_finite(all_finite(settings.alphas) && all_finite(settings.betas));
        return;
    }
    const std::uint64_t grid = settings.radial_grid.size();
    // The polynomial basis needs at least two grid points, one weight per point, and n_max values
    // per point, so n_max 8 on 100 points needs 800 values.
    if (grid < 2 || settings.quadrature_weights.size() != grid || settings.radial_values.size() != n * grid) {
        throw std::invalid_argument("CUDA SOAP polynomial payload has an invalid shape");
    }
    require_finite(all_finite(settings.radial_grid) && all_finite(settings.quadrature_weights) &&
                   all_finite(settings.radial_values));
}

// Every setting up to the species weights, checked in order, before any
// device work.
SoapSettings read_soap_settings(const py::dict& params, py::dict& weighting) {
    SoapSettings settings;
    // Species come first, so an empty list is reported before any other setting.
    settings.species = param_species(params);
    if (settings.species.empty()) {
        throw std::invalid_argument("SOAP species must not be empty");
    }
    settings.n_max = param_int(params, "n_max", 8);
    settings.l_max = param_int(params, "l_max", 6);
    settings.r_cut = param_double(params, "r_cut", 6.0);
    settings.sigma = param_double(params, "sigma", 1.0);
    // The sizes are checked before the feature count is computed from them.
    if (!valid_soap_sizes(settings)) {
        throw std::invalid_argument(kInvalidParameters);
    }
    settings.radial_basis = read_radial_basis(params);
    const py::dict compression = param_object(params, "compression");
    settings.compression = read_compression_mode(compression);
    settings.average = read_average(params);

    const std::int64_t feature_count = soap_feature_count(static_cast<int>(settings.species.size()), settings.n_max,
                                                          settings.l_max, settings.compression);
    // The layout check comes before the payload is read, so a layout mismatch is reported ahead of
    // any payload error.
    if (expected_feature_count(params, feature_count) != feature_count) {
        throw std::invalid_argument("CUDA SOAP feature count does not match its layout");
    }
    read_radial_basis_payload(params, settings);

    // weighting is handed back to the caller, which reads its numbers separately.
    weighting = param_object(params, "weighting");
    settings.weighting = read_weighting_function(weighting);
    // species_weighting lives in the compression dict; when the key is absent, None is passed to
    // mapped_species_values.
    const py::object species_weighting =
        compression.contains("species_weighting") ? py::object(compression["species_weighting"]) : py::none();
    settings.species_weights = mapped_species_values(species_weighting, settings.species, 1.0);
    require_finite(all_finite(settings.species_weights));
    return settings;
}

// The numbers of the weighting function are checked only where the kernel
// uses them: "w0" when given, the other four with a function.
SoapWeightingNumbers read_weighting_numbers(const py::dict& weighting, SoapWeighting function) {
    SoapWeightingNumbers numbers;
    // has_w0 tells a given w0 apart from the 1.0 default, so only a given w0 is checked for
    // finiteness.
    numbers.has_w0 = weighting.contains("w0");
    numbers.w0 = param_double(weighting, "w0", 1.0);
    numbers.m = param_double(weighting, "m", 1.0);
    numbers.d = param_double(weighting, "d", 0.0);
    numbers.c = param_double(weighting, "c", 1.0);
    numbers.r0 = param_double(weighting, "r0", 1.0);
    require_finite(!numbers.has_w0 || std::isfinite(numbers.w0));
    require_finite(function == SoapWeighting::none || all_finite({numbers.m, numbers.d, numbers.c, numbers.r0}));
    return numbers;
}

// r_cut and sigma are known to be finite here, so == on them is reflexive. The weighting numbers
// are not part of the settings and are passed to each launch instead.
bool same_soap_settings(const SoapSettings& a, const SoapSettings& b) {
    return a.species == b.species && a.n_max == b.n_max && a.l_max == b.l_max && a.r_cut == b.r_cut &&
           a.sigma == b.sigma && a.radial_basis == b.radial_basis && a.compression == b.compression &&
           a.average == b.average && same_bits(a.alphas, b.alphas) && same_bits(a.betas, b.betas) &&
           same_bits(a.radial_grid, b.radial_grid) && same_bits(a.quadrature_weights, b.quadrature_weights) &&
           same_bits(a.radial_values, b.radial_values) && a.weighting == b.weighting &&
           same_bits(a.species_weights, b.species_weights);
}

}  // namespace

py::object compute_soap(CudaContext& context, DeviceBatch& batch, NeighborGraph& graph, const StructureBatch& host,
                        const std::string& name, const py::dict& params, const py::object& control,
                        BispectrumTableCache* cache, ExtendedStateSlot& slot) {
    // Read and checked on every call, before any device work: the caller may
    // have changed its dict.
    py::dict weighting;
    SoapSettings settings = read_soap_settings(params, weighting);
    // The radial factors are checked on the host, after the settings are read and before any
    // device work.
    check_soap_radial_factors(settings);
    // The weighting numbers only when there is an atom to weigh.
    const SoapWeightingNumbers numbers =
        host.n_atoms > 0 ? read_weighting_numbers(weighting, settings.weighting) : SoapWeightingNumbers{};
    // check_soap_weighting also runs only when there are atoms, so an empty batch accepts any
    // weighting numbers.
    if (host.n_atoms > 0) {
        check_soap_weighting(settings, numbers);
    }
    const std::int64_t feature_count = soap_feature_count(static_cast<int>(settings.species.size()), settings.n_max,
                                                          settings.l_max, settings.compression);
    // rows depends on the average mode, and rows x feature_count is checked before any device
    // work.
    const std::int64_t rows = soap_row_count(host, settings.average);
    check_result_width(rows, feature_count);

    const SoapState* state = nullptr;
    {
        GilRelease release;
        // The graph is built before the state lookup. prepare_soap_buffers reads state->settings
        // because settings itself is moved into the slot.
        build_soap_graph(context, batch, graph, host, settings);
        // state points into the slot, which keeps it after this block ends. The lambda builds a
        // fresh state for settings that differ by same_soap_settings.
        state = &state_for_settings<SoapState>(slot, std::move(settings), same_soap_settings,
                                               [&](SoapState& fresh) { build_soap_state(context, fresh); });
        prepare_soap_buffers(context, host, state->settings);
    }
    std::vector<std::int64_t> average_tables;
    {
        GilRelease release;
        // The lock is released a second time for the launch, which takes average_tables by
        // reference.
        launch_soap_kernels(context, batch, graph, host, *state, numbers, average_tables);
    }
    // Downloads rows x feature_count doubles.
    HostValues values = download_output_without_gil(context, static_cast<std::uint64_t>(rows * feature_count));
    // This is taken from the state's settings because the local settings were moved out above.
    const bool structure_level = state->settings.average != SoapAverage::off;
    const std::vector<std::int64_t> row_offsets(host.offsets, host.offsets + host.n_structures + 1);
    return make_descriptor_result(std::move(values), rows, feature_count, kSoapName, params, structure_level,
                                  row_offsets);
}

}  // namespace velloquarin::cuda
