// Host side of the ordered sums: the levels a batch needs, their tables and
// partial rows, and the launches of the run and group steps.
#include <algorithm>
#include <limits>

#include "cuda/core/checked_sizes.h"
#include "cuda/core/launch.h"
#include "cuda/extended/extended_ordered_sums.h"
#include "cuda/extended/extended_ordered_sums_kernels.cuh"

namespace velloquarin::cuda {

namespace {

constexpr const char* kOrderedSumsTooLarge = "requested CUDA workspace is too large";
// The last step adds all of a segment's remaining parts.
constexpr std::int64_t kWholeSegment = std::numeric_limits<std::int64_t>::max();

std::int64_t parts_of(std::int64_t inputs, std::int64_t inputs_per_part) {
    return (inputs + inputs_per_part - 1) / inputs_per_part;
}

// Parts of `inputs_per_part` inputs over segments whose inputs start at
// `offsets`, as a table of each segment's first part.
OrderedSumLevel level_over(const std::vector<std::int64_t>& offsets, std::int64_t inputs_per_part) {
    OrderedSumLevel level;
    level.inputs_per_part = inputs_per_part;
    level.offsets.resize(offsets.size());
    level.offsets[0] = 0;
    for (std::size_t s = 0; s + 1 < offsets.size(); ++s) {
        level.offsets[s + 1] = level.offsets[s] + parts_of(offsets[s + 1] - offsets[s], inputs_per_part);
    }
    level.count = level.offsets.back();
    return level;
}

std::int64_t most_inputs(const std::vector<std::int64_t>& offsets) {
    std::int64_t most = 0;
    for (std::size_t s = 0; s + 1 < offsets.size(); ++s) {
        most = std::max(most, offsets[s + 1] - offsets[s]);
    }
    return most;
}

SegmentOffsets level_offsets(const OrderedSumLevel& level, const std::int64_t* table) {
    return SegmentOffsets{level.offsets.empty() ? nullptr : table, level.uniform};
}

// The step from inputs at `in_offsets` into the parts of `level`.
OrderedSumStep step_into(const OrderedSumPlan& plan, const OrderedSumLevel& level, SegmentOffsets in_offsets,
                         SegmentOffsets out_offsets, const double* in, std::int64_t width, bool squares, double* out) {
    return OrderedSumStep{in,    in_offsets, out_offsets, level.inputs_per_part, plan.segment_count, level.count,
                          width, squares,    out};
}

}  // namespace

__global__ void __launch_bounds__(kOrderedSumThreads) ordered_sums_kernel(const OrderedSumStep step) {
    std::int64_t part = 0;
    std::int64_t column = 0;
    if (!ordered_step_value(step, part, column)) {
        return;
    }
    const std::int64_t segment = segment_holding(step.out_offsets, step.segment_count, part);
    step.out[part * step.width + column] = ordered_step_sum(step, segment, part, column);
}

OrderedSumPlan plan_ordered_sums(const std::int64_t* item_offsets, std::int64_t segment_count,
                                 std::int64_t run_length) {
    OrderedSumPlan plan;
    plan.segment_count = segment_count;
    const std::vector<std::int64_t> items(item_offsets, item_offsets + segment_count + 1);
    if (most_inputs(items) <= run_length) {
        return plan;
    }
    plan.runs = level_over(items, run_length);
    if (most_inputs(plan.runs.offsets) > kRunsPerGroup) {
        plan.groups = level_over(plan.runs.offsets, kRunsPerGroup);
    }
    return plan;
}

OrderedSumPlan plan_uniform_ordered_sums(std::int64_t items_per_segment, std::int64_t segment_count,
                                         std::int64_t run_length) {
    OrderedSumPlan plan;
    plan.segment_count = segment_count;
    if (items_per_segment <= run_length) {
        return plan;
    }
    const std::int64_t runs = parts_of(items_per_segment, run_length);
    plan.runs = OrderedSumLevel{{}, runs, checked_multiply(runs, segment_count, kOrderedSumsTooLarge), run_length};
    if (runs > kRunsPerGroup) {
        const std::int64_t groups = parts_of(runs, kRunsPerGroup);
        plan.groups = OrderedSumLevel{{}, groups, groups * segment_count, kRunsPerGroup};
    }
    return plan;
}

std::int64_t ordered_sum_partial_values(const OrderedSumPlan& plan, std::int64_t width) {
    return checked_multiply(checked_add(plan.runs.count, plan.groups.count, kOrderedSumsTooLarge), width,
                            kOrderedSumsTooLarge);
}

std::vector<std::int64_t> ordered_sum_tables(const OrderedSumPlan& plan) {
    std::vector<std::int64_t> tables = plan.runs.offsets;
    tables.insert(tables.end(), plan.groups.offsets.begin(), plan.groups.offsets.end());
    return tables;
}

OrderedSumBuffers ordered_sum_buffers(const OrderedSumPlan& plan, const std::int64_t* tables, double* partials,
                                      std::int64_t width) {
    OrderedSumBuffers buffers;
    if (plan.runs.count > 0) {
        buffers.run_offsets = plan.runs.offsets.empty() ? nullptr : tables;
        buffers.run_partials = partials;
    }
    if (plan.groups.count > 0) {
        buffers.group_offsets = plan.groups.offsets.empty() ? nullptr : tables + plan.runs.offsets.size();
        buffers.group_partials = partials + plan.runs.count * width;
    }
    return buffers;
}

void launch_ordered_sum_step(CudaContext& context, const OrderedSumStep& step, const char* message) {
    launch_checked(
        message, ordered_sums_kernel,
        dim3(blocks_for(checked_multiply(step.output_count, step.width, kOrderedSumsTooLarge), kOrderedSumThreads)),
        dim3(kOrderedSumThreads), context.stream, step);
}

OrderedSumStep launch_ordered_sums(CudaContext& context, const OrderedSumPlan& plan, const OrderedSumBuffers& buffers,
                                   SegmentOffsets item_offsets, const double* rows, std::int64_t width, bool squares,
                                   const char* message) {
    OrderedSumStep last{
        rows,    item_offsets, SegmentOffsets{nullptr, 1}, kWholeSegment, plan.segment_count, plan.segment_count, width,
        squares, nullptr};
    const OrderedSumLevel* levels[] = {&plan.runs, &plan.groups};
    const std::int64_t* tables[] = {buffers.run_offsets, buffers.group_offsets};
    double* partials[] = {buffers.run_partials, buffers.group_partials};
    for (int k = 0; k < 2; ++k) {
        if (levels[k]->count == 0) {
            continue;
        }
        // The level's parts are the inputs of the next step.
        const SegmentOffsets offsets = level_offsets(*levels[k], tables[k]);
        launch_ordered_sum_step(
            context, step_into(plan, *levels[k], last.in_offsets, offsets, last.in, width, last.squares, partials[k]),
            message);
        last.in = partials[k];
        last.in_offsets = offsets;
        last.squares = false;
    }
    return last;
}

}  // namespace velloquarin::cuda
