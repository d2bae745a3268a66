#!/usr/bin/env bash
# Benchmark (not a test; not part of CI): what qorvex-scan adds to the
# engine's time on the bundled NC example. Runs qorvex-scan on the layer and
# qorvex on the inputs it wrote, five times each, and prints the median wall
# times and their difference, with qorvex-scan's own split (the scan, and
# everything else: reading and checking the layer, the window estimate, the
# tables, the GeoPackage, the map and the HTML report).
#
#   bench/scan_overhead.sh [BUILD_DIR]      default BUILD_DIR: build (preset release with the tools)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(realpath -m "${1:-$root/build}")
cmake --build "$build" --target qorvex qorvex-scan -j2 >/dev/null
work=$(mktemp -d /tmp/qorvex-scan-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
layer="$root/examples/nc-sids/areas.geojson"
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
now() { date +%s.%N; }

scan_t=() qorvex_t=() other_t=()
for i in 1 2 3 4 5; do
  t0=$(now)
  "$build/tools/qorvex-scan" "$layer" --id name --cases cases --population population --label label \
    --out "$work/out" >/dev/null 2>"$work/err"
  t1=$(now)
  scan_t+=("$(echo "$t1 - $t0" | bc -l)")
  other_t+=("$(sed -n 's/.*everything else \([0-9.]*\) s/\1/p' "$work/err")")
  rm -rf "$work/again" && cp -r "$work/out/inputs" "$work/again"
  t0=$(now)
  (cd "$work/again" && "$build/qorvex" /params.txt >/dev/null 2>&1)
  t1=$(now)
  qorvex_t+=("$(echo "$t1 - $t0" | bc -l)")
done
s=$(printf '%s\n' "${scan_t[@]}" | median)
q=$(printf '%s\n' "${qorvex_t[@]}" | median)
o=$(printf '%s\n' "${other_t[@]}" | median)
printf '# %s, %s hardware threads, load average: %s\n' "$(date -u '+%Y-%m-%d %H:%M UTC')" "$(nproc)" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'qorvex-scan wall %.3f s; qorvex on its inputs %.3f s; difference %.3f s; qorvex-scan besides the scan %.3f s\n' \
  "$s" "$q" "$(echo "$s - $q" | bc -l)" "$o"
