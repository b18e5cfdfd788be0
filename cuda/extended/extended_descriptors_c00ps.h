// "C00PSMLFF": radial and angular power-spectrum features of a per-channel
// radial basis prepared on the Python side. The settings, the host tables the
// kernel walks, the state a backend keeps and the device driver. No Python, so the .cu
// unit can include it.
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

// Largest l_max: the kernel has one instance per l_max, which sizes its
// per-thread harmonics scratch.
constexpr int kC00psMaxAngular = 20;
// Samples per sampled radial function, at r = k rc / (kC00psSampleCount - 1).
constexpr std::int32_t kC00psSampleCount = 10001;

// Codes of "cutoff_function" as the kernel takes them.
enum C00psCutoffFunction : std::int32_t {
    c00ps_cutoff_bp = 0,
    c00ps_cutoff_mo = 1,
    c00ps_cutoff_rj = 2,
    c00ps_cutoff_wmc = 3,
};

struct C00psSettings {
    std::vector<std::int32_t> species;
    std::vector<std::int32_t> radial_counts;  // nr_l per channel l = 0..L-1
    std::vector<std::vector<double>> zeros;   // z_ln per channel
    std::vector<std::vector<double>> norms;   // N_ln per channel
    std::vector<std::vector<double>> tables;  // nr_l x kC00psSampleCount per channel
    int l_max = 4;
    double r_cut = 6.0;
    double radial_sigma = 0.5;
    bool include_radial = true;
    bool include_angular = true;
    bool normalize_radial = false;
    bool normalize_angular = false;
    bool super_vector = false;
    bool exclude_self_interaction = true;
    double radial_weight = 1.0;
    double angular_weight = 1.0;
    std::int32_t cutoff_function = c00ps_cutoff_bp;

    auto fields() const {
        return std::tie(species, radial_counts, zeros, norms, tables, l_max, r_cut, radial_sigma, include_radial,
                        include_angular, normalize_radial, normalize_angular, super_vector, exclude_self_interaction,
                        radial_weight, angular_weight, cutoff_function);
    }
};

// The flat tables of the kernel: ranges of channel l start at the offsets.
struct C00psTables {
    std::vector<std::int64_t> zero_offsets;
    std::vector<std::int64_t> norm_offsets;
    std::vector<std::int64_t> table_offsets;
    std::vector<double> zeros;
    std::vector<double> norms;
    std::vector<double> tables;
    std::vector<std::int64_t> coefficient_offsets;
    std::int64_t coefficient_count = 0;  // C, per atom
    std::int64_t feature_count = 0;      // F = R + A
};

// Throws std::invalid_argument "invalid C00PSMLFF CUDA basis payload" for a
// payload or setting the kernel cannot use.
void validate_c00ps_settings(const C00psSettings& settings);

// Offsets, the concatenations when `with_values`, and the row widths;
// throws "C00PSMLFF CUDA radial table has an unexpected size" when a sampled
// table does not fit its channel.
C00psTables build_c00ps_tables(const C00psSettings& settings, bool with_values);

// The radial basis of every channel, as the kernel receives it.
struct C00psRadialBasis {
    const std::int32_t* radial_counts;
    const std::int64_t* zero_offsets;
    const std::int64_t* norm_offsets;
    const std::int64_t* table_offsets;
    const double* zeros;
    const double* norms;
    const double* tables;
    std::int32_t cutoff_function;
    double r_cut;
    bool sampled;  // radial_sigma > 0: Catmull-Rom in the tables, else Bessel functions
    std::int32_t sample_count;
};

struct C00psMlffParams {
    PairGraphView graph;
    const std::int32_t* species;
    std::int32_t species_count;
    C00psRadialBasis basis;
    const std::int64_t* coefficient_offsets;
    bool include_radial;
    bool include_angular;
    bool normalize_radial;
    bool normalize_angular;
    bool super_vector;
    bool exclude_self_interaction;
    double radial_weight;
    double angular_weight;
    std::int64_t feature_count;
    std::int64_t atom_count;
    std::int64_t coefficient_count;
    double* workspace;
    double* out;
};

// The nine device tables; freed with the holder.
struct C00psDeviceTables {
    DeviceAllocation<std::int32_t> species;
    DeviceAllocation<std::int32_t> radial_counts;
    DeviceAllocation<std::int64_t> zero_offsets;
    DeviceAllocation<std::int64_t> norm_offsets;
    DeviceAllocation<std::int64_t> table_offsets;
    DeviceAllocation<double> zeros;
    DeviceAllocation<double> norms;
    DeviceAllocation<double> tables;
    DeviceAllocation<std::int64_t> coefficient_offsets;
};

// What "C00PSMLFF" builds once per backend: the settings read, the flat
// tables made from them and their device copies, and the kernel's parameters
// with every field the settings fix (the graph, the rows and the buffers are
// the call's).
struct C00psState {
    C00psSettings settings;
    C00psTables host_tables;
    C00psDeviceTables tables;
    C00psMlffParams kernel{};
};

// The dpa graph up to r_cut. Runs without the interpreter lock.
void build_c00ps_graph(CudaContext& context, const DeviceBatch& batch, NeighborGraph& graph, const StructureBatch& host,
                       const C00psSettings& settings);

// The flat tables of `state.settings`, uploaded, and the parameters they
// fix. Runs without the interpreter lock.
void build_c00ps_state(CudaContext& context, C00psState& state);

// The n_atoms x F rows, row-major in batch order: cleared output, workspace,
// one launch, download. Runs without the interpreter lock.
HostValues compute_c00ps_values(CudaContext& context, const DeviceBatch& batch, const NeighborGraph& graph,
                                const StructureBatch& host, const C00psState& state);

}  // namespace velloquarin::cuda
