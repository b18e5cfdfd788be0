// The cuda build's check of the stand-in's status table: the real runtime
// answers cudaGetErrorString without a device, so every code of the table
// must have the same text there, and the runtime's enumerators the same values.
// Exits non-zero on any difference.
#include <cuda_runtime.h>

#include <cstdio>
#include <cstring>

#include "standin/include/standin_status_texts.h"

namespace {

using velloquarin::standin::kStatusTexts;
using velloquarin::standin::kUnrecognizedStatusText;

// The enumerators the stand-in declares, with the values it gives them.
static_assert(cudaSuccess == 0);
static_assert(cudaErrorInvalidValue == 1);
static_assert(cudaErrorMemoryAllocation == 2);
static_assert(cudaErrorInvalidConfiguration == 9);
static_assert(cudaErrorInsufficientDriver == 35);
static_assert(cudaErrorNoDevice == 100);
static_assert(cudaErrorInvalidDevice == 101);
static_assert(cudaErrorInvalidResourceHandle == 400);
static_assert(cudaErrorIllegalAddress == 700);
static_assert(cudaErrorSystemDriverMismatch == 803);
static_assert(cudaErrorUnknown == 999);
static_assert(cudaMemcpyHostToHost == 0 && cudaMemcpyHostToDevice == 1 && cudaMemcpyDeviceToHost == 2 &&
              cudaMemcpyDeviceToDevice == 3 && cudaMemcpyDefault == 4);
static_assert(cudaStreamDefault == 0x00 && cudaStreamNonBlocking == 0x01);

// A code that no runtime version uses.
constexpr int kUnusedCode = 1000;

bool same_text(int code, const char* expected) {
    const char* actual = cudaGetErrorString(static_cast<cudaError_t>(code));
    if (actual != nullptr && std::strcmp(actual, expected) == 0) {
        return true;
    }
    std::printf("status %d: the runtime says \"%s\", the stand-in \"%s\"\n", code, actual ? actual : "(null)",
                expected);
    return false;
}

}  // namespace

int main() {
    int mismatches = 0;
    for (const auto& entry : kStatusTexts) {
        mismatches += same_text(entry.code, entry.text) ? 0 : 1;
    }
    mismatches += same_text(kUnusedCode, kUnrecognizedStatusText) ? 0 : 1;
    const int checked = static_cast<int>(sizeof(kStatusTexts) / sizeof(kStatusTexts[0])) + 1;
    std::printf("%d passed, %d failed\n", checked - mismatches, mismatches);
    return mismatches == 0 ? 0 : 1;
}
