#!/usr/bin/env bash
# Runs every test: sets up what is missing, builds and tests the host variant
# (C++ and Python), then builds the cuda variant, checks its kernels against
# the resource limits of a real device and checks its no-device path.
set -euo pipefail
source "$(dirname "$0")/env.sh"
cd "$ROOT"

"$ROOT/scripts/bootstrap.sh"

echo "== C++ and CUDA sources formatted as .clang-format says"
"$ROOT/scripts/check_format.sh"

echo "== host variant: build"
"$ROOT/scripts/build.sh" host
echo "== host variant: C++ tests"
ctest --test-dir "$ROOT/build/host" --output-on-failure -j "$JOBS"
# One pytest worker per core: a test's own Python (references, checks) would
# otherwise leave the stand-in's other cores idle.
pytest_run=("$PY" -m pytest -q -p no:cacheprovider -n "$JOBS" "$ROOT/tests/python")
echo "== host variant: Python tests"
PYTHONPATH="$ROOT/build/host/python" "${pytest_run[@]}"
# Tests that compare with stored values, again under two other BLAS kernels:
# inputs built with NumPy's linear algebra differ in their last bits between
# CPU families, and one of these two differs from any machine's own choice.
for coretype in Sandybridge Haswell; do
  echo "== host variant: tests of stored values, OpenBLAS kernel $coretype"
  OPENBLAS_CORETYPE="$coretype" PYTHONPATH="$ROOT/build/host/python" "${pytest_run[@]}" -m pinned
done
# Again on a stand-in as unforgiving as a GPU: every test mode at once, with
# the threads of a block reversed in one pass and shuffled in the other.
gpu_modes="poison_shared,delayed_copies,unordered_legacy,pointer_checks"
for order in reversed "shuffled=${VQ_SHUFFLE_SEED:-2026}"; do
  echo "== host variant: Python tests, stand-in modes $order,$gpu_modes"
  VQ_STANDIN_MODES="$order,$gpu_modes" PYTHONPATH="$ROOT/build/host/python" \
    "${pytest_run[@]}"
done

echo "== host variant under AddressSanitizer and UndefinedBehaviorSanitizer"
"$ROOT/scripts/build.sh" host-asan
ctest --test-dir "$ROOT/build/host-asan" --output-on-failure -j "$JOBS"
# The interpreter is not instrumented: the sanitizer runtimes go first, and
# its own allocations are not reported as leaks.
ASAN_OPTIONS=detect_leaks=0 \
LD_PRELOAD="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libubsan.so)" \
PYTHONPATH="$ROOT/build/host-asan/python" "${pytest_run[@]}"

# The oldest and the newest shipped targets: sm_75 has the fewest resident
# threads and the least shared memory per multiprocessor, 90 carries the PTX.
cuda_architectures="${VQ_CUDA_ARCHITECTURES:-75-real;90}"
echo "== cuda variant: build ($cuda_architectures)"
"$ROOT/scripts/build.sh" cuda -DVQ_CUDA_ARCHITECTURES="$cuda_architectures"
echo "== both variants: every compile rounds a * b + c twice (no contraction, no fast math)"
"$PY" "$ROOT/scripts/check_compile_flags.py" "$ROOT/build/cuda"
"$PY" "$ROOT/scripts/check_compile_flags.py" "$ROOT/build/host"
echo "== cuda variant: kernel resources against the limits of a real device"
"$PY" "$ROOT/scripts/check_kernel_resources.py" "$ROOT/build/cuda"
echo "== cuda variant: runtime checks and the no-device path"
ctest --test-dir "$ROOT/build/cuda" --output-on-failure
PYTHONPATH="$ROOT/build/cuda/python" "$PY" "$ROOT/tests/cuda_build/no_device_check.py"
echo "== all tests passed"
