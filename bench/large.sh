#!/usr/bin/env bash
# Large maps (a benchmark, not a test; not part of CI): queen grids of
# 2000, 10000 and 32761 areas in planar coordinates, Poisson, flexible windows,
# CLUSTERSIZE 10, SIMCOUNT 99, two threads, read once from the matrix file and
# once from the neighbour file (NEIGHBOURS). Prints the wall time and the peak
# resident memory of each whole qorvex run (from /usr/bin/time -v) and checks
# that both inputs give the same results file.
#
#   bench/large.sh [BUILD_DIR]        default BUILD_DIR: build-bench in the repository
#   LARGE_SIZES="40x50 100x100" bench/large.sh     other grids (ROWSxCOLS)
#
# The matrix file of the 181 x 181 grid is about 2 GB: the data live under
# $LARGE_WORK (default /tmp/qorvex-large) and every matrix file is removed
# after its runs.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(realpath -m "${1:-$root/build-bench}")
work=${LARGE_WORK:-/tmp/qorvex-large}
sizes=${LARGE_SIZES:-40x50 100x100 181x181}

(cd "$root" && cmake --preset bench -B "$build" >/dev/null)
cmake --build "$build" --target qorvex -j2 >/dev/null

out="$work/results.txt"
mkdir -p "$work"
{
  echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) hardware threads, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  printf '%-8s %-10s %10s %9s %8s\n' areas input file_MB wall_s peak_MB
} | tee "$out"
for size in $sizes; do
  rows=${size%x*}
  cols=${size#*x}
  n=$((rows * cols))
  data="$work/queen$n"
  rm -rf "$data"
  python3 "$here/gendata.py" queen "$rows" "$cols" "$data"
  for input in matrix gal; do
    dir="$data/run-$input"
    mkdir -p "$dir"
    {
      echo "CASE=../cases.txt"
      echo "COORDINATES=../coords.txt"
      if [ "$input" = matrix ]; then echo "MATRIX=../matrix.txt"; else echo "NEIGHBOURS=../neighbours.gal"; fi
      echo "RESULTS=results.txt"
      echo "EDGEFILE=edge.txt"
      echo "MODEL=POISSON"
      echo "SCANMETHOD=FLEXIBLE"
      echo "CLUSTERSIZE=10"
      echo "SIMCOUNT=99"
      echo "RANSEED=5489"
      echo "CARTESIAN=1"
      echo "THREADS=2"
    } >"$dir/params.txt"
    file=$data/matrix.txt
    [ "$input" = gal ] && file=$data/neighbours.gal
    size_mb=$(( $(stat -c %s "$file") / 1048576 ))
    (cd "$dir" && /usr/bin/time -v "$build/qorvex" /params.txt >stdout.txt 2>time.txt) || {
      echo "qorvex failed on $n areas ($input): see $dir" >&2
      exit 1
    }
    wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$dir/time.txt" |
      awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; printf "%.1f", s }')
    peak=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$dir/time.txt")
    printf '%-8s %-10s %10s %9s %8s\n' "$n" "$input" "$size_mb" "$wall" "$((peak / 1024))" | tee -a "$out"
  done
  # Same report apart from the line that names the adjacency file and the clock lines.
  clean() { grep -v -e 'Matrix File' -e 'Neighbour File' -e 'Program run on' -e 'Program completed' -e 'Total Running Time' "$1"; }
  if ! cmp -s <(clean "$data/run-matrix/results.txt") <(clean "$data/run-gal/results.txt"); then
    echo "the matrix and the neighbour file gave different results on $n areas" >&2
    exit 1
  fi
  rm -f "$data/matrix.txt"
done
echo "results also in $out"
