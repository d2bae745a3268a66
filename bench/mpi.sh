#!/usr/bin/env bash
# Benchmark of qorvex-mpi (not a test; not part of CI). On a map of the size of
# the New York census tracts (a 15 x 19 hexagonal grid, 285 areas, from
# gendata.py) with 999 replicates and the flexible scan, it times
#   qorvex THREADS=1, mpirun -np 1 qorvex-mpi, mpirun -np 2 qorvex-mpi (THREADS=1 each)
# checks that both MPI runs wrote what qorvex wrote (dates and times masked),
# and prints the speed-up of 2 ranks over 1. Then, for the scaling model, the
# cost of forming a window (pass 0 without replicates) and the windows that
# pass 0 forms and its time (qvbench, one thread) at smaller CLUSTERSIZE values.
#
#   bench/mpi.sh [BUILD_DIR]          default BUILD_DIR: build-bench-mpi
#   BENCH_CS=20                       CLUSTERSIZE of the timed runs
#   BENCH_COUNTS="10 12 14 16 18"     CLUSTERSIZE values of the window counts ("" skips them)
#   BENCH_ROUNDS=3                    rounds of the three timed settings, alternated
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(realpath -m "${1:-$root/build-bench-mpi}")
work=${BENCH_WORK:-/tmp/qorvex-bench}
cs=${BENCH_CS:-20}
counts=${BENCH_COUNTS-10 12 14 16 18}
rounds=${BENCH_ROUNDS:-3}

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
# wall: elapsed seconds; cpu: user + system seconds of every process of the run.
# The settings alternate over $rounds rounds, so that a change in what else
# the machine does meets each of them alike; the speed-up is the median of
# the rounds' ratios. Each MPI run's outputs are compared with qorvex's.
declare -A took cpu
ratios=()
for round in $(seq 1 "$rounds"); do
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
    printf 'round %d  %-8s wall %8.2f s   cpu %8.2f s\n' "$round" "$how" "$wall" "${cpu[$how]}"
    if [ "$how" != qorvex ]; then
      for f in stdout.txt stderr.txt results.txt results.txt.clt edge.txt lambda.txt node.txt; do
        if ! cmp -s <(mask "$dir/$f") <(mask "$work/runs/mpi-qorvex/$f"); then
          echo "$how: $f differs from qorvex's" >&2
          exit 1
        fi
      done
    fi
  done
  ratio=$(echo "${took[mpi1]} / ${took[mpi2]}" | bc -l)
  ratios+=("$ratio")
  printf 'round %d  speed-up of 2 ranks over 1: %.2f wall; work of 2 ranks / 1: %.3f cpu\n' "$round" \
    "$ratio" "$(echo "${cpu[mpi2]} / ${cpu[mpi1]}" | bc -l)"
done
median=$(printf '%s\n' "${ratios[@]}" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}')
printf 'speed-up of 2 ranks over 1 (median of %d rounds): %.2f (outputs identical to qorvex)\n' "$rounds" "$median"

# The cost of forming a window: pass 0 with no replicates (qvbench, one
# thread) forms every window and evaluates it for the observed data alone.
dir="$work/runs/mpi-form"
prepare "$dir" "$cs"
sed -i 's/^SIMCOUNT=.*/SIMCOUNT=0/' "$dir/params.txt"
line=$(cd "$dir" && "$build/qvbench" params.txt 1 2>/dev/null)
windows=$(sed -n 's/.*windows=\([0-9]*\).*/\1/p' <<<"$line")
seconds=$(sed -n 's/.*cpu_s=\([0-9.]*\).*/\1/p' <<<"$line")
printf 'forming a window (SIMCOUNT=0, CLUSTERSIZE %s): windows=%s cpu_s=%s -> %.1f ns per window\n' \
  "$cs" "$windows" "$seconds" "$(echo "$seconds * 1000000000 / $windows" | bc -l)"

if [ -n "$counts" ]; then
  echo "# pass 0 alone, one thread (qvbench): windows formed and time"
  for c in $counts; do
    dir="$work/runs/mpi-count-$c"
    prepare "$dir" "$c"
    line=$(cd "$dir" && "$build/qvbench" params.txt 1 2>/dev/null)
    printf 'CLUSTERSIZE %3s  %s\n' "$c" "$line"
  done
fi
