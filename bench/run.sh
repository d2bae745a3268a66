#!/usr/bin/env bash
# Benchmark suite (not a test; not part of CI). Builds qorvex and the pass-0
# benchmark program (CMake preset bench), generates the synthetic inputs, and runs every scenario
# with THREADS=1 and with all cores (THREADS=0).
#
#   bench/run.sh [BUILD_DIR]        default BUILD_DIR: build-bench in the repository
#   BENCH_ONLY=grid2000-flex bench/run.sh    run the scenarios whose names match
#                                            (several words: any of them)
#   BENCH_SIMD="scalar avx512" bench/run.sh  the vector paths of the one-thread rows
#                                            (default: scalar avx2 avx512; QORVEX_SIMD)
#
# Per scenario and thread setting it prints:
#   run_s     wall time of the whole qorvex run (load, all passes, report)
#   pass0_s   wall time of the pass-0 scan alone (every centre, every replicate)
#   windows   windows formed in pass 0 (with restriction: summed over the
#             searches of every replicate)
#   evals/s   window x replicate evaluations per second in pass 0, and per core
#   evals/cpu_s  the same per second of CPU time of the scan (steadier on a
#             machine that other work shares)
#   simd      the path of the table replay or of the direct evaluation's
#             cache reads (the one-thread rows run each path of BENCH_SIMD,
#             lowered to what the processor supports; the rows with all cores
#             the widest)
#   peak_MB   peak resident memory of the qorvex run
#
# The header also gives the processor's rate of table reads (gatherprobe):
# elements per second of 8-lane (AVX-512) and 4-lane (AVX2) gathers of doubles
# and of scalar loads, from a block in L1 and from one of 64 NC-wide rows.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(realpath -m "${1:-$root/build-bench}")
work=${BENCH_WORK:-/tmp/qorvex-bench}
only=${BENCH_ONLY:-}
paths=${BENCH_SIMD:-scalar avx2 avx512}

# qorvex and the benchmark program (bench/CMakeLists.txt) from the bench preset:
# a Release build with the same libraries and floating-point flags.
(cd "$root" && cmake --preset bench -B "$build" >/dev/null)
cmake --build "$build" --target qorvex qvbench gatherprobe -j"$(nproc)" >/dev/null

mkdir -p "$work/data"
nc="$root/examples/nc-sids"
[ -f "$work/data/grid2000/matrix.txt" ] || python3 "$here/gendata.py" grid 45 45 "$work/data/grid2000"
[ -f "$work/data/hex306/matrix.txt" ] || python3 "$here/gendata.py" grid 17 18 "$work/data/hex306" hex
[ -f "$work/data/ncbig/matrix.txt" ] || python3 "$here/gendata.py" scaled 160 "$nc" "$work/data/ncbig"
mkdir -p "$work/data/nc"
cp "$nc/cases.txt" "$nc/expected.txt" "$nc/coords.txt" "$nc/matrix.txt" "$work/data/nc/"

# name | data folder | parameter lines (separated by ';')
scenarios=(
  "nc-flex-tables|nc|CASE=expected.txt;MODEL=POISSON;SCANMETHOD=FLEXIBLE;CLUSTERSIZE=15"
  "nc-flex-restricted|nc|CASE=expected.txt;MODEL=POISSON;SCANMETHOD=FLEXIBLE;CLUSTERSIZE=15;STATTYPE=1"
  "nc-flex-binomial|nc|CASE=cases.txt;MODEL=BINOMIAL;SCANMETHOD=FLEXIBLE;CLUSTERSIZE=15"
  "ncbig-flex-poisson-direct|ncbig|CASE=cases.txt;MODEL=POISSON;SCANMETHOD=FLEXIBLE;CLUSTERSIZE=15"
  "grid2000-flex|grid2000|CASE=cases.txt;MODEL=POISSON;SCANMETHOD=FLEXIBLE;CLUSTERSIZE=10;CARTESIAN=1"
  "grid2000-circ|grid2000|CASE=cases.txt;MODEL=POISSON;SCANMETHOD=CIRCULAR;CLUSTERSIZE=200;CARTESIAN=1"
  "hex306-flex-cs20|hex306|CASE=cases.txt;MODEL=POISSON;SCANMETHOD=FLEXIBLE;CLUSTERSIZE=20;CARTESIAN=1"
)

field() { sed -n "s/.*[[:space:]]$1=\([^[:space:]]*\).*/\1/p" <<<" $2"; }

out="$work/results.txt"
{
  echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) hardware threads, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  # What the processor reads from a table per second in the replay's forms:
  # the bound of the vector paths' rate.
  "$build/gatherprobe" | sed 's/^/# /'
  printf '%-26s %7s %8s %8s %11s %10s %14s %12s %8s  %-16s %s\n' scenario threads run_s pass0_s windows evals/s evals/s/core evals/cpu_s peak_MB strategy simd
} | tee "$out"
for s in "${scenarios[@]}"; do
  IFS='|' read -r name data lines <<<"$s"
  if [ -n "$only" ]; then
    wanted=0
    read -ra words <<<"$only"
    for word in "${words[@]}"; do [[ "$name" == *$word* ]] && wanted=1; done
    [ "$wanted" = 1 ] || continue
  fi
  runs=()
  for p in $paths; do runs+=("1 $p"); done
  runs+=("0 ")
  for run in "${runs[@]}"; do
    read -r threads simd <<<"$run"
    dir="$work/runs/$name-$threads"
    rm -rf "$dir"
    mkdir -p "$dir"
    cp "$work/data/$data"/*.txt "$dir/"
    {
      echo "COORDINATES=coords.txt"
      echo "MATRIX=matrix.txt"
      echo "RESULTS=results.txt"
      echo "EDGEFILE=edge.txt"
      echo "SIMCOUNT=999"
      echo "RANSEED=5489"
      echo "THREADS=$threads"
      tr ';' '\n' <<<"$lines"
    } >"$dir/params.txt"
    line=$(cd "$dir" && QORVEX_SIMD=$simd "$build/qvbench" params.txt "$threads" 2>/dev/null)
    strategy=$(field strategy "$line")
    run=$(cd "$dir" && { QORVEX_SIMD=$simd /usr/bin/time -f '%e %M' "$build/qorvex" /params.txt >stdout.txt; } 2>&1 | tail -1)
    read -r run_s peak_kb <<<"$run"
    printf '%-26s %7s %8s %8s %11s %10s %14s %12s %8s  %-16s %s\n' "$name" "$(field threads "$line")" "$run_s" \
      "$(field seconds "$line")" "$(field windows "$line")" "$(field evals_per_s "$line")" \
      "$(field evals_per_s_core "$line")" "$(field evals_per_cpu_s "$line")" "$((peak_kb / 1024))" "$strategy" \
      "$(field simd "$line")" | tee -a "$out"
  done
done
echo "results also in $out"
