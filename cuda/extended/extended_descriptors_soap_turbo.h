// "SOAPTurbo", SOAP over a compact per-species polynomial basis with a soft
// switch-off and a sparse compression of its power spectrum: the settings,
// the state a backend keeps and the device driver steps. No Python, so the .cu unit can
// include it.
#pragma once

#include <cstdint>
#include <tuple>
#include <vector>

#include "cuda/core/batch.h"
#include "cuda/core/context.h"
#include "cuda/core/device_allocation.h"
#include "cuda/core/structure_batch.h"
#include "cuda/graph/neighbor_graph.h"
#include "cuda/graph/pair_graph_view.h"

namespace velloquarin::cuda {

// Kernel scratch is sized for these: 10 polynomials plus one Gaussian per
// species, l up to 20.
constexpr int kSoapTurboMaxAlpha = 10;
constexpr int kSoapTurboMaxAlphaGauss = 11;
constexpr int kSoapTurboMaxAngular = 20;
// Channels of all species together; bounds the coefficient rows.
constexpr std::int64_t kSoapTurboMaxChannels = 256;

struct SoapTurboSettings {
    std::vector<std::int32_t> species;
    std::vector<std::int32_t> alpha_max;        // a_s per species
    std::vector<std::int32_t> channel_offsets;  // S + 1
    std::vector<std::int32_t> central_allowed;  // per species, 0 = zero row
    std::vector<double> basis_transforms;       // per species a_s x a_s, row k = output channel
    std::vector<double> gaussian_columns;       // per species a_s ("poly3gauss")
    std::vector<std::int64_t> compression_offsets;
    std::vector<std::int64_t> compression_sources;
    std::vector<double> compression_factors;
    bool poly3gauss = false;
    int l_max = 6;
    double rcut_hard = 5.0;
    double rcut_soft = 5.0;
    double nf = 1.0;
    int radial_enhancement = 0;
    std::vector<double> sigma_r;
    std::vector<double> sigma_r_scaling;
    std::vector<double> sigma_t;
    std::vector<double> sigma_t_scaling;
    std::vector<double> amplitude_scaling;
    std::vector<double> central_weight;
    std::int64_t feature_count = 0;        // F
    std::int64_t packed_count = 0;         // P
    std::int64_t dense_feature_count = 0;  // D
    bool apply_compression = false;

    std::int64_t channel_count() const { return channel_offsets.back(); }
    auto fields() const {
        return std::tie(species, alpha_max, channel_offsets, central_allowed, basis_transforms, gaussian_columns,
                        compression_offsets, compression_sources, compression_factors, poly3gauss, l_max, rcut_hard,
                        rcut_soft, nf, radial_enhancement, sigma_r, sigma_r_scaling, sigma_t, sigma_t_scaling,
                        amplitude_scaling, central_weight, feature_count, packed_count, dense_feature_count,
                        apply_compression);
    }
};

// The fifteen tables, uploaded from the settings; freed with the holder.
struct SoapTurboDeviceTables {
    DeviceAllocation<std::int32_t> species;
    DeviceAllocation<std::int32_t> alpha_max;
    DeviceAllocation<std::int32_t> channel_offsets;
    DeviceAllocation<std::int32_t> central_allowed;
    DeviceAllocation<double> sigma_r;
    DeviceAllocation<double> sigma_r_scaling;
    DeviceAllocation<double> sigma_t;
    DeviceAllocation<double> sigma_t_scaling;
    DeviceAllocation<double> amplitude_scaling;
    DeviceAllocation<double> central_weight;
    DeviceAllocation<double> basis_transforms;
    DeviceAllocation<double> gaussian_columns;
    DeviceAllocation<std::int64_t> compression_offsets;
    DeviceAllocation<std::int64_t> compression_sources;
    DeviceAllocation<double> compression_factors;
};

struct SoapTurboCudaParams {
    PairGraphView graph;
    const std::int32_t* species;
    int species_count;
    const std::int32_t* alpha_max;
    const std::int32_t* channel_offsets;
    const std::int32_t* central_allowed;
    const double* sigma_r;
    const double* sigma_r_scaling;
    const double* sigma_t;
    const double* sigma_t_scaling;
    const double* amplitude_scaling;
    const double* central_weight;
    const double* transforms;
    const double* gaussian_columns;
    int poly3gauss;
    int l_max;
    double rc;
    double rs;
    double nf;
    int radial_enhancement;
    std::int64_t n;
    std::int64_t packed_count;
    std::int64_t dense_count;
    std::int64_t feature_count;
    const std::int64_t* compression_offsets;
    const std::int64_t* compression_sources;
    const double* compression_factors;
    std::int64_t stride;
    std::int64_t n_atoms;
    double* workspace;
    double* dense;
    double* output;
};

// What "SOAPTurbo" builds once per backend: the settings read, the tables
// uploaded from them, and the kernel's parameters with every field the
// settings fix (the graph, the rows and the buffers are the call's).
struct SoapTurboState {
    SoapTurboSettings settings;
    SoapTurboDeviceTables tables;
    SoapTurboCudaParams kernel{};
};

// The dpa graph without self pairs. Runs without the interpreter lock.
void build_soap_turbo_graph(CudaContext& context, const DeviceBatch& batch, NeighborGraph& graph,
                            const StructureBatch& host, const SoapTurboSettings& settings);

// Uploads the tables of `state.settings` and fills the parameters they fix.
// Runs without the interpreter lock; the settings stay in the state, so the
// copies' host tables outlive them.
void build_soap_turbo_state(CudaContext& context, SoapTurboState& state);

// Output and workspace of the call, the output cleared, and the kernel.
// Runs without the interpreter lock.
void run_soap_turbo(CudaContext& context, const DeviceBatch& batch, const NeighborGraph& graph,
                    const StructureBatch& host, const SoapTurboState& state);

}  // namespace velloquarin::cuda
