// The widest result a compute call may return, checked by every family as
// soon as it knows its width, before it asks for device memory.
#pragma once

#include <cstdint>

namespace velloquarin::cuda {

// The widest result served: its labels, about 80 bytes each as Python strings
// in their list, take 10 GiB, and one row of values 1 GiB. The widest real
// configurations stay below it: "SoapPowerSpectrum" of all 89 elements up to
// actinium at the default orders has 87,329,025 columns.
constexpr std::int64_t kMaxResultColumns = std::int64_t{1} << 27;

// Refuses, with the output-too-large CudaOutOfMemory, a result of `rows` rows
// and `cols` columns whose labels or values cannot be held: more than
// kMaxResultColumns columns whatever the row count, or more values than an
// output buffer can have. Called before any device buffer, label or array is
// made for the result; rows unknown until the device has run count as 0.
void check_result_width(std::int64_t rows, std::int64_t cols);

}  // namespace velloquarin::cuda
