/*
 * Tests the check that the interpreter matches the Python minor version a module was built for.
 * The cases expect a match when the runtime string begins with the built-for version and the next
 * character, if any, is not a digit, as with "3.14rc1+" or "3.11.7 (main)". interpreter_refusal
 * returns nullopt on a match and otherwise a message quoting the whole runtime string.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "module/import_guard.h"

namespace velloquarin::cuda {
namespace {

TEST(ImportGuard, AcceptsTheMinorVersionItWasBuiltFor) {
    EXPECT_TRUE(interpreter_version_matches("3.14.0 (main, Oct  7 2025, 10:00:00) [GCC 13.2.0]", "3.14"));
    EXPECT_TRUE(interpreter_version_matches("3.14", "3.14"));
    EXPECT_TRUE(interpreter_version_matches("3.14rc1+", "3.14"));
    EXPECT_TRUE(interpreter_version_matches("3.11.7 (main)", "3.11"));
}

TEST(ImportGuard, RefusesOtherVersions) {
    // "3.140" fails on the digit after the prefix, and " 3.14.0" because the version must start at
    // the first character.
    for (const char* runtime : {"3.13.1", "3.140", "3.140.1 (main)", "3.1", "3", "", "2.14.0", " 3.14.0"}) {
        EXPECT_FALSE(interpreter_version_matches(runtime, "3.14")) << runtime;
    }
    EXPECT_FALSE(interpreter_version_matches("3.14.2", "3.1"));
}

TEST(ImportGuard, RefusalNamesBothVersions) {
    EXPECT_EQ(interpreter_refusal("3.14.0 (main, Oct  7 2025, 10:00:00) [GCC 13.2.0]", "3.14"), std::nullopt);
    EXPECT_EQ(interpreter_refusal("3.13.1 (main, Dec  3 2024, 17:59:52) [GCC 12.2.0]", "3.14"),
              "Python version mismatch: module was compiled for Python 3.14, but the interpreter version is "
              "incompatible: 3.13.1 (main, Dec  3 2024, 17:59:52) [GCC 12.2.0].");
    EXPECT_EQ(interpreter_refusal("3.140", "3.14"),
              "Python version mismatch: module was compiled for Python 3.14, but the interpreter version is "
              "incompatible: 3.140.");
}

}  // namespace
}  // namespace velloquarin::cuda
