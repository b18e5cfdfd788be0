// "AtomicComposition", "SortedDistances" and "SphericalExpansionByPair": their
// settings, the device steps with the interpreter lock released, and the
// result dicts.
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cuda/core/interpreter_lock.h"
#include "cuda/core/params.h"
#include "cuda/core/results.h"
#include "cuda/extended/extended_descriptors_basic.h"
#include "cuda/extended/extended_descriptors_common.h"

namespace velloquarin::cuda {

namespace {

// Atom-level row offsets: the n_structures + 1 entries of host.offsets, so entries s and s + 1
// bound the atom rows of structure s.
std::vector<std::int64_t> host_atom_offsets(const StructureBatch& host) {
    return std::vector<std::int64_t>(host.offsets, host.offsets + host.n_structures + 1);
}

// Decides whether the state kept in the slot can be reused. Species are compared as vectors, so
// the same species in another order count as different settings and cause a rebuild.
bool same_composition_settings(const AtomicCompositionSettings& a, const AtomicCompositionSettings& b) {
    return a.per_system == b.per_system && a.species == b.species;
}

// The cutoff is compared with same_bits rather than ==. Any field that differs makes the slot's
// state get rebuilt.
bool same_sorted_distances_settings(const SortedDistancesSettings& a, const SortedDistancesSettings& b) {
    return a.separate == b.separate && a.max_neighbors == b.max_neighbors && same_bits(a.cutoff, b.cutoff) &&
           a.species == b.species;
}

// All four fields fix the radial tables, so a change in any one of them leads to new tables and a
// new upload.
bool same_pair_settings(const PairExpansionSettings& a, const PairExpansionSettings& b) {
    return a.max_angular == b.max_angular && a.max_radial == b.max_radial &&
           same_bits(a.density_width, b.density_width) && same_bits(a.cutoff, b.cutoff);
}

py::object compute_atomic_composition(CudaContext& context, const DeviceBatch& batch, const StructureBatch& host,
                                      AtomicCompositionSettings settings, const std::string& name,
                                      const py::dict& params, ExtendedStateSlot& slot) {
    // Read before the block because `settings` is moved into the slot there, and a moved-from
    // vector must not be read afterwards.
    const bool per_system = settings.per_system;
    BasicDescriptorShape shape;
    {
        // Every step in this block runs without the interpreter lock. The lock is back once the
        // block ends, before the result dict touches Python objects.
        GilRelease release;
        // Runs before the state lookup, so bad species fail before any state is built or uploaded.
        shape = prepare_atomic_composition(context, batch, settings);
        // Keeps the slot's state when same_composition_settings matches the new settings;
        // otherwise the lambda builds and uploads a fresh one.
        const AtomicCompositionState& state = state_for_settings<AtomicCompositionState>(
            slot, std::move(settings), same_composition_settings,
            [&](AtomicCompositionState& fresh) { build_atomic_composition_state(context, fresh); });
        launch_atomic_composition(context, batch, state);
    }
    // Copies rows x features doubles, for example 3 rows x 4 species = 12 values.
    HostValues values = download_output_without_gil(context, static_cast<std::uint64_t>(shape.rows * shape.features));
    // Per-system rows need no atom offsets, so an empty vector is passed. Per-atom rows get the
    // structure boundaries in atoms.
    return make_descriptor_result(std::move(values), shape.rows, shape.features, name, params, per_system,
                                  per_system ? std::vector<std::int64_t>{} : host_atom_offsets(host));
}

py::object compute_sorted_distances(CudaContext& context, const DeviceBatch& batch, NeighborGraph& graph,
                                    const StructureBatch& host, SortedDistancesSettings settings,
                                    const std::string& name, const py::dict& params, ExtendedStateSlot& slot) {
    BasicDescriptorShape shape;
    {
        GilRelease release;
        // Builds the graph from `settings` before the next statement moves it into the slot.
        shape = prepare_sorted_distances(context, batch, graph, host, settings);
        const SortedDistancesState& state = state_for_settings<SortedDistancesState>(
            slot, std::move(settings), same_sorted_distances_settings,
            [&](SortedDistancesState& fresh) { build_sorted_distances_state(context, fresh); });
        launch_sorted_distances(context, batch, graph, state);
    }
    HostValues values = download_output_without_gil(context, static_cast<std::uint64_t>(shape.rows * shape.features));
    // SortedDistances is always atom-level, hence false and the atom offsets.
    return make_descriptor_result(std::move(values), shape.rows, shape.features, name, params, false,
                                  host_atom_offsets(host));
}

// Entry s + 1 counts the pairs whose centre lies in structures 0 ... s.
std::vector<std::int64_t> pair_row_offsets(const StructureBatch& host, const std::vector<std::int64_t>& graph_offsets) {
    // With no atoms the graph offsets are empty, and every structure then gets zero pairs.
    std::vector<std::int64_t> offsets(static_cast<std::size_t>(host.n_structures) + 1, 0);
    if (graph_offsets.empty()) {
        return offsets;
    }
    // The atom offsets index the graph's row offsets, one per atom and one more.
    if (!offsets_partition_atoms(host) || graph_offsets.size() != static_cast<std::size_t>(host.n_atoms) + 1) {
        throw std::invalid_argument("offsets do not describe the flattened arrays");
    }
    for (std::int64_t s = 0; s < host.n_structures; ++s) {
        // Reads the graph offset at the end atom of structure s. Example: host.offsets {0,2,5} and
        // graph_offsets {0,3,5,9,10,12} give offsets[1] = graph_offsets[2] = 5 and offsets[2] =
        // graph_offsets[5] = 12, so the result is {0,5,12}.
        offsets[s + 1] = graph_offsets[host.offsets[s + 1]];
    }
    return offsets;
}

py::object compute_spherical_expansion_by_pair(CudaContext& context, const DeviceBatch& batch, NeighborGraph& graph,
                                               const StructureBatch& host, PairExpansionSettings settings,
                                               const std::string& name, const py::dict& params,
                                               ExtendedStateSlot& slot) {
    // Runs with the lock held and before any device work, so invalid orders or widths throw
    // without touching the device.
    check_spherical_expansion_by_pair(settings);
    PairExpansionDownload download;
    BasicDescriptorShape shape;
    {
        GilRelease release;
        // The state before the graph, so that settings whose radial basis is
        // singular fail before any device work; a cutoff that is not a number
        // is the graph builder's to name, which it does before its own work.
        const auto settings_state = [&]() -> PairExpansionState& {
            // `settings` is passed, not moved, because prepare_spherical_expansion_by_pair still
            // reads it below.
            return state_for_settings<PairExpansionState>(
                slot, settings, same_pair_settings,
                [&](PairExpansionState& fresh) { build_pair_expansion_state(context, fresh); });
        };
        // With a finite cutoff the state is built first, so a singular basis fails before the
        // graph is built. A NaN or infinite cutoff skips this, leaving its error to the graph
        // builder.
        if (std::isfinite(settings.cutoff)) {
            settings_state();
        }
        shape = prepare_spherical_expansion_by_pair(context, batch, graph, host, settings);
        PairExpansionState& state = settings_state();  // the one just built, or kept
        launch_spherical_expansion_by_pair(context, batch, graph, state);
        // Done inside the block: values, records and graph offsets all come back after one stream
        // wait.
        download = download_spherical_expansion_by_pair(context, graph, host, state, shape);
    }
    // For this descriptor, rows are pairs, not atoms.
    const std::int64_t pairs = shape.rows;
    const std::int64_t features = shape.features;

    py::dict result;
    result["values"] = to_float64_matrix(std::move(download.values), pairs, features);
    result["level"] = "pair";
    result["row_offsets"] = to_int64_array(pair_row_offsets(host, download.graph_offsets));
    // Each pair record is a row of 5 doubles.
    result["pair_records"] = to_float64_matrix(std::move(download.records), pairs, 5);
    result["labels"] = descriptor_labels(params, name, features);
    result["metadata"] = descriptor_metadata(params, name);
    return result;
}

}  // namespace

// Serves three table rows that share this handler and tells them apart by name. The control object
// and the cache are not used.
py::object compute_basic_descriptor(CudaContext& context, DeviceBatch& batch, NeighborGraph& graph,
                                    const StructureBatch& host, const std::string& name, const py::dict& params,
                                    const py::object& /*control*/, BispectrumTableCache* /*cache*/,
                                    ExtendedStateSlot& slot) {
    // Read and checked on every call: the caller may have changed its dict.
    if (name == "AtomicComposition") {
        AtomicCompositionSettings settings;
        settings.per_system = param_bool(params, "per_system", true);
        settings.species = param_species(params);
        return compute_atomic_composition(context, batch, host, std::move(settings), name, params, slot);
    }
    if (name == "SortedDistances") {
        SortedDistancesSettings settings;
        settings.separate = param_bool(params, "separate_neighbor_types", true);
        settings.max_neighbors = param_int(params, "max_neighbors", 8);
        settings.cutoff = param_double(params, "cutoff", 6.0);
        settings.species = param_species(params);
        return compute_sorted_distances(context, batch, graph, host, std::move(settings), name, params, slot);
    }
    if (name == "SphericalExpansionByPair") {
        PairExpansionSettings settings;
        settings.max_angular = param_int(params, "max_angular", 4);
        settings.max_radial = param_int(params, "max_radial", 6);
        settings.density_width = param_double(params, "density_width", 0.3);
        settings.cutoff = param_double(params, "cutoff", 6.0);
        return compute_spherical_expansion_by_pair(context, batch, graph, host, std::move(settings), name, params,
                                                   slot);
    }
    // Reached only if the table routes a name that none of the branches above handles.
    throw std::invalid_argument("unknown basic CUDA descriptor: " + name);
}

}  // namespace velloquarin::cuda
