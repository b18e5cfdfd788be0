// "SOAP", the smooth overlap of atomic positions: the settings of one call,
// its layout sizes and the device driver steps. No Python, so the .cu unit
// can include it.
#pragma once

#include <cstdint>
#include <vector>

#include "cuda/core/batch.h"
#include "cuda/core/context.h"
#include "cuda/core/device_allocation.h"
#include "cuda/core/structure_batch.h"
#include "cuda/graph/neighbor_graph.h"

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

// The seven per-call tables, freed with the holder.
struct SoapDeviceTables {
    DeviceAllocation<std::int32_t> species;
    DeviceAllocation<double> species_weights;
    DeviceAllocation<double> alphas;
    DeviceAllocation<double> betas;
    DeviceAllocation<double> radial_grid;
    DeviceAllocation<double> quadrature_weights;
    DeviceAllocation<double> radial_values;
};

// Graph, table uploads, output and workspace, cleared output. Runs without
// the interpreter lock; `settings` must outlive the call's download.
void prepare_soap_call(CudaContext& context, const DeviceBatch& batch, NeighborGraph& graph, const StructureBatch& host,
                       const SoapSettings& settings, SoapDeviceTables& tables);

// The coefficient, averaging and power kernels into the context's output.
// Runs without the interpreter lock.
void launch_soap_kernels(CudaContext& context, const DeviceBatch& batch, const NeighborGraph& graph,
                         const StructureBatch& host, const SoapSettings& settings,
                         const SoapWeightingNumbers& weighting, const SoapDeviceTables& tables);

}  // namespace velloquarin::cuda
