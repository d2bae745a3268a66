#!/usr/bin/env bash
# Benchmark of qorvex-mpi (not a test; not part of CI). On a map of the size of
# the New York census tracts (a 15 x 19 hexagonal grid, 285 areas, from
# gendata.py) with 999 replicates and the flexible scan, it times
#   qorvex THREADS=1, mpirun -np 1 qorvex-mpi, mpirun -np 2 qorvex-mpi (THREADS=1 each)
# checks that both MPI runs wrote what qorvex wrote (dates and times masked),
# and prints the speed-up of 2 ranks over 1. Then, for the scaling model, the
# windows that pass 0 forms and its time (qvbench, one thread) at smaller
# CLUSTERSIZE values.
#
#   bench/mpi.sh [BUILD_DIR]          default BUILD_DIR: build-bench-mpi
#   BENCH_CS=20                       CLUSTERSIZE of the timed runs
#   BENCH_COUNTS="10 12 14 16 18"     CLUSTERSIZE values of the window counts ("" skips them)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(realpath -m "${1:-$root/build-bench-mpi}")
work=${BENCH_WORK:-/tmp/qorvex-bench}
cs=${BENCH_CS:-20}
counts=${BENCH_COUNTS-10 12 14 16 18}

(cd "$root" && cmake --preset bench -B "$build" -DQORVEX_MPI=ON >/dev/null)
cmake --build "$build" --target qorvex qorvex-mpi qvbench -j2 >/dev/null

data="$work/data/hex285"
[ -f "$data/matrix.txt" ] || python3 "$here/gendata.py" grid 15 19 "$data" hex

# A run folder with the parameter file for CLUSTERSIZE $2.
prepare() {
  rm -rf "$1"
  mkdir -p "$1"
  cp "$data"/*.txt "$1/"
  printf '%s\n' CASE=cases.txt COORDINATES=coords.txt MATRIX=matrix.txt RESULTS=results.txt \
    EDGEFILE=edge.txt LAMBDAFILE=lambda.txt NODEFILE=node.txt MODEL=POISSON SCANMETHOD=FLEXIBLE \
    "CLUSTERSIZE=$2" SIMCOUNT=999 RANSEED=5489 CARTESIAN=1 THREADS=1 >"$1/params.txt"
}
mask() { perl -pe 's/^(Program run on: |Program completed  : |Total Running Time : |Completed in )[^\r\n]*/${1}MASKED/' "$1"; }

echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) hardware threads, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "# hex285 (285 areas), Poisson, flexible, CLUSTERSIZE $cs, 999 replicates, THREADS=1 per process"
# wall: elapsed seconds; cpu: user + system seconds of every process of the run
# (on a machine shared with other work the wall times say little; the CPU
# times show the work each setting does).
declare -A took cpu
for how in qorvex mpi1 mpi2; do
  dir="$work/runs/mpi-$how"
  prepare "$dir" "$cs"
  case $how in
    qorvex) cmd=("$build/qorvex" /params.txt) ;;
    mpi1) cmd=(mpirun -np 1 --allow-run-as-root "$build/qorvex-mpi" /params.txt) ;;
    mpi2) cmd=(mpirun -np 2 --allow-run-as-root "$build/qorvex-mpi" /params.txt) ;;
  esac
  (cd "$dir" && /usr/bin/time -o time.txt -f '%e %U %S' "${cmd[@]}" >stdout.txt 2>stderr.txt)
  read -r wall user sys <"$dir/time.txt"
  took[$how]=$wall
  cpu[$how]=$(echo "$user + $sys" | bc)
  printf '%-8s wall %8.2f s   cpu %8.2f s\n' "$how" "$wall" "${cpu[$how]}"
  if [ "$how" != qorvex ]; then
    for f in stdout.txt stderr.txt results.txt results.txt.clt edge.txt lambda.txt node.txt; do
      if ! cmp -s <(mask "$dir/$f") <(mask "$work/runs/mpi-qorvex/$f"); then
        echo "$how: $f differs from qorvex's" >&2
        exit 1
      fi
    done
  fi
done
printf 'speed-up of 2 ranks over 1: %.2f wall (outputs identical to qorvex); work of 2 ranks / 1: %.3f cpu\n' \
  "$(echo "${took[mpi1]} / ${took[mpi2]}" | bc -l)" "$(echo "${cpu[mpi2]} / ${cpu[mpi1]}" | bc -l)"

if [ -n "$counts" ]; then
  echo "# pass 0 alone, one thread (qvbench): windows formed and time"
  for c in $counts; do
    dir="$work/runs/mpi-count-$c"
    prepare "$dir" "$c"
    line=$(cd "$dir" && "$build/qvbench" params.txt 1 2>/dev/null)
    printf 'CLUSTERSIZE %3s  %s\n' "$c" "$line"
  done
fi
