#!/usr/bin/env bash
# Fails when a C++ or CUDA source differs from what .clang-format makes of it.
# Reformat with: git ls-files -z '*.cpp' '*.cu' '*.h' '*.cuh' | xargs -0 .venv/bin/clang-format -i
set -euo pipefail
source "$(dirname "$0")/env.sh"
cd "$ROOT"
git ls-files -z '*.cpp' '*.cu' '*.h' '*.cuh' | xargs -0 "$VENV/bin/clang-format" --dry-run --Werror
