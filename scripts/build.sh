#!/usr/bin/env bash
# Builds one variant into build/<variant>: host (default), host-asan or cuda.
# Extra arguments go to CMake's configure step (e.g. -DVQ_CUDA_ARCHITECTURES=90).
set -euo pipefail
source "$(dirname "$0")/env.sh"
variant="${1:-host}"; shift || true
case "$variant" in
  host) opts=(-DVQ_VARIANT=host) ;;
  # -O1 and line tables only: a third of the compile time of -O2 -g under the
  # sanitizers, and reports still name the file and line.
  host-asan) opts=(-DVQ_VARIANT=host -DVQ_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
                   "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG") ;;
  cuda) opts=(-DVQ_VARIANT=cuda) ;;
  *) echo "unknown variant: $variant (host, host-asan or cuda)" >&2; exit 2 ;;
esac
dir="$ROOT/build/$variant"
mkdir -p "$ROOT/build"
cmake -S "$ROOT" -B "$dir" "${opts[@]}" \
  -DPython_EXECUTABLE="$PY" \
  -Dpybind11_DIR="$("$PY" -c 'import pybind11; print(pybind11.get_cmake_dir())')" \
  "$@" >"$dir.configure.log" 2>&1 || { mkdir -p "$dir"; cat "$dir.configure.log" >&2; exit 1; }
cmake --build "$dir" -j "$JOBS"
