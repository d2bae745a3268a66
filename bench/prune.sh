#!/usr/bin/env bash
# The flexible scan with and without pruning (not a test; not part of CI):
# the NC example, the hexagonal 306-area grid and an irregular planar map of
# 281 areas and about 600 cases (bench/gendata.py planar), Poisson model, 999
# replicates, CLUSTERSIZE 15 .. 50, one and two threads. Each row runs the
# pruned search (the default) and the full search (QORVEX_SEARCH=full) side by
# side, alternately, and keeps the best of BENCH_REPS runs of each; the full
# search runs only up to BENCH_FULL_MAX areas (its time grows about eightfold
# every three areas). Each pair of runs is also checked for identical output.
# BENCH_TAILS gives the rates scanned (TAIL: high, low, both), BENCH_THREADS
# the thread counts, BENCH_PARAMS more parameter lines (separated by ';'),
# BENCH_PRUNED=pruned forces the pruned search where the default would not
# choose it.
#
#   bench/prune.sh [BUILD_DIR]      default BUILD_DIR: build-bench in the repository
#   BENCH_REPS=3 BENCH_FULL_MAX=20 BENCH_SIZES="15 20 25 30 40 50" BENCH_MAPS="nc hex306 planar281" bench/prune.sh
#   BENCH_TAILS="low both" BENCH_THREADS=1 BENCH_SIZES="15 20 30" BENCH_MAPS="nc hex306" bench/prune.sh
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(realpath -m "${1:-$root/build-bench}")
work=${BENCH_WORK:-/tmp/qorvex-bench}
reps=${BENCH_REPS:-3}
fullmax=${BENCH_FULL_MAX:-20}
sizes=${BENCH_SIZES:-15 20 25 30 40 50}
maps=${BENCH_MAPS:-nc hex306 planar281}
tails=${BENCH_TAILS:-high}
threadcounts=${BENCH_THREADS:-1 2}
moreparams=${BENCH_PARAMS:-}
prunedsearch=${BENCH_PRUNED:-auto}

(cd "$root" && cmake --preset bench -B "$build" >/dev/null)
cmake --build "$build" --target qorvex -j2 >/dev/null
bin="$build/qorvex"

mkdir -p "$work/data/nc"
nc="$root/examples/nc-sids"
cp "$nc/expected.txt" "$nc/cases.txt" "$nc/coords.txt" "$nc/matrix.txt" "$work/data/nc/"
[ -f "$work/data/hex306/matrix.txt" ] || python3 "$here/gendata.py" grid 17 18 "$work/data/hex306" hex
[ -f "$work/data/planar281/matrix.txt" ] || python3 "$here/gendata.py" planar 281 592 "$work/data/planar281"

# One run in a fresh folder: prints its wall time; the outputs stay in $2.
runone() {
  local data=$1 dir=$2 search=$3 params=$4
  rm -rf "$dir" && mkdir -p "$dir" && cp "$work/data/$data"/*.txt "$dir/"
  {
    echo "COORDINATES=coords.txt"
    echo "MATRIX=matrix.txt"
    echo "RESULTS=results.out"
    echo "LAMBDAFILE=lambda.out"
    echo "NODEFILE=node.out"
    echo "EDGEFILE=edge.out"
    echo "SIMCOUNT=999"
    echo "$params" | tr ';' '\n'
  } >"$dir/params.txt"
  local t0 t1
  t0=$(date +%s.%N)
  (cd "$dir" && QORVEX_SEARCH=$search "$bin" /params.txt >stdout.out 2>&1)
  t1=$(date +%s.%N)
  for f in "$dir"/*.out; do
    perl -pi -e 's/^(Program run on: |Program completed  : |Total Running Time : |Completed in )[^\r\n]*/${1}-/' "$f"
  done
  echo "$t1 - $t0" | bc
}

best() { printf '%s\n' "$@" | sort -g | head -1; }

printf '%-8s %4s %4s %7s %10s %10s %8s %s\n' map tail K threads full_s pruned_s ratio same
for tail in $tails; do
for data in $maps; do
  case "$data" in
    nc) extra="CASE=expected.txt" ;;
    *) extra="CASE=cases.txt;CARTESIAN=1" ;;
  esac
  for k in $sizes; do
    for threads in $threadcounts; do
      params="$extra;CLUSTERSIZE=$k;THREADS=$threads;TAIL=$tail${moreparams:+;$moreparams}"
      full=() pruned=()
      for ((i = 0; i < reps; i++)); do
        pruned+=("$(runone "$data" "$work/run-pruned" "$prunedsearch" "$params")")
        if [ "$k" -le "$fullmax" ]; then full+=("$(runone "$data" "$work/run-full" full "$params")"); fi
      done
      p=$(best "${pruned[@]}")
      if [ "${#full[@]}" -gt 0 ]; then
        f=$(best "${full[@]}")
        ratio=$(echo "scale=1; $f / $p" | bc)
        same=yes
        for out in "$work/run-full"/*.out; do
          cmp -s "$out" "$work/run-pruned/$(basename "$out")" || same=NO
        done
      else
        f=- ratio=- same=-
      fi
      [ "$f" = - ] || f=$(printf '%.2f' "$f")
      printf '%-8s %4s %4s %7s %10s %10.2f %8s %s\n' "$data" "$tail" "$k" "$threads" "$f" "$p" "$ratio" "$same"
    done
  done
done
done
