// The interpreter check of the module's import: an extension built for one
// CPython minor version must not load into another.
#pragma once

#include <cstring>
#include <optional>
#include <string>

namespace velloquarin::cuda {

// True when `runtime_version` (the interpreter's version text, such as
// "3.14.2 (main, ...)") names the minor version `compiled_for` ("3.14"):
// it begins with that text and the next character is not a digit, so "3.140"
// and "3.13.1" are refused for "3.14".
inline bool interpreter_version_matches(const char* runtime_version, const char* compiled_for) {
    const std::size_t length = std::strlen(compiled_for);
    if (std::strncmp(runtime_version, compiled_for, length) != 0) {
        return false;
    }
    const char next = runtime_version[length];
    return next < '0' || next > '9';
}

// The ImportError text for an interpreter the module was not built for;
// nothing when `runtime_version` names the minor version `compiled_for`.
inline std::optional<std::string> interpreter_refusal(const char* runtime_version, const char* compiled_for) {
    if (interpreter_version_matches(runtime_version, compiled_for)) {
        return std::nullopt;
    }
    return std::string("Python version mismatch: module was compiled for Python ") + compiled_for +
           ", but the interpreter version is incompatible: " + runtime_version + ".";
}

}  // namespace velloquarin::cuda
