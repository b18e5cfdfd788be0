#!/usr/bin/env bash
# Sets up everything on a fresh machine, builds the host variant and runs the
# demo on the bundled structures.
set -euo pipefail
source "$(dirname "$0")/env.sh"
"$ROOT/scripts/bootstrap.sh"
"$ROOT/scripts/build.sh" host
PYTHONPATH="$ROOT/build/host/python" "$PY" "$ROOT/demo/demo.py" "$@"
