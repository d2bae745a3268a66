#!/usr/bin/env bash
# Benchmark (not a test; not part of CI): what the Python package quorvane adds
# to the scan of the bundled NC example (Poisson, flexible windows, CLUSTERSIZE
# 15, 999 replicates, seed 5489: examples/nc-sids/params-flexible.txt) over the
# qorvex program on the same study. Each round runs, one after the other:
#
#   qorvex     `qorvex /params.txt` in a scratch copy of examples/nc-sids (the
#              example's parameter file plus THREADS): wall time of the process,
#              which reads the files, runs every pass and writes the report and
#              the map files
#   py_scan    quorvane.scan() on the frame that examples/python/nc_sids.py
#              builds from the same files (GAL neighbours), timed alone with
#              time.perf_counter(): the GAL file, the checks, the arrays, the
#              engine's passes and the result tables
#   py_proc    wall time of that whole Python process (interpreter start, import
#              of pandas and quorvane, reading the files, the scan)
#   engine     qorvex's own "Completed in N seconds." (whole seconds only)
#
# and prints every round, the best of each over the rounds and the ratios
# py_scan / qorvex and py_proc / qorvex of the bests. The two sides alternate
# so that a change in the machine's load falls on both. It fails unless both
# find the same most likely cluster: the report's first "Statistic value" and
# "Monte Carlo rank" against the first cluster's statistic (%g) and mc_rank.
#
#   bench/python_overhead.sh [BUILD_DIR [PYTHONPATH]]
#       BUILD_DIR   holds qorvex (default: build, the release preset)
#       PYTHONPATH  where quorvane is importable (default: build-python/python)
#   BENCH_ROUNDS=5      rounds (best of them)
#   BENCH_THREADS=1     threads of both: THREADS= for qorvex, threads= for scan()
#   BENCH_PYTHON=/usr/bin/python3
#
# Nothing is built and nothing in the repository is written.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(realpath -m "${1:-$root/build}")
pypath=$(realpath -m "${2:-$root/build-python/python}")
rounds=${BENCH_ROUNDS:-5}
threads=${BENCH_THREADS:-1}
python=${BENCH_PYTHON:-/usr/bin/python3}
qorvex="$build/qorvex"
[[ -x $qorvex ]] || { echo "no $qorvex: build the release preset first" >&2; exit 1; }
[[ $rounds =~ ^[1-9][0-9]*$ ]] || { echo "BENCH_ROUNDS must be a positive whole number" >&2; exit 1; }
[[ $threads =~ ^[0-9]+$ ]] || { echo "BENCH_THREADS must be a whole number" >&2; exit 1; }

work=$(mktemp -d /tmp/qorvex-python-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
cp -r "$root/examples/nc-sids" "$work/nc"
{ cat "$work/nc/params-flexible.txt"; echo "THREADS=$threads"; } >"$work/nc/params.txt"

cat >"$work/scan.py" <<'EOF'
import pathlib
import sys
import time

import pandas as pd

import quorvane

nc, threads = pathlib.Path(sys.argv[1]), int(sys.argv[2])
coords = pd.read_csv(nc / "coords.txt", sep=" ", names=["id", "lat", "lon"], index_col=0)
counts = pd.read_csv(nc / "expected.txt", sep=" ", names=["id", "cases", "expected"], index_col=0)
frame = coords.join(counts)
frame.index = frame.index.astype(str)
t0 = time.perf_counter()
result = quorvane.scan(frame, cases="cases", expected="expected", coords=("lon", "lat"),
                       neighbours=str(nc / "neighbours.gal"), max_areas=15, replicates=999,
                       seed=5489, threads=threads)
t1 = time.perf_counter()
first = result.clusters.iloc[0]
print(f"{t1 - t0:.6f} {'%g' % first['statistic']} {int(first['mc_rank'])}")
EOF

now() { date +%s.%N; }
best() { sort -g | head -1; }

q_t=() s_t=() p_t=()
printf '# %s, %s hardware threads, load average: %s; THREADS=%s, %s rounds\n' \
  "$(date -u '+%Y-%m-%d %H:%M UTC')" "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)" "$threads" "$rounds"
printf '%-6s %10s %10s %10s %8s   %s\n' round qorvex_s py_scan_s py_proc_s engine most-likely
for ((r = 1; r <= rounds; r++)); do
  rm -f "$work/nc/results.txt"
  t0=$(now)
  (cd "$work/nc" && "$qorvex" /params.txt >"$work/qorvex.out" 2>"$work/qorvex.err") ||
    { echo "qorvex failed:" >&2; cat "$work/qorvex.err" >&2; exit 1; }
  t1=$(now)
  q=$(echo "$t1 - $t0" | bc -l)
  # The report's lines end in CR LF.
  engine=$(tr -d '\r' <"$work/qorvex.out" | sed -n 's/^Completed in \([0-9]*\) seconds\./\1 s/p')
  q_stat=$(tr -d '\r' <"$work/nc/results.txt" | sed -n 's/^  Statistic value \.*: //p' | head -1)
  q_rank=$(tr -d '\r' <"$work/nc/results.txt" | sed -n 's/^  Monte Carlo rank \.*: \([0-9]*\)\/.*/\1/p' | head -1)

  t0=$(now)
  out=$(cd "$work" && PYTHONPATH="$pypath${PYTHONPATH:+:$PYTHONPATH}" "$python" "$work/scan.py" "$work/nc" \
    "$threads" 2>"$work/python.err") || { echo "the Python scan failed:" >&2; cat "$work/python.err" >&2; exit 1; }
  t1=$(now)
  p=$(echo "$t1 - $t0" | bc -l)
  read -r s p_stat p_rank <<<"$out"

  if [[ -z $q_stat || $q_stat != "$p_stat" || $q_rank != "$p_rank" ]]; then
    echo "different most likely clusters: qorvex statistic ${q_stat:-none} rank ${q_rank:-none}," \
      "quorvane statistic $p_stat rank $p_rank" >&2
    exit 1
  fi
  q_t+=("$q") s_t+=("$s") p_t+=("$p")
  printf '%-6s %10.3f %10.3f %10.3f %8s   statistic %s, rank %s\n' "$r" "$q" "$s" "$p" "${engine:-?}" \
    "$q_stat" "$q_rank"
done

q=$(printf '%s\n' "${q_t[@]}" | best)
s=$(printf '%s\n' "${s_t[@]}" | best)
p=$(printf '%s\n' "${p_t[@]}" | best)
printf '%-6s %10.3f %10.3f %10.3f\n' best "$q" "$s" "$p"
printf 'py_scan / qorvex %.3f (scan() %+.3f s against the whole qorvex run); py_proc / qorvex %.3f\n' \
  "$(echo "$s / $q" | bc -l)" "$(echo "$s - $q" | bc -l)" "$(echo "$p / $q" | bc -l)"
