// "AtomicComposition", "SortedDistances" and "SphericalExpansionByPair": their
// settings, the device steps with the interpreter lock released, and the
// result dicts.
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

std::vector<std::int64_t> host_atom_offsets(const StructureBatch& host) {
    return std::vector<std::int64_t>(host.offsets, host.offsets + host.n_structures + 1);
}

py::object compute_atomic_composition(CudaContext& context, const DeviceBatch& batch, const StructureBatch& host,
                                      const std::vector<std::int32_t>& species, bool per_system,
                                      const std::string& name, const py::dict& params) {
    BasicDescriptorShape shape;
    {
        GilRelease release;
        shape = run_atomic_composition(context, batch, species, per_system);
    }
    std::vector<double> values =
        download_output_without_gil(context, static_cast<std::uint64_t>(shape.rows * shape.features));
    return make_descriptor_result(std::move(values), shape.rows, shape.features, name, params, per_system,
                                  per_system ? std::vector<std::int64_t>{} : host_atom_offsets(host));
}

py::object compute_sorted_distances(CudaContext& context, const DeviceBatch& batch, NeighborGraph& graph,
                                    const StructureBatch& host, const std::vector<std::int32_t>& species, double cutoff,
                                    int max_neighbors, bool separate, const std::string& name, const py::dict& params) {
    BasicDescriptorShape shape;
    {
        GilRelease release;
        shape = run_sorted_distances(context, batch, graph, host, species, cutoff, max_neighbors, separate);
    }
    std::vector<double> values =
        download_output_without_gil(context, static_cast<std::uint64_t>(shape.rows * shape.features));
    return make_descriptor_result(std::move(values), shape.rows, shape.features, name, params, false,
                                  host_atom_offsets(host));
}

// Entry s + 1 counts the pairs whose centre lies in structures 0 ... s.
std::vector<std::int64_t> pair_row_offsets(const StructureBatch& host, const std::vector<std::int64_t>& graph_offsets) {
    std::vector<std::int64_t> offsets(static_cast<std::size_t>(host.n_structures) + 1, 0);
    if (graph_offsets.empty()) {
        return offsets;
    }
    for (std::int64_t s = 0; s < host.n_structures; ++s) {
        offsets[s + 1] = graph_offsets[host.offsets[s + 1]];
    }
    return offsets;
}

py::object compute_spherical_expansion_by_pair(CudaContext& context, const DeviceBatch& batch, NeighborGraph& graph,
                                               const StructureBatch& host, double cutoff, double density_width,
                                               int max_radial, int max_angular, const std::string& name,
                                               const py::dict& params) {
    PairExpansionOutput device;
    {
        GilRelease release;
        device = run_spherical_expansion_by_pair(context, batch, graph, host, cutoff, density_width, max_radial,
                                                 max_angular);
    }
    const std::int64_t pairs = device.shape.rows;
    const std::int64_t features = device.shape.features;
    std::vector<double> values = download_output_without_gil(context, static_cast<std::uint64_t>(pairs * features));
    std::vector<double> records = download_array_without_gil(
        device.records.get(), static_cast<std::uint64_t>(pairs * 5), context, "could not download CUDA pair records");
    std::vector<std::int64_t> graph_offsets;
    if (host.n_atoms > 0) {
        graph_offsets = download_array_without_gil(graph.row_offsets, static_cast<std::uint64_t>(host.n_atoms + 1),
                                                   context, "could not download CUDA pair graph offsets");
    }

    py::dict result;
    result["values"] = to_float64_matrix(std::move(values), pairs, features);
    result["level"] = "pair";
    result["row_offsets"] = to_int64_array(pair_row_offsets(host, graph_offsets));
    result["pair_records"] = to_float64_matrix(std::move(records), pairs, 5);
    result["labels"] = descriptor_labels(params, name, features);
    result["metadata"] = descriptor_metadata(params, name);
    return result;
}

}  // namespace

py::object compute_basic_descriptor(CudaContext& context, DeviceBatch& batch, NeighborGraph& graph,
                                    const StructureBatch& host, const std::string& name, const py::dict& params,
                                    const py::object& /*control*/, BispectrumTableCache* /*cache*/) {
    if (name == "AtomicComposition") {
        const bool per_system = param_bool(params, "per_system", true);
        const std::vector<std::int32_t> species = param_species(params);
        return compute_atomic_composition(context, batch, host, species, per_system, name, params);
    }
    if (name == "SortedDistances") {
        const bool separate = param_bool(params, "separate_neighbor_types", true);
        const int max_neighbors = param_int(params, "max_neighbors", 8);
        const double cutoff = param_double(params, "cutoff", 6.0);
        const std::vector<std::int32_t> species = param_species(params);
        return compute_sorted_distances(context, batch, graph, host, species, cutoff, max_neighbors, separate, name,
                                        params);
    }
    if (name == "SphericalExpansionByPair") {
        const int max_angular = param_int(params, "max_angular", 4);
        const int max_radial = param_int(params, "max_radial", 6);
        const double density_width = param_double(params, "density_width", 0.3);
        const double cutoff = param_double(params, "cutoff", 6.0);
        return compute_spherical_expansion_by_pair(context, batch, graph, host, cutoff, density_width, max_radial,
                                                   max_angular, name, params);
    }
    throw std::invalid_argument("unknown basic CUDA descriptor: " + name);
}

}  // namespace velloquarin::cuda
