#include "cuda/graph/neighbor_list.h"

#include <cuda_runtime.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "cuda/core/device_algorithms.h"
#include "cuda/core/device_allocation.h"
#include "cuda/core/launch.h"
#include "cuda/graph/neighbor_list_kernels.cuh"

namespace velloquarin::cuda {

namespace {

constexpr int kPairRecordWidth = 5;  // centre, neighbor, image a b c
constexpr int kPairValueWidth = 4;   // dx, dy, dz, distance

// n_atoms + 1 int64 offsets; the graph build has bounded n_atoms to int32.
std::uint64_t pair_offsets_bytes(std::int64_t n_atoms) {
    return (static_cast<std::uint64_t>(n_atoms) + 1) * sizeof(std::int64_t);
}

// Counts the kept pairs of every atom and returns their running sums
// (n_atoms + 1 values, the first 0), downloaded to the host.
std::vector<std::int64_t> count_kept_pairs(const NeighborGraph& graph, CudaContext& context, std::int64_t* pair_offsets,
                                           std::int64_t n_atoms, const NeighborListOptions& options) {
    const std::uint64_t bytes = pair_offsets_bytes(n_atoms);
    check_cuda(cudaMemsetAsync(pair_offsets, 0, bytes, context.stream), "could not clear CUDA neighbor output offsets");
    launch_checked("CUDA neighbor filtering kernel launch failed", count_filtered_neighbor_records,
                   dim3(blocks_for(n_atoms, kNeighborRecordThreads)), dim3(kNeighborRecordThreads), context.stream,
                   graph.row_offsets, graph.neighbors, graph.images, n_atoms, options.full_neighbor_list,
                   options.self_pairs, pair_offsets);
    inclusive_scan(pair_offsets + 1, pair_offsets + 1, n_atoms, context.stream);

    std::vector<std::int64_t> host(static_cast<std::size_t>(n_atoms) + 1, 0);
    check_cuda(cudaMemcpyAsync(host.data(), pair_offsets, bytes, cudaMemcpyDeviceToHost, context.stream),
               "could not download CUDA neighbor output offsets");
    context.synchronize();
    return host;
}

// Writes the P kept records into the context's output and downloads them.
std::vector<double> write_kept_records(const NeighborGraph& graph, const DeviceBatch& device_batch,
                                       CudaContext& context, const std::int64_t* pair_offsets, std::int64_t n_atoms,
                                       std::int64_t pair_count, const NeighborListOptions& options) {
    const auto pairs = static_cast<std::uint64_t>(pair_count);
    if (pairs > std::numeric_limits<std::uint64_t>::max() / kNeighborRecordWidth) {
        throw CudaOutOfMemory("requested CUDA output buffer is too large");
    }
    const std::uint64_t values = pairs * kNeighborRecordWidth;
    double* records = context.ensure_output(values);
    WriteNeighborRecordsParams write_neighbor_records_params{};
    write_neighbor_records_params.graph = pair_graph_view(device_batch, graph);
    write_neighbor_records_params.pair_offsets = pair_offsets;
    write_neighbor_records_params.n_atoms = n_atoms;
    write_neighbor_records_params.full_neighbor_list = options.full_neighbor_list;
    write_neighbor_records_params.self_pairs = options.self_pairs;
    write_neighbor_records_params.records = records;
    launch_checked("CUDA neighbor kernel launch failed", write_neighbor_records,
                   dim3(blocks_for(n_atoms, kNeighborRecordThreads)), dim3(kNeighborRecordThreads), context.stream,
                   write_neighbor_records_params);
    return context.download_output(values);
}

// Record k becomes row k of the pair records (its first five values) and of
// the values (its last four).
void split_records(const std::vector<double>& records, std::int64_t pair_count, NeighborListResult& result) {
    const auto pairs = static_cast<std::size_t>(pair_count);
    result.pair_records.resize(pairs * kPairRecordWidth);
    result.values.resize(pairs * kPairValueWidth);
    for (std::size_t k = 0; k < pairs; ++k) {
        const double* record = records.data() + k * kNeighborRecordWidth;
        for (int c = 0; c < kPairRecordWidth; ++c) {
            result.pair_records[k * kPairRecordWidth + c] = record[c];
        }
        for (int c = 0; c < kPairValueWidth; ++c) {
            result.values[k * kPairValueWidth + c] = record[kPairRecordWidth + c];
        }
    }
}

}  // namespace

NeighborListResult compute_neighbor_list(NeighborGraph& graph, CudaContext& context, DeviceBatch& device_batch,
                                         const StructureBatch& view, const NeighborListOptions& options) {
    build_neighbor_graph(graph, context, device_batch, view, options.cutoff, /*image_tie_break=*/true,
                         /*float32_vectors=*/false, /*include_self=*/true, /*wrap_positions=*/false,
                         /*inclusive_cutoff=*/true, GraphOrdering::canonical);

    // The build has checked that the view matches the device batch.
    const std::int64_t n_atoms = view.n_atoms;
    std::vector<std::int64_t> kept_offsets(1, 0);
    std::vector<double> records;
    NeighborListResult result;
    if (n_atoms > 0) {
        DeviceAllocation<std::int64_t> offsets;
        const char* allocate_message = "could not allocate CUDA neighbor output offsets";
        offsets.ensure(static_cast<std::uint64_t>(n_atoms) + 1,
                       GrowthMessages{allocate_message, allocate_message, nullptr});
        kept_offsets = count_kept_pairs(graph, context, offsets, n_atoms, options);
        result.pair_count = kept_offsets.back();
        if (result.pair_count > 0) {
            records = write_kept_records(graph, device_batch, context, offsets, n_atoms, result.pair_count, options);
        }
        offsets.free_checked("could not release CUDA neighbor output offsets");
    }

    result.row_offsets.reserve(static_cast<std::size_t>(view.n_structures) + 1);
    result.row_offsets.push_back(0);
    for (std::int64_t s = 0; s < view.n_structures; ++s) {
        const std::int64_t end = view.offsets[s + 1];
        if (end < 0 || end > n_atoms) {
            throw std::invalid_argument("offsets do not describe the flattened arrays");
        }
        result.row_offsets.push_back(kept_offsets[static_cast<std::size_t>(end)]);
    }
    split_records(records, result.pair_count, result);
    return result;
}

}  // namespace velloquarin::cuda
