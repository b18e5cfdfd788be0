// The status texts of the CUDA runtime that the stand-in reports, worded as
// the real runtime words them. The cuda build checks this table against the
// real runtime (tests/cuda_build/runtime_texts.cpp), so it needs nothing but
// the language: no runtime header is included here.
#pragma once

namespace velloquarin::standin {

struct StatusText {
    int code;
    const char* text;
};

inline constexpr StatusText kStatusTexts[] = {
    {0, "no error"},
    {1, "invalid argument"},
    {2, "out of memory"},
    {9, "invalid configuration argument"},
    {35, "CUDA driver version is insufficient for CUDA runtime version"},
    {100, "no CUDA-capable device is detected"},
    {101, "invalid device ordinal"},
    {400, "invalid resource handle"},
    {700, "an illegal memory access was encountered"},
    {803, "system has unsupported display driver / cuda driver combination"},
    {999, "unknown error"},
};

// What the runtime answers for a code it does not know.
inline constexpr const char* kUnrecognizedStatusText = "unrecognized error code";

}  // namespace velloquarin::standin
