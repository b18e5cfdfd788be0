#!/usr/bin/env bash
# Compiler launcher of the cuda build: runs the nvcc command it is given and
# keeps ptxas's resource report of the unit next to its object
# (<object>.ptxas), for check_kernel_resources.py. A recompiled unit rewrites
# its report, so incremental builds stay in step. Other diagnostics pass through.
set -uo pipefail
object=""
previous=""
for argument in "$@"; do
  [[ "$previous" == "-o" ]] && object="$argument"
  previous="$argument"
done
[[ -z "$object" ]] && exec "$@"
report="$object.ptxas"
"$@" 2>"$report.partial"
status=$?
grep -Ev '^ptxas info|^ +[0-9]+ bytes stack frame' "$report.partial" >&2
mv -f "$report.partial" "$report" && touch "$report"
exit "$status"
