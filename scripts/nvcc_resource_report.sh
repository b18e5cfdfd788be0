#!/usr/bin/env bash
# Compiler launcher of the cuda build: runs the nvcc command it is given and
# keeps, next to its object, for check_kernel_resources.py:
#   <object>.ptxas   ptxas's resource report of the unit (ptxas -v);
#   <object>.bounds  "TARGET ENTRY THREADS" for every kernel entry whose PTX
#                    states a __launch_bounds__ (.maxntid), read from the PTX
#                    nvcc keeps in a temporary directory (ptxas -v omits it).
# A recompiled unit rewrites both, so incremental builds stay in step. Other
# diagnostics pass through.
set -uo pipefail
object=""
previous=""
for argument in "$@"; do
  [[ "$previous" == "-o" ]] && object="$argument"
  previous="$argument"
done
[[ -z "$object" ]] && exec "$@"
report="$object.ptxas"
bounds="$object.bounds"
keep="$(mktemp -d "${TMPDIR:-/tmp}/vq_nvcc_keep.XXXXXX")" || exit 1
trap 'rm -rf "$keep"' EXIT
"$@" --keep --keep-dir "$keep" 2>"$report.partial"
status=$?
grep -Ev '^ptxas info|^ +[0-9]+ bytes stack frame' "$report.partial" >&2
# The PTX of each target (<unit>.compute_XX.ptx, or <unit>.ptx when there is
# one) names it (.target sm_XX). An entry's directives (.maxntid X, Y, Z)
# stand between its parameter list and its body's "{".
for ptx in "$keep"/*.ptx; do
  [[ -e "$ptx" ]] || continue
  awk '
    /^[ \t]*\.target[ \t]/ {
      target = $2
      sub(/,.*$/, "", target)
    }
    /^[ \t]*(\.visible[ \t]+|\.weak[ \t]+)?\.entry[ \t]/ {
      entry = $0
      sub(/^.*\.entry[ \t]+/, "", entry)
      sub(/\(.*$/, "", entry)
      next
    }
    entry != "" && /^[ \t]*\.maxntid/ {
      line = $0
      sub(/^[ \t]*\.maxntid[ \t]+/, "", line)
      n = split(line, extent, /[ \t]*,[ \t]*/)
      threads = 1
      for (i = 1; i <= n; i++) threads *= extent[i] + 0
      print target, entry, threads
      entry = ""
    }
    /^[ \t]*\{/ { entry = "" }
  ' "$ptx"
done >"$bounds.partial"
mv -f "$bounds.partial" "$bounds" && touch "$bounds"
mv -f "$report.partial" "$report" && touch "$report"
exit "$status"
