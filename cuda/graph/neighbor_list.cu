#include "cuda/graph/neighbor_list.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "cuda/core/checked_sizes.h"
#include "cuda/core/device_algorithms.h"
#include "cuda/core/device_allocation.h"
#include "cuda/core/launch.h"
#include "cuda/graph/neighbor_list_kernels.cuh"

namespace velloquarin::cuda {

namespace {

constexpr const char* kOffsetsAllocate = "could not allocate CUDA neighbor output offsets";
constexpr const char* kOffsetsDownload = "could not download CUDA neighbor output offsets";
constexpr GrowthMessages kOffsetsGrowth{"could not release CUDA neighbor output offsets", kOffsetsAllocate, nullptr};
constexpr const char* kRecordsDownload = "could not copy descriptor data from the CUDA device";

// The list's int64 offsets on the device: the pair offsets of the atoms
// (n_atoms + 1, running sums of the kept pairs, the first 0) and the row
// offsets of the result (n_structures + 1).
struct ListOffsets {
    std::int64_t* pairs;
    std::int64_t* rows;
};

// Both offsets live in the context's workspace, which only grows and which
// close frees, so a repeated call allocates nothing; grown with the list's
// own messages.
ListOffsets ensure_list_offsets(CudaContext& context, std::int64_t n_atoms, std::int64_t n_structures) {
    const std::int64_t pair_count = checked_add<std::int64_t>(n_atoms, 1, kOffsetsAllocate);
    const std::int64_t row_count = checked_add<std::int64_t>(n_structures, 1, kOffsetsAllocate);
    const std::int64_t words = checked_add(pair_count, row_count, kOffsetsAllocate);
    context.workspace.ensure(
        checked_multiply<std::uint64_t>(static_cast<std::uint64_t>(words), sizeof(std::int64_t), kOffsetsAllocate),
        kOffsetsGrowth);
    auto* pairs = static_cast<std::int64_t*>(context.workspace);
    return ListOffsets{pairs, pairs + pair_count};
}

// Counts the kept pairs of every atom into running sums, and from them the
// result's row offsets, which the host reads in one copy: their last is the
// count of kept pairs, which sizes the records (the structures partition
// the atoms).
void count_kept_pairs(const NeighborGraph& graph, CudaContext& context, const DeviceBatch& device_batch,
                      const ListOffsets& offsets, const StructureBatch& view, const NeighborListOptions& options,
                      NeighborListResult& result) {
    const std::int64_t n_atoms = view.n_atoms;
    // The count kernel writes elements 1 .. n_atoms.
    check_cuda(cudaMemsetAsync(offsets.pairs, 0, sizeof(std::int64_t), context.stream),
               "could not clear CUDA neighbor output offsets");
    launch_checked("CUDA neighbor filtering kernel launch failed", count_filtered_neighbor_records,
                   dim3(blocks_for(n_atoms, kNeighborRecordThreads)), dim3(kNeighborRecordThreads), context.stream,
                   graph.row_offsets, graph.neighbors, graph.images, n_atoms, options.full_neighbor_list,
                   options.self_pairs, offsets.pairs);
    inclusive_scan(offsets.pairs + 1, offsets.pairs + 1, n_atoms, context);
    launch_checked("CUDA neighbor kernel launch failed", write_neighbor_row_offsets,
                   dim3(blocks_for(view.n_structures + 1, kNeighborRecordThreads)), dim3(kNeighborRecordThreads),
                   context.stream, static_cast<const std::int64_t*>(offsets.pairs),
                   static_cast<const std::int64_t*>(device_batch.offsets), view.n_structures, offsets.rows);

    const QueuedDownloads queued(context);
    queue_download_into(result.row_offsets, offsets.rows, context.stream, kOffsetsDownload);
    context.synchronize();
    result.pair_count = result.row_offsets.back();
}

// Writes the P kept pairs into the context's output, the pair records block
// (P x 5) then the values block (P x 4), and downloads both in one copy.
void write_kept_records(const NeighborGraph& graph, const DeviceBatch& device_batch, CudaContext& context,
                        const ListOffsets& offsets, const StructureBatch& view, const NeighborListOptions& options,
                        NeighborListResult& result) {
    const auto pairs = static_cast<std::uint64_t>(result.pair_count);
    constexpr int kOutputWidth = kPairRecordWidth + kPairValueWidth;
    if (pairs > std::numeric_limits<std::uint64_t>::max() / kOutputWidth) {
        throw CudaOutOfMemory("requested CUDA output buffer is too large");
    }
    double* output = context.ensure_output(pairs * kOutputWidth);
    WriteNeighborRecordsParams write_neighbor_records_params{};
    write_neighbor_records_params.graph = pair_graph_view(device_batch, graph);
    write_neighbor_records_params.pair_offsets = offsets.pairs;
    write_neighbor_records_params.n_atoms = view.n_atoms;
    write_neighbor_records_params.full_neighbor_list = options.full_neighbor_list;
    write_neighbor_records_params.self_pairs = options.self_pairs;
    write_neighbor_records_params.pair_records = output;
    write_neighbor_records_params.values = output + pairs * kPairRecordWidth;
    launch_checked("CUDA neighbor kernel launch failed", write_neighbor_records,
                   dim3(blocks_for(view.n_atoms, kNeighborRecordThreads)), dim3(kNeighborRecordThreads), context.stream,
                   write_neighbor_records_params);
    result.records.resize(pairs * kOutputWidth);
    const QueuedDownloads queued(context);
    queue_download_into(result.records, output, context.stream, kRecordsDownload);
    context.synchronize();
}

// The row offsets kernel reads the pair offset at the end of every structure, so
// each end must lie within the atoms.
void check_structure_ends(const StructureBatch& view) {
    for (std::int64_t s = 0; s < view.n_structures; ++s) {
        const std::int64_t end = view.offsets[s + 1];
        if (end < 0 || end > view.n_atoms) {
            throw std::invalid_argument("offsets do not describe the flattened arrays");
        }
    }
}

}  // namespace

NeighborListResult compute_neighbor_list(NeighborGraph& graph, CudaContext& context, DeviceBatch& device_batch,
                                         const StructureBatch& view, const NeighborListOptions& options) {
    build_neighbor_graph(graph, context, device_batch, view, options.cutoff, /*image_tie_break=*/true,
                         /*float32_vectors=*/false, /*include_self=*/true, /*wrap_positions=*/false,
                         /*inclusive_cutoff=*/true, GraphOrdering::canonical, GraphLabels::returned);

    // The build has checked that the view matches the device batch.
    const std::int64_t n_atoms = view.n_atoms;
    check_structure_ends(view);
    NeighborListResult result;
    // Without kept pairs every row is empty.
    result.row_offsets.assign(static_cast<std::size_t>(view.n_structures) + 1, 0);
    if (n_atoms > 0) {
        const ListOffsets offsets = ensure_list_offsets(context, n_atoms, view.n_structures);
        count_kept_pairs(graph, context, device_batch, offsets, view, options, result);
        if (result.pair_count > 0) {
            write_kept_records(graph, device_batch, context, offsets, view, options, result);
        }
    }
    return result;
}

}  // namespace velloquarin::cuda
