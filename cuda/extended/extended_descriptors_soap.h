// "SOAP", the smooth overlap of atomic positions: its settings, layout sizes,
// the state a backend keeps and the device driver steps. No Python, so the
// .cu unit can include it.
#pragma once

#include <cstdint>
#include <vector>

#include "cuda/core/batch.h"
#include "cuda/core/context.h"
#include "cuda/core/device_allocation.h"
#include "cuda/core/structure_batch.h"
#include "cuda/extended/extended_ordered_sums.h"
#include "cuda/graph/neighbor_graph.h"
#include "cuda/graph/pair_graph_view.h"

namespace velloquarin::cuda {

// Limits of the kernels: 32 radial functions fix the per-thread radial
// scratch; l up to 20, one kernel instance per l_max, sizes the rest.
constexpr int kSoapMaxRadial = 32;
constexpr int kSoapMaxAngular = 20;

// The values are the kernels' integer codes.
enum class SoapRadialBasis : int { gto = 0, polynomial = 1 };
enum class SoapCompression : int { off = 0, mu2 = 1, mu1nu1 = 2, crossover = 3 };
enum class SoapAverage : int { off, inner, outer };
enum class SoapWeighting : int { none = 0, poly = 1, pow = 2, exp = 3 };

struct SoapSettings {
    std::vector<std::int32_t> species;
    int n_max = 8;
    int l_max = 6;
    double r_cut = 6.0;
    double sigma = 1.0;
    SoapRadialBasis radial_basis = SoapRadialBasis::gto;
    SoapCompression compression = SoapCompression::off;
    SoapAverage average = SoapAverage::inner;
    std::vector<double> alphas;              // n x L1 GTO exponents
    std::vector<double> betas;               // n x n x L1 orthonormalisation coefficients
    std::vector<double> radial_grid;         // G quadrature points
    std::vector<double> quadrature_weights;  // G quadrature weights
    std::vector<double> radial_values;       // n x G tabulated radial functions
    SoapWeighting weighting = SoapWeighting::none;
    std::vector<double> species_weights;  // one per species
};

// The radial weighting numbers, read only when the batch has atoms.
struct SoapWeightingNumbers {
    bool has_w0 = false;
    double w0 = 1.0;
    double m = 1.0;
    double d = 0.0;
    double c = 1.0;
    double r0 = 1.0;
};

// Channels: 1 for "mu2", one per species otherwise.
int soap_channel_count(int species_count, SoapCompression compression);
// Coefficients of one row, L1^2 x C x n. Throws CudaOutOfMemory on overflow.
std::int64_t soap_coefficient_count(int species_count, int n_max, int l_max, SoapCompression compression);
// Features of one row by compression mode. Throws CudaOutOfMemory on overflow.
std::int64_t soap_feature_count(int species_count, int n_max, int l_max, SoapCompression compression);
// The graph reaches past r_cut by the Gaussian's 0.001 tail for "gto".
double soap_graph_cutoff(const SoapSettings& settings);
// Atoms for average "off", structures otherwise.
std::int64_t soap_row_count(const StructureBatch& host, SoapAverage average);

// Refuses (std::invalid_argument) a sigma, with the GTO exponents of the
// payload, whose radial integrals float64 cannot hold: a = 1 / (2 sigma^2)
// that overflows or underflows, and for "gto" a factor a^l or
// (a + alpha)^-(l + 3/2) that does, or exp(-a alpha r^2 / (a + alpha)) that
// overflows within the graph's cutoff or loses a value that is not 0. A
// graph cutoff that is not finite is left to the graph builder, which names it.
void check_soap_radial_factors(const SoapSettings& settings);

// Refuses (std::invalid_argument) weighting numbers under which a pair's
// weight, its species weight times w(r) (or w0) for r up to the graph's
// cutoff, has a pole or exceeds kSoapMaxPairWeight in magnitude. With "w0"
// given, w(0) is the self pair's no longer. A graph cutoff that is not finite
// is left to the graph builder.
void check_soap_weighting(const SoapSettings& settings, const SoapWeightingNumbers& numbers);

// The seven tables, uploaded from the settings; freed with the holder.
struct SoapDeviceTables {
    DeviceAllocation<std::int32_t> species;
    DeviceAllocation<double> species_weights;
    DeviceAllocation<double> alphas;
    DeviceAllocation<double> betas;
    DeviceAllocation<double> radial_grid;
    DeviceAllocation<double> quadrature_weights;
    DeviceAllocation<double> radial_values;
};

struct SoapCoefficientsParams {
    PairGraphView graph;
    const std::int32_t* species;
    int species_count;
    int channel_count;
    int n_max;
    int radial_basis;
    double cutoff;
    double sigma;
    const double* alphas;
    const double* betas;
    const double* grid;
    int grid_count;
    const double* quadrature_weights;
    const double* radial_values;
    int weighting;
    double r0;
    double c;
    double d;
    double m;
    double w0;
    bool has_w0;
    const double* species_weights;
    std::int64_t n_atoms;
    double* coefficients;
};

struct SoapPowerParams {
    const double* coefficients;
    std::int64_t row_count;
    std::int64_t coefficient_count;
    std::int64_t feature_count;
    int species_count;
    int channel_count;
    int n_max;
    int l_max;
    int compression;
    double* out;
};

// What "SOAP" builds once per backend: the settings read, the tables
// uploaded from them, and the kernels' parameters with every field the
// settings fix (the graph, the weighting numbers and the rows are the call's).
struct SoapState {
    SoapSettings settings;
    SoapDeviceTables tables;
    SoapCoefficientsParams coefficients{};
    SoapPowerParams power{};
};

// The dpa graph with self pairs. Runs without the interpreter lock.
void build_soap_graph(CudaContext& context, const DeviceBatch& batch, NeighborGraph& graph, const StructureBatch& host,
                      const SoapSettings& settings);

// Uploads the tables of `state.settings` and fills the parameters they fix.
// Runs without the interpreter lock; the settings stay in the state, so
// the copies' host tables outlive them.
void build_soap_state(CudaContext& context, SoapState& state);

// Output and workspace of the call, the output cleared. Runs without the
// interpreter lock.
void prepare_soap_buffers(CudaContext& context, const StructureBatch& host, const SoapSettings& settings);

// The coefficient, averaging and power kernels into the context's output.
// The averages' offsets tables go up from `tables`, which must outlive the
// copies (until the download). Runs without the interpreter lock.
void launch_soap_kernels(CudaContext& context, const DeviceBatch& batch, const NeighborGraph& graph,
                         const StructureBatch& host, const SoapState& state, const SoapWeightingNumbers& weighting,
                         std::vector<std::int64_t>& tables);

}  // namespace velloquarin::cuda
