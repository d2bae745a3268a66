#!/usr/bin/env bash
# qorvex-scan's time estimate against the scan's real time (not a test; not
# part of CI): the bundled NC layer and the hexagonal 306-area grid
# (gendata.py grid 17 18 ... hex, as a layer), 999 replicates, the flexible
# scan at several sizes, the circular scan, the restriction and the binomial
# model. Each row runs the scan once to learn its real time T (the best of
# BENCH_REPS runs), then again with the estimate taken after a fifth of T
# (QORVEX_SCAN_SAMPLE), as a longer scan is estimated from its first seconds;
# ratio = estimate / T, which should lie within 0.5 .. 2.
#
#   bench/estimate.sh [BUILD_DIR]      default BUILD_DIR: build in the repository
#   BENCH_REPS=3 BENCH_SHARE=0.2 bench/estimate.sh
#   BENCH_LONG=1 bench/estimate.sh     scans of 10 s to a few minutes instead, each run
#                                      once with the default sample of 3 s
#   BENCH_THREADS=2 bench/estimate.sh  the scans' --threads (default: qorvex-scan's)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(realpath -m "${1:-$root/build}")
work=${BENCH_WORK:-/tmp/qorvex-bench-estimate}
reps=${BENCH_REPS:-3}
share=${BENCH_SHARE:-0.2}
scan="$build/tools/qorvex-scan"
[ -x "$scan" ] || { echo "no $scan: build the release preset first" >&2; exit 2; }

mkdir -p "$work"
[ -f "$work/hex306/matrix.txt" ] || python3 "$here/gendata.py" grid 17 18 "$work/hex306" hex
[ -f "$work/hexlayer/layer.geojson" ] || python3 "$here/gendata.py" layer "$work/hex306" "$work/hexlayer"

nc="$root/examples/nc-sids/areas.geojson --id name --cases cases --population population"
hex="$work/hexlayer/layer.geojson --planar --neighbours $work/hexlayer/neighbours.gal --id name --cases cases --expected expected"

# The scan's seconds of one run ("scan X s"), and the estimate if one was made.
runone() {
  local sample=$1
  shift
  QORVEX_SCAN_SAMPLE=$sample "$scan" "$@" ${BENCH_THREADS:+--threads $BENCH_THREADS} --yes --out "$work/out" \
    2>"$work/err.txt" >/dev/null
  local real est
  real=$(sed -n 's/^qorvex-scan: scan \([0-9.]*\) s,.*/\1/p' "$work/err.txt")
  est=$(sed -n 's/^qorvex-scan: estimated time [^(]*(\([0-9.e+]*\) s,.*/\1/p' "$work/err.txt")
  echo "$real ${est:--}"
}

if [ "${BENCH_LONG:-0}" = 1 ]; then
  # Longer scans: the full search (QORVEX_SEARCH=full) at sizes where it takes
  # seconds to minutes, and the pruned search at large windows; the estimate
  # made after the default sample, as a user meets it.
  printf '%-6s %-44s %8s %8s %6s\n' map settings real_s est_s ratio
  while IFS='|' read -r map search settings; do
    layer=$nc
    [ "$map" = hex ] && layer=$hex
    QORVEX_SEARCH=$search "$scan" $layer $settings ${BENCH_THREADS:+--threads $BENCH_THREADS} --yes \
      --out "$work/out" 2>"$work/err.txt" >/dev/null
    real=$(sed -n 's/^qorvex-scan: scan \([0-9.]*\) s,.*/\1/p' "$work/err.txt")
    est=$(sed -n 's/^qorvex-scan: estimated time [^(]*(\([0-9.e+]*\) s,.*/\1/p' "$work/err.txt")
    ratio=-
    [ -n "$est" ] && ratio=$(echo "scale=2; $est / $real" | bc)
    printf '%-6s %-44s %8s %8s %6s\n' "$map" "QORVEX_SEARCH=$search $settings" "$real" "${est:--}" "$ratio"
  done <<'EOF2'
nc|full|--max-areas 20
nc|full|--max-areas 21
nc|pruned|--max-areas 40
nc|pruned|--max-areas 50
nc|full|--restricted 0.5 --max-areas 30
hex|full|--max-areas 18
hex|pruned|--max-areas 50
EOF2
  exit 0
fi

printf '%-6s %-28s %8s %8s %8s %6s\n' map settings real_s sample_s est_s ratio
for map in nc hex; do
  for settings in "--max-areas 10" "--max-areas 15" "--max-areas 20" "--max-areas 30" "--window circular" \
    "--restricted" "--restricted --max-areas 30" "--model binomial"; do
    if [ "$map" = hex ] && [ "$settings" = "--model binomial" ]; then continue; fi  # expected counts only
    layer=$nc
    [ "$map" = hex ] && layer=$hex
    best=
    for ((i = 0; i < reps; i++)); do
      read -r real _ < <(runone 1000 $layer $settings)
      if [ -z "$best" ] || [ "$(echo "$real < $best" | bc)" = 1 ]; then best=$real; fi
    done
    at=$(echo "scale=3; $best * $share" | bc)
    read -r _ est < <(runone "$at" $layer $settings)
    ratio=-
    [ "$est" != - ] && ratio=$(echo "scale=2; $est / $best" | bc)
    printf '%-6s %-28s %8s %8s %8s %6s\n' "$map" "$settings" "$best" "$at" "$est" "$ratio"
  done
done
