// Ordered sums of per-item rows over the segments of a batch (the atoms of
// its structures, the values of its rows): runs of consecutive items of a
// segment, then groups of runs, then one sum per segment, each an ordered
// run of additions. Every value is the same bits on every call, and no
// thread adds more than a run, a group or a segment's groups in turn.
// No Python, so the .cu units can include it.
#pragma once

#include <cstdint>
#include <vector>

#include "cuda/core/context.h"

namespace velloquarin::cuda {

// Runs summed into one group: a column of a 17,576-atom crystal in runs of
// 64 atoms is then ordered runs of 64, 64 and 5 additions instead of one of
// 17,576.
constexpr std::int64_t kRunsPerGroup = 64;

// Each segment's first part: a table of segment count + 1 entries or, when
// the table is null, `uniform` parts per segment.
struct SegmentOffsets {
    const std::int64_t* table;
    std::int64_t uniform;
};

// One step of the sums: output part p of segment s adds, per column, the
// segment's input parts from (p - the segment's first output part) x
// inputs_per_output on, at most inputs_per_output of them, each squared
// when `squares`. The input and output parts hold `width` values each.
struct OrderedSumStep {
    const double* in;
    SegmentOffsets in_offsets;
    SegmentOffsets out_offsets;
    std::int64_t inputs_per_output;
    std::int64_t segment_count;
    std::int64_t output_count;
    std::int64_t width;
    bool squares;
    double* out;
};

// One level of parts on the host: each segment's first part (a table, or
// `uniform` per segment when the table is empty), the parts in all and the
// inputs each part adds. A level with no parts is not used.
struct OrderedSumLevel {
    std::vector<std::int64_t> offsets;
    std::int64_t uniform = 0;
    std::int64_t count = 0;
    std::int64_t inputs_per_part = 0;
};

// Runs of `run_length` items, used when some segment has more items than one
// run holds, and groups of kRunsPerGroup runs, used when some segment has
// more runs than one group holds.
struct OrderedSumPlan {
    std::int64_t segment_count = 0;
    OrderedSumLevel runs;
    OrderedSumLevel groups;
};

// Where a plan's parts live on the device: the run and group offsets tables
// when the plan has them, and the partial rows of each used level.
struct OrderedSumBuffers {
    const std::int64_t* run_offsets = nullptr;
    const std::int64_t* group_offsets = nullptr;
    double* run_partials = nullptr;
    double* group_partials = nullptr;
};

// Segments of items given by prefix offsets (segment_count + 1 entries).
OrderedSumPlan plan_ordered_sums(const std::int64_t* item_offsets, std::int64_t segment_count, std::int64_t run_length);
// Segments of `items_per_segment` items each.
OrderedSumPlan plan_uniform_ordered_sums(std::int64_t items_per_segment, std::int64_t segment_count,
                                         std::int64_t run_length);

// Doubles of the partial rows of `width` values. Throws CudaOutOfMemory on
// overflow.
std::int64_t ordered_sum_partial_values(const OrderedSumPlan& plan, std::int64_t width);
// The plan's offsets tables in upload order: the runs', then the groups'.
std::vector<std::int64_t> ordered_sum_tables(const OrderedSumPlan& plan);
// The buffers of a plan whose tables were uploaded to `tables` and whose
// partial rows start at `partials`, the runs' first.
OrderedSumBuffers ordered_sum_buffers(const OrderedSumPlan& plan, const std::int64_t* tables, double* partials,
                                      std::int64_t width);

// Launches the run and group steps of the plan over `rows` (items x width,
// squared when `squares`) and returns the last step, which sums each
// segment's remaining parts and which the caller runs with its own finish
// (its `out` is null).
OrderedSumStep launch_ordered_sums(CudaContext& context, const OrderedSumPlan& plan, const OrderedSumBuffers& buffers,
                                   SegmentOffsets item_offsets, const double* rows, std::int64_t width, bool squares,
                                   const char* message);

// Runs a step into step.out, one thread per output value.
void launch_ordered_sum_step(CudaContext& context, const OrderedSumStep& step, const char* message);

}  // namespace velloquarin::cuda
