// Host driver of "C00PSMLFF": payload checks, the flat basis tables, the dpa
// graph, the uploads of its state, the cleared output and the one kernel
// launch.
#include <cmath>
#include <stdexcept>

#include "cuda/core/checked_sizes.h"
#include "cuda/core/cleared_output.h"
#include "cuda/core/device_allocation.h"
#include "cuda/core/finite_values.h"
#include "cuda/core/launch.h"
#include "cuda/core/order_dispatch.h"
#include "cuda/extended/extended_descriptors_c00ps.h"
#include "cuda/extended/extended_descriptors_c00ps_kernels.cuh"

namespace velloquarin::cuda {

namespace {

constexpr const char* kC00psInvalidPayload = "invalid C00PSMLFF CUDA basis payload";
constexpr const char* kC00psTooLarge = "CUDA C00PSMLFF descriptor is too large for index types";

std::int64_t add(std::int64_t a, std::int64_t b) { return checked_add(a, b, kC00psTooLarge); }
std::int64_t multiply(std::int64_t a, std::int64_t b) { return checked_multiply(a, b, kC00psTooLarge); }

std::int64_t species_count(const C00psSettings& settings) {
    return checked_int32(settings.species.size(), kC00psTooLarge);
}

// S nr_l: the channels (species x radial function) of angular channel l.
std::int64_t channel_count(const C00psSettings& settings, std::size_t l) {
    return multiply(species_count(settings), settings.radial_counts[l]);
}

// The kernel reads z_ln and N_ln only without sampled tables, and only for
// l <= l_max; it divides by N_ln, and a NaN or infinite entry of either
// would only give rows of NaN.
bool bessel_tables_cover_channels(const C00psSettings& settings) {
    for (int l = 0; l <= settings.l_max; ++l) {
        const std::size_t nr = static_cast<std::size_t>(settings.radial_counts[l]);
        if (settings.zeros[l].size() < nr || settings.norms[l].size() < nr) {
            return false;
        }
        for (std::size_t n = 0; n < nr; ++n) {
            if (!all_finite({settings.zeros[l][n], settings.norms[l][n]}) || settings.norms[l][n] == 0.0) {
                return false;
            }
        }
    }
    return true;
}

// The sampled tables the kernel interpolates in.
bool sampled_tables_finite(const C00psSettings& settings) {
    for (int l = 0; l <= settings.l_max; ++l) {
        if (!all_finite(settings.tables[l])) {
            return false;
        }
    }
    return true;
}

// sqrt of a negative or NaN weight would fill the super vector with NaN.
bool weights_usable(const C00psSettings& settings) {
    if (!settings.super_vector) {
        return true;
    }
    return !(settings.include_radial && !(settings.radial_weight >= 0.0 && std::isfinite(settings.radial_weight))) &&
           !(settings.include_angular && !(settings.angular_weight >= 0.0 && std::isfinite(settings.angular_weight)));
}

// The channel's range starts where the previous ones end, whether or not
// their values are kept.
void append_channel(std::vector<double>& flat, std::vector<std::int64_t>& offsets, std::int64_t& end,
                    const std::vector<double>& values, bool with_values) {
    offsets.push_back(end);
    end += static_cast<std::int64_t>(values.size());
    if (with_values) {
        flat.insert(flat.end(), values.begin(), values.end());
    }
}

std::int64_t feature_count(const C00psSettings& settings) {
    std::int64_t features = settings.include_radial ? channel_count(settings, 0) : 0;
    if (settings.include_angular) {
        for (int l = 0; l <= settings.l_max; ++l) {
            const std::int64_t w = channel_count(settings, static_cast<std::size_t>(l));
            features = add(features, multiply(w, add(w, 1)) / 2);
        }
    }
    return features;
}

}  // namespace

void validate_c00ps_settings(const C00psSettings& settings) {
    const std::size_t channels = settings.radial_counts.size();
    bool valid = !settings.species.empty() && settings.l_max >= 0 &&
                 static_cast<std::size_t>(settings.l_max) < channels && settings.r_cut > 0.0 &&
                 std::isfinite(settings.r_cut) && settings.radial_sigma >= 0.0 && settings.zeros.size() == channels &&
                 settings.norms.size() == channels && settings.tables.size() == channels;
    valid = valid && settings.l_max <= kC00psMaxAngular && weights_usable(settings);
    for (std::size_t l = 0; valid && l < channels; ++l) {
        valid = settings.radial_counts[l] >= 0;
    }
    if (valid) {
        valid = settings.radial_sigma > 0.0 ? sampled_tables_finite(settings) : bessel_tables_cover_channels(settings);
    }
    if (!valid) {
        throw std::invalid_argument(kC00psInvalidPayload);
    }
}

C00psTables build_c00ps_tables(const C00psSettings& settings, bool with_values) {
    const bool sampled = settings.radial_sigma > 0.0;
    C00psTables tables;
    std::int64_t coefficients = 0;
    std::int64_t zeros_end = 0;
    std::int64_t norms_end = 0;
    std::int64_t tables_end = 0;
    for (std::size_t l = 0; l < settings.radial_counts.size(); ++l) {
        append_channel(tables.zeros, tables.zero_offsets, zeros_end, settings.zeros[l], with_values);
        append_channel(tables.norms, tables.norm_offsets, norms_end, settings.norms[l], with_values);
        const std::int64_t samples = multiply(settings.radial_counts[l], kC00psSampleCount);
        if (sampled && static_cast<std::int64_t>(settings.tables[l].size()) != samples) {
            throw std::invalid_argument("C00PSMLFF CUDA radial table has an unexpected size");
        }
        append_channel(tables.tables, tables.table_offsets, tables_end, settings.tables[l], with_values);
        tables.coefficient_offsets.push_back(coefficients);
        coefficients = add(coefficients, multiply(channel_count(settings, l), 2 * static_cast<std::int64_t>(l) + 1));
    }
    tables.coefficient_count = coefficients;
    tables.feature_count = feature_count(settings);
    return tables;
}

void build_c00ps_graph(CudaContext& context, const DeviceBatch& batch, NeighborGraph& graph, const StructureBatch& host,
                       const C00psSettings& settings) {
    build_neighbor_graph(graph, context, batch, host, settings.r_cut, /*image_tie_break=*/true,
                         /*float32_vectors=*/false, /*include_self=*/false, /*wrap_positions=*/true,
                         /*inclusive_cutoff=*/true, GraphOrdering::dpa);
}

void build_c00ps_state(CudaContext& context, C00psState& state) {
    const C00psSettings& settings = state.settings;
    state.host_tables = build_c00ps_tables(settings, /*with_values=*/true);
    const C00psTables& flat = state.host_tables;
    C00psDeviceTables& tables = state.tables;
    const cudaStream_t stream = context.stream;
    tables.species = upload_device(settings.species, stream, "could not upload C00PS species");
    tables.radial_counts = upload_device(settings.radial_counts, stream, "could not upload C00PS radial counts");
    tables.zero_offsets = upload_device(flat.zero_offsets, stream, "could not upload C00PS zero offsets");
    tables.norm_offsets = upload_device(flat.norm_offsets, stream, "could not upload C00PS norm offsets");
    tables.table_offsets = upload_device(flat.table_offsets, stream, "could not upload C00PS table offsets");
    tables.zeros = upload_device(flat.zeros, stream, "could not upload C00PS zeros");
    tables.norms = upload_device(flat.norms, stream, "could not upload C00PS norms");
    tables.tables = upload_device(flat.tables, stream, "could not upload C00PS radial tables");
    tables.coefficient_offsets =
        upload_device(flat.coefficient_offsets, stream, "could not upload C00PS coefficient offsets");

    C00psMlffParams& kernel = state.kernel;
    kernel.species = tables.species.get();
    kernel.species_count = static_cast<std::int32_t>(species_count(settings));
    C00psRadialBasis& basis = kernel.basis;
    basis.radial_counts = tables.radial_counts.get();
    basis.zero_offsets = tables.zero_offsets.get();
    basis.norm_offsets = tables.norm_offsets.get();
    basis.table_offsets = tables.table_offsets.get();
    basis.zeros = tables.zeros.get();
    basis.norms = tables.norms.get();
    basis.tables = tables.tables.get();
    basis.cutoff_function = settings.cutoff_function;
    basis.r_cut = settings.r_cut;
    basis.sampled = settings.radial_sigma > 0.0;
    basis.sample_count = kC00psSampleCount;
    kernel.coefficient_offsets = tables.coefficient_offsets.get();
    kernel.include_radial = settings.include_radial;
    kernel.include_angular = settings.include_angular;
    kernel.normalize_radial = settings.normalize_radial;
    kernel.normalize_angular = settings.normalize_angular;
    kernel.super_vector = settings.super_vector;
    kernel.exclude_self_interaction = settings.exclude_self_interaction;
    kernel.radial_weight = settings.radial_weight;
    kernel.angular_weight = settings.angular_weight;
    kernel.feature_count = flat.feature_count;
    kernel.coefficient_count = flat.coefficient_count;
}

HostValues compute_c00ps_values(CudaContext& context, const DeviceBatch& batch, const NeighborGraph& graph,
                                const StructureBatch& host, const C00psState& state) {
    const C00psMlffParams& fixed = state.kernel;
    const std::int64_t value_count =
        checked_multiply(host.n_atoms, fixed.feature_count, "requested CUDA output buffer is too large");
    const std::int64_t workspace_bytes =
        multiply(multiply(host.n_atoms, fixed.coefficient_count), static_cast<std::int64_t>(sizeof(double)));
    double* output = cleared_output(context, value_count, "could not clear C00PS output");
    double* workspace = static_cast<double*>(context.ensure_workspace(static_cast<std::uint64_t>(workspace_bytes)));
    if (value_count > 0) {
        with_order<kC00psMaxAngular>(state.settings.l_max, [&](auto order) {
            C00psMlffParams c00ps_mlff_params = fixed;
            c00ps_mlff_params.graph = pair_graph_view(batch, graph);
            c00ps_mlff_params.atom_count = host.n_atoms;
            c00ps_mlff_params.workspace = workspace;
            c00ps_mlff_params.out = output;
            launch_checked("CUDA C00PSMLFF kernel launch failed", c00ps_mlff_kernel<decltype(order)::value>,
                           dim3(blocks_for(host.n_atoms, kC00psThreads)), dim3(kC00psThreads), context.stream,
                           c00ps_mlff_params);
        });
    }
    return context.download_output(static_cast<std::uint64_t>(value_count));
}

}  // namespace velloquarin::cuda
