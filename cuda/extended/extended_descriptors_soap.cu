// Host driver of "SOAP": layout sizes, the dpa graph with self pairs, the
// table uploads of its state, the workspace layout and the kernel sequence of
// each averaging mode.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "cuda/core/checked_sizes.h"
#include "cuda/core/cleared_output.h"
#include "cuda/core/finite_values.h"
#include "cuda/core/launch.h"
#include "cuda/core/order_dispatch.h"
#include "cuda/extended/extended_descriptors_soap.h"
#include "cuda/extended/extended_descriptors_soap_kernels.cuh"

namespace velloquarin::cuda {

namespace {

constexpr const char* kSoapTooLarge = "CUDA SOAP descriptor is too large for index types";
// sqrt(-2 ln 0.001): the Gaussian of width sigma falls to 0.001 this many
// widths from its centre.
constexpr double kGaussianTailWidths = 3.7169221888498383;

std::int64_t multiply(std::int64_t a, std::int64_t b) { return checked_multiply(a, b, kSoapTooLarge); }

// The power spectrum sums products of coefficients, each a sum of pair
// weights times radial values: a pair weight above 1e100 leaves no room for
// them within float64's 1.8e308.
constexpr double kSoapMaxPairWeight = 1e100;
// exp(x) is 0 in float64 below this.
constexpr double kExpUnderflow = -745.2;

// a^l, (a + alpha)^-(l + 3/2) and their product for one primitive, as the
// kernel forms them, and its exp(-a alpha r^2 / (a + alpha)) up to `cutoff`:
// where a alpha r^2 overflows, the kernel's factor is 0, which is right only
// when the true one is 0 as well.
bool representable_gto_factors(double a, double alpha, int l, double cutoff) {
    const double beta = a + alpha;
    const double a_power = l == 0 ? 1.0 : std::pow(a, static_cast<double>(l));
    const double beta_power = std::pow(beta, -(l + 1.5));
    const bool normal_factors = std::fpclassify(a_power) == FP_NORMAL && std::fpclassify(beta_power) == FP_NORMAL &&
                                std::isfinite(a_power * beta_power);
    // The exponent first overflows at a alpha r^2 = DBL_MAX, where it is
    // truly DBL_MAX / beta.
    const bool exponent_holds =
        std::isfinite(a * alpha * cutoff * cutoff) || -std::numeric_limits<double>::max() / beta < kExpUnderflow;
    const bool factor_holds = std::isfinite(std::exp(-a * alpha * cutoff * cutoff / beta));
    return normal_factors && exponent_holds && factor_holds;
}

// r_cut plus the Gaussian's tail of a huge sigma can overflow; the graph
// builder refuses that cutoff by name, before any device work, and the checks
// below judge only cutoffs it takes.
bool graph_takes_its_cutoff(const SoapSettings& settings) { return positive_finite(soap_graph_cutoff(settings)); }

// f(x) + d of the "pow" and "exp" weightings at distance r, x as the kernel
// forms it.
double soap_weight_denominator(int function, double r, const SoapWeightingNumbers& numbers) {
    const double x = numbers.r0 > 0.0 ? r / numbers.r0 : 0.0;
    if (function == static_cast<int>(SoapWeighting::pow)) {
        return std::pow(std::fmax(x, kSoapPowFloor), numbers.m) + numbers.d;
    }
    return std::exp(-x) + numbers.d;
}
std::int64_t add(std::int64_t a, std::int64_t b) { return checked_add(a, b, kSoapTooLarge); }

// Atoms per run of the structure averages: at most 64, and no more than
// the row's values, so that the runs' step has a thread per atom at least.
constexpr std::int64_t kSoapAtomsPerRun = 64;

// Values per row of the average: the coefficients for "inner", the features
// for "outer", none for "off".
std::int64_t averaged_width(const SoapSettings& settings) {
    const int species_count = static_cast<int>(settings.species.size());
    if (settings.average == SoapAverage::inner) {
        return soap_coefficient_count(species_count, settings.n_max, settings.l_max, settings.compression);
    }
    if (settings.average == SoapAverage::outer) {
        return soap_feature_count(species_count, settings.n_max, settings.l_max, settings.compression);
    }
    return 0;
}

// The ordered sums of the structure averages over the structures' atoms.
OrderedSumPlan average_plan(const StructureBatch& host, const SoapSettings& settings) {
    const std::int64_t width = averaged_width(settings);
    if (width == 0) {
        return OrderedSumPlan{};
    }
    return plan_ordered_sums(host.offsets, host.n_structures, std::min(kSoapAtomsPerRun, width));
}

// Where the per-call rows sit in the context's workspace.
struct SoapWorkspaceLayout {
    std::int64_t coefficient_values = 0;  // n_atoms x K
    std::int64_t power_values = 0;        // n_atoms x F, "outer" only
    std::int64_t mean_values = 0;         // n_structures x K, "inner" only
    std::int64_t average_values = 0;      // the averages' partial rows
    std::int64_t table_values = 0;        // their offsets tables, int64 in doubles

    std::int64_t total_values() const {
        return add(add(add(coefficient_values, power_values), add(mean_values, average_values)), table_values);
    }
};

SoapWorkspaceLayout workspace_layout(const StructureBatch& host, const SoapSettings& settings,
                                     const OrderedSumPlan& plan) {
    const std::int64_t coefficients = soap_coefficient_count(static_cast<int>(settings.species.size()), settings.n_max,
                                                             settings.l_max, settings.compression);
    const std::int64_t features = soap_feature_count(static_cast<int>(settings.species.size()), settings.n_max,
                                                     settings.l_max, settings.compression);
    SoapWorkspaceLayout layout;
    layout.coefficient_values = multiply(host.n_atoms, coefficients);
    if (settings.average == SoapAverage::outer) {
        layout.power_values = multiply(host.n_atoms, features);
    }
    if (settings.average == SoapAverage::inner) {
        layout.mean_values = multiply(host.n_structures, coefficients);
    }
    layout.average_values = ordered_sum_partial_values(plan, averaged_width(settings));
    layout.table_values = static_cast<std::int64_t>(plan.runs.offsets.size() + plan.groups.offsets.size());
    return layout;
}

std::int64_t output_value_count(const StructureBatch& host, const SoapSettings& settings) {
    return checked_multiply(soap_row_count(host, settings.average),
                            soap_feature_count(static_cast<int>(settings.species.size()), settings.n_max,
                                               settings.l_max, settings.compression),
                            "requested CUDA output buffer is too large");
}

// One thread per feature of the `row_count` rows.
void launch_power_kernel(const char* message, CudaContext& context, const SoapState& state, const double* coefficients,
                         std::int64_t row_count, double* out) {
    SoapPowerParams soap_power_params = state.power;
    soap_power_params.coefficients = coefficients;
    soap_power_params.row_count = row_count;
    soap_power_params.out = out;
    launch_checked(message, soap_power_kernel,
                   dim3(blocks_for(multiply(row_count, soap_power_params.feature_count), kSoapThreads)),
                   dim3(kSoapThreads), context.stream, soap_power_params);
}

// The structures' mean rows of `width` values from the atoms' rows: the
// run and group sums of the plan, then one thread per value of the mean
// rows adds the structure's remaining parts and scales them. The tables go
// up from `tables`, which must outlive the copy.
void launch_structure_means(const char* message, void (*mean_kernel)(OrderedSumStep, const std::int64_t*),
                            CudaContext& context, const DeviceBatch& batch, const StructureBatch& host,
                            const OrderedSumPlan& plan, double* partials, std::int64_t* device_tables,
                            std::vector<std::int64_t>& tables, const double* atom_rows, std::int64_t width,
                            double* out) {
    tables = ordered_sum_tables(plan);
    if (!tables.empty()) {
        check_cuda(cudaMemcpyAsync(device_tables, tables.data(), tables.size() * sizeof(std::int64_t),
                                   cudaMemcpyHostToDevice, context.stream),
                   "could not upload SOAP average offsets");
    }
    const OrderedSumBuffers buffers = ordered_sum_buffers(plan, device_tables, partials, width);
    OrderedSumStep means = launch_ordered_sums(context, plan, buffers, SegmentOffsets{batch.offsets, 0}, atom_rows,
                                               width, /*squares=*/false, message);
    means.out = out;
    launch_checked(message, mean_kernel, dim3(blocks_for(multiply(host.n_structures, width), kSoapThreads)),
                   dim3(kSoapThreads), context.stream, means, batch.offsets);
}

}  // namespace

int soap_channel_count(int species_count, SoapCompression compression) {
    return compression == SoapCompression::mu2 ? 1 : species_count;
}

std::int64_t soap_coefficient_count(int species_count, int n_max, int l_max, SoapCompression compression) {
    const std::int64_t l1 = std::int64_t{l_max} + 1;
    return multiply(multiply(l1 * l1, soap_channel_count(species_count, compression)), n_max);
}

std::int64_t soap_feature_count(int species_count, int n_max, int l_max, SoapCompression compression) {
    const std::int64_t l1 = std::int64_t{l_max} + 1;
    const std::int64_t n = n_max;
    const std::int64_t s = species_count;
    const std::int64_t radial_pairs = n * (n + 1) / 2;
    switch (compression) {
        case SoapCompression::mu2:
            return l1 * radial_pairs;
        case SoapCompression::mu1nu1:
            return multiply(l1 * n * n, s);
        case SoapCompression::crossover:
            return multiply(l1 * radial_pairs, s);
        case SoapCompression::off:
            break;
    }
    const std::int64_t species_pairs = multiply(s, s - 1) / 2;
    return multiply(l1, add(multiply(s, radial_pairs), multiply(species_pairs, n * n)));
}

void check_soap_radial_factors(const SoapSettings& settings) {
    if (!graph_takes_its_cutoff(settings)) {
        return;
    }
    const double a = soap_gaussian_exponent(settings.sigma);
    bool representable = std::fpclassify(a) == FP_NORMAL;
    if (representable && settings.radial_basis == SoapRadialBasis::gto) {
        const double cutoff = soap_graph_cutoff(settings);
        const auto n = static_cast<std::size_t>(settings.n_max);
        for (int l = 0; representable && l <= settings.l_max; ++l) {
            for (std::size_t k = 0; representable && k < n; ++k) {
                representable = representable_gto_factors(a, settings.alphas[l * n + k], l, cutoff);
            }
        }
    }
    if (!representable) {
        throw std::invalid_argument("CUDA SOAP sigma gives radial integrals beyond float64");
    }
}

void check_soap_weighting(const SoapSettings& settings, const SoapWeightingNumbers& numbers) {
    if (!graph_takes_its_cutoff(settings)) {
        return;
    }
    double largest_species_weight = 0.0;
    for (const double weight : settings.species_weights) {
        largest_species_weight = std::max(largest_species_weight, std::fabs(weight));
    }
    const int function = static_cast<int>(settings.weighting);
    const double cutoff = soap_graph_cutoff(settings);
    // Each w(r) is monotonic between 0, r0 (where "poly" ends) and the
    // cutoff, so its extremes lie there; the self pair sits at 0.
    std::vector<double> distances{cutoff};
    if (!numbers.has_w0) {
        distances.push_back(0.0);
    }
    if (settings.weighting == SoapWeighting::poly && numbers.r0 > 0.0 && numbers.r0 < cutoff) {
        distances.push_back(numbers.r0);
    }
    double largest = numbers.has_w0 ? std::fabs(numbers.w0) : 0.0;
    for (const double r : distances) {
        largest =
            std::max(largest, std::fabs(soap_radial_weight(function, r, numbers.r0, numbers.c, numbers.d, numbers.m)));
    }
    // w = c / (f(x) + d) with f monotonic and positive: a negative d makes a
    // pole wherever f(x) = -d, unless the sum keeps its sign from 0 to the cutoff.
    const double at_zero = soap_weight_denominator(function, 0.0, numbers);
    const double at_cutoff = soap_weight_denominator(function, cutoff, numbers);
    const bool same_sign = (at_zero < 0.0 && at_cutoff < 0.0) || (at_zero > 0.0 && at_cutoff > 0.0);
    const bool pole = (settings.weighting == SoapWeighting::pow || settings.weighting == SoapWeighting::exp) &&
                      numbers.d < 0.0 && !same_sign;
    if (pole || !(largest * largest_species_weight <= kSoapMaxPairWeight)) {
        throw std::invalid_argument("CUDA SOAP weighting gives pair weights beyond float64");
    }
}

double soap_graph_cutoff(const SoapSettings& settings) {
    if (settings.radial_basis == SoapRadialBasis::gto) {
        return settings.r_cut + kGaussianTailWidths * settings.sigma;
    }
    return settings.r_cut;
}

std::int64_t soap_row_count(const StructureBatch& host, SoapAverage average) {
    return average == SoapAverage::off ? host.n_atoms : host.n_structures;
}

void build_soap_graph(CudaContext& context, const DeviceBatch& batch, NeighborGraph& graph, const StructureBatch& host,
                      const SoapSettings& settings) {
    // The kernel takes the grid size as int32.
    (void)checked_int32(settings.radial_grid.size(), kSoapTooLarge);
    build_neighbor_graph(graph, context, batch, host, soap_graph_cutoff(settings), /*image_tie_break=*/true,
                         /*float32_vectors=*/false, /*include_self=*/true, /*wrap_positions=*/true,
                         /*inclusive_cutoff=*/true, GraphOrdering::dpa);
}

void build_soap_state(CudaContext& context, SoapState& state) {
    const SoapSettings& settings = state.settings;
    SoapDeviceTables& tables = state.tables;
    tables.species = upload_device(settings.species, context.stream, "could not upload SOAP species");
    tables.species_weights =
        upload_device(settings.species_weights, context.stream, "could not upload SOAP species weights");
    tables.alphas = upload_device(settings.alphas, context.stream, "could not upload SOAP GTO alphas");
    tables.betas = upload_device(settings.betas, context.stream, "could not upload SOAP GTO betas");
    tables.radial_grid = upload_device(settings.radial_grid, context.stream, "could not upload SOAP polynomial grid");
    tables.quadrature_weights = upload_device(settings.quadrature_weights, context.stream,
                                              "could not upload SOAP polynomial quadrature weights");
    tables.radial_values =
        upload_device(settings.radial_values, context.stream, "could not upload SOAP polynomial basis");

    const int species_count = static_cast<int>(settings.species.size());
    const int channel_count = soap_channel_count(species_count, settings.compression);
    SoapCoefficientsParams& coefficients = state.coefficients;
    coefficients.species = tables.species.get();
    coefficients.species_count = species_count;
    coefficients.channel_count = channel_count;
    coefficients.n_max = settings.n_max;
    coefficients.radial_basis = static_cast<int>(settings.radial_basis);
    coefficients.cutoff = soap_graph_cutoff(settings);
    coefficients.sigma = settings.sigma;
    coefficients.alphas = tables.alphas.get();
    coefficients.betas = tables.betas.get();
    coefficients.grid = tables.radial_grid.get();
    coefficients.grid_count = static_cast<int>(settings.radial_grid.size());
    coefficients.quadrature_weights = tables.quadrature_weights.get();
    coefficients.radial_values = tables.radial_values.get();
    coefficients.weighting = static_cast<int>(settings.weighting);
    coefficients.species_weights = tables.species_weights.get();

    SoapPowerParams& power = state.power;
    power.coefficient_count =
        soap_coefficient_count(species_count, settings.n_max, settings.l_max, settings.compression);
    power.feature_count = soap_feature_count(species_count, settings.n_max, settings.l_max, settings.compression);
    power.species_count = species_count;
    power.channel_count = channel_count;
    power.n_max = settings.n_max;
    power.l_max = settings.l_max;
    power.compression = static_cast<int>(settings.compression);
}

void prepare_soap_buffers(CudaContext& context, const StructureBatch& host, const SoapSettings& settings) {
    cleared_output(context, output_value_count(host, settings), "could not clear CUDA SOAP output");
    const std::int64_t workspace_values = workspace_layout(host, settings, average_plan(host, settings)).total_values();
    context.ensure_workspace(
        static_cast<std::uint64_t>(multiply(workspace_values, static_cast<std::int64_t>(sizeof(double)))));
}

void launch_soap_kernels(CudaContext& context, const DeviceBatch& batch, const NeighborGraph& graph,
                         const StructureBatch& host, const SoapState& state, const SoapWeightingNumbers& weighting,
                         std::vector<std::int64_t>& tables) {
    const SoapSettings& settings = state.settings;
    const OrderedSumPlan plan = average_plan(host, settings);
    const SoapWorkspaceLayout layout = workspace_layout(host, settings, plan);
    double* coefficients = static_cast<double*>(context.workspace);
    double* atom_power = coefficients + layout.coefficient_values;
    double* mean_coefficients = atom_power + layout.power_values;
    double* average_partials = mean_coefficients + layout.mean_values;
    auto* average_tables = static_cast<std::int64_t*>(static_cast<void*>(average_partials + layout.average_values));
    double* output = context.output;

    if (host.n_atoms > 0) {
        with_order<kSoapMaxAngular>(settings.l_max, [&](auto order) {
            SoapCoefficientsParams soap_coefficients_params = state.coefficients;
            soap_coefficients_params.graph = pair_graph_view(batch, graph);
            soap_coefficients_params.r0 = weighting.r0;
            soap_coefficients_params.c = weighting.c;
            soap_coefficients_params.d = weighting.d;
            soap_coefficients_params.m = weighting.m;
            soap_coefficients_params.w0 = weighting.w0;
            soap_coefficients_params.has_w0 = weighting.has_w0;
            soap_coefficients_params.n_atoms = host.n_atoms;
            soap_coefficients_params.coefficients = coefficients;
            launch_checked("CUDA SOAP coefficient kernel launch failed",
                           soap_coefficients_kernel<decltype(order)::value>,
                           dim3(blocks_for(host.n_atoms, kSoapThreads)), dim3(kSoapThreads), context.stream,
                           soap_coefficients_params);
        });
    }
    if (settings.average == SoapAverage::inner) {
        if (host.n_structures > 0) {
            const std::int64_t coefficient_count = state.power.coefficient_count;
            launch_structure_means("CUDA SOAP coefficient average launch failed", soap_average_coefficients_kernel,
                                   context, batch, host, plan, average_partials, average_tables, tables, coefficients,
                                   coefficient_count, mean_coefficients);
            launch_power_kernel("CUDA SOAP inner power kernel launch failed", context, state, mean_coefficients,
                                host.n_structures, output);
        }
        return;
    }
    if (host.n_atoms > 0) {
        double* power_rows = settings.average == SoapAverage::off ? output : atom_power;
        launch_power_kernel("CUDA SOAP power kernel launch failed", context, state, coefficients, host.n_atoms,
                            power_rows);
        if (settings.average == SoapAverage::outer && host.n_structures > 0) {
            const std::int64_t feature_count = state.power.feature_count;
            launch_structure_means("CUDA SOAP outer power average launch failed", soap_average_power_kernel, context,
                                   batch, host, plan, average_partials, average_tables, tables, atom_power,
                                   feature_count, output);
        }
    }
}

}  // namespace velloquarin::cuda
