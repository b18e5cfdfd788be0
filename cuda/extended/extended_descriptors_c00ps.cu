// Host driver of "C00PSMLFF": payload checks, the flat basis tables, the dpa
// graph, the uploads, the cleared output and the one kernel launch.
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

void append_channel(std::vector<double>& flat, std::vector<std::int64_t>& offsets, const std::vector<double>& values) {
    offsets.push_back(static_cast<std::int64_t>(flat.size()));
    flat.insert(flat.end(), values.begin(), values.end());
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

C00psTables build_c00ps_tables(const C00psSettings& settings) {
    const bool sampled = settings.radial_sigma > 0.0;
    C00psTables tables;
    std::int64_t coefficients = 0;
    for (std::size_t l = 0; l < settings.radial_counts.size(); ++l) {
        append_channel(tables.zeros, tables.zero_offsets, settings.zeros[l]);
        append_channel(tables.norms, tables.norm_offsets, settings.norms[l]);
        const std::int64_t samples = multiply(settings.radial_counts[l], kC00psSampleCount);
        if (sampled && static_cast<std::int64_t>(settings.tables[l].size()) != samples) {
            throw std::invalid_argument("C00PSMLFF CUDA radial table has an unexpected size");
        }
        append_channel(tables.tables, tables.table_offsets, settings.tables[l]);
        tables.coefficient_offsets.push_back(coefficients);
        coefficients = add(coefficients, multiply(channel_count(settings, l), 2 * static_cast<std::int64_t>(l) + 1));
    }
    tables.coefficient_count = coefficients;
    tables.feature_count = feature_count(settings);
    return tables;
}

std::vector<double> compute_c00ps_values(CudaContext& context, const DeviceBatch& batch, NeighborGraph& graph,
                                         const StructureBatch& host, const C00psSettings& settings,
                                         const C00psTables& tables) {
    build_neighbor_graph(graph, context, batch, host, settings.r_cut, /*image_tie_break=*/true,
                         /*float32_vectors=*/false, /*include_self=*/false, /*wrap_positions=*/true,
                         /*inclusive_cutoff=*/true, GraphOrdering::dpa);

    const cudaStream_t stream = context.stream;
    const DeviceAllocation<std::int32_t> species =
        upload_device(settings.species, stream, "could not upload C00PS species");
    const DeviceAllocation<std::int32_t> radial_counts =
        upload_device(settings.radial_counts, stream, "could not upload C00PS radial counts");
    const DeviceAllocation<std::int64_t> zero_offsets =
        upload_device(tables.zero_offsets, stream, "could not upload C00PS zero offsets");
    const DeviceAllocation<std::int64_t> norm_offsets =
        upload_device(tables.norm_offsets, stream, "could not upload C00PS norm offsets");
    const DeviceAllocation<std::int64_t> table_offsets =
        upload_device(tables.table_offsets, stream, "could not upload C00PS table offsets");
    const DeviceAllocation<double> zeros = upload_device(tables.zeros, stream, "could not upload C00PS zeros");
    const DeviceAllocation<double> norms = upload_device(tables.norms, stream, "could not upload C00PS norms");
    const DeviceAllocation<double> radial_tables =
        upload_device(tables.tables, stream, "could not upload C00PS radial tables");
    const DeviceAllocation<std::int64_t> coefficient_offsets =
        upload_device(tables.coefficient_offsets, stream, "could not upload C00PS coefficient offsets");

    const std::int64_t value_count =
        checked_multiply(host.n_atoms, tables.feature_count, "requested CUDA output buffer is too large");
    const std::int64_t workspace_bytes =
        multiply(multiply(host.n_atoms, tables.coefficient_count), static_cast<std::int64_t>(sizeof(double)));
    double* output = cleared_output(context, value_count, "could not clear C00PS output");
    double* workspace = static_cast<double*>(context.ensure_workspace(static_cast<std::uint64_t>(workspace_bytes)));
    if (value_count > 0) {
        with_order<kC00psMaxAngular>(settings.l_max, [&](auto order) {
            C00psMlffParams c00ps_mlff_params{};
            c00ps_mlff_params.graph = pair_graph_view(batch, graph);
            c00ps_mlff_params.species = species.get();
            c00ps_mlff_params.species_count = static_cast<std::int32_t>(species_count(settings));
            c00ps_mlff_params.radial_counts = radial_counts.get();
            c00ps_mlff_params.zero_offsets = zero_offsets.get();
            c00ps_mlff_params.norm_offsets = norm_offsets.get();
            c00ps_mlff_params.table_offsets = table_offsets.get();
            c00ps_mlff_params.zeros = zeros.get();
            c00ps_mlff_params.norms = norms.get();
            c00ps_mlff_params.tables = radial_tables.get();
            c00ps_mlff_params.coefficient_offsets = coefficient_offsets.get();
            c00ps_mlff_params.cutoff_function = settings.cutoff_function;
            c00ps_mlff_params.r_cut = settings.r_cut;
            c00ps_mlff_params.radial_sigma = settings.radial_sigma;
            c00ps_mlff_params.include_radial = settings.include_radial;
            c00ps_mlff_params.include_angular = settings.include_angular;
            c00ps_mlff_params.normalize_radial = settings.normalize_radial;
            c00ps_mlff_params.normalize_angular = settings.normalize_angular;
            c00ps_mlff_params.super_vector = settings.super_vector;
            c00ps_mlff_params.exclude_self_interaction = settings.exclude_self_interaction;
            c00ps_mlff_params.radial_weight = settings.radial_weight;
            c00ps_mlff_params.angular_weight = settings.angular_weight;
            c00ps_mlff_params.sample_count = kC00psSampleCount;
            c00ps_mlff_params.feature_count = tables.feature_count;
            c00ps_mlff_params.atom_count = host.n_atoms;
            c00ps_mlff_params.coefficient_count = tables.coefficient_count;
            c00ps_mlff_params.workspace = workspace;
            c00ps_mlff_params.out = output;
            launch_checked("CUDA C00PSMLFF kernel launch failed", c00ps_mlff_kernel<decltype(order)::value>,
                           dim3(blocks_for(host.n_atoms, kC00psThreads)), dim3(kC00psThreads), stream,
                           c00ps_mlff_params);
        });
    }
    // The copy synchronizes the stream, so the uploads' host tables and
    // device arrays outlive the kernel's reads.
    return context.download_output(static_cast<std::uint64_t>(value_count));
}

}  // namespace velloquarin::cuda
