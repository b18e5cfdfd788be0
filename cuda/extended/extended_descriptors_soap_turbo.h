// "SOAPTurbo", SOAP over a compact per-species polynomial basis with a soft
// switch-off and a sparse compression of its power spectrum: the settings of
// one call and the device driver steps. No Python, so the .cu unit can
// include it.
#pragma once

#include <cstdint>
#include <vector>

#include "cuda/core/batch.h"
#include "cuda/core/context.h"
#include "cuda/core/device_allocation.h"
#include "cuda/core/structure_batch.h"
#include "cuda/graph/neighbor_graph.h"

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
};

// The fifteen per-call tables, freed with the holder.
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

// Graph, table uploads, output and workspace, cleared output and the kernel.
// Runs without the interpreter lock; `settings` must outlive the download.
void run_soap_turbo(CudaContext& context, const DeviceBatch& batch, NeighborGraph& graph, const StructureBatch& host,
                    const SoapTurboSettings& settings, SoapTurboDeviceTables& tables);

}  // namespace velloquarin::cuda
