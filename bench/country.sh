#!/usr/bin/env bash
# Country-scale maps (a benchmark, not a test; not part of CI): a synthetic
# layer of ROWS x COLS squares (gendata.py squares: Poisson counts, a planted
# cluster of 3 x 3 squares at three times the rate) through qorvex-scan with
# flexible windows, --max-areas 10 (COUNTRY_MAXAREAS), 999 replicates and 2
# threads. Prints the
# time and the peak memory of each step (QORVEX_SCAN_STEPS), the whole run's
# wall time and peak memory (/usr/bin/time -v), the size of map.html and the
# time headless Chromium takes to load and draw it, checks that the most likely
# cluster is the planted one, and that qorvex on DIR/inputs repeats the run (up
# to 32767 areas; above that qorvex refuses the folder with its own message).
#
#   bench/country.sh [BUILD_DIR]                 default BUILD_DIR: build (preset release)
#   COUNTRY_SIZES="300x300" bench/country.sh     other grids (ROWSxCOLS; default 180x180 300x300)
#   COUNTRY_REPLICATES=99 bench/country.sh       fewer replicates
#   COUNTRY_SIZES=500x500 COUNTRY_MAXAREAS=8 bench/country.sh
#                                                250000 areas, windows of at most 8 areas
#
# Targets: 90000 areas end to end in at most 5 minutes and 2 GB; map.html at
# most 25 MB, drawn in under 10 s; 250000 areas with --max-areas 8 in at most
# 6 GB.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(realpath -m "${1:-$root/build}")
work=${COUNTRY_WORK:-/tmp/qorvex-country}
sizes=${COUNTRY_SIZES:-180x180 300x300}
replicates=${COUNTRY_REPLICATES:-999}
maxareas=${COUNTRY_MAXAREAS:-10}
scan="$build/tools/qorvex-scan"
[ -x "$scan" ] || { echo "no $scan: build the release preset first" >&2; exit 2; }
browser=$(command -v chromium || command -v chromium-browser || true)

# Headless Chromium loads the report and draws it into a screenshot: the best of three.
draw() {
  [ -n "$browser" ] || return 0
  local best= k s t
  for k in 1 2 3; do
    s=$(date +%s.%N)
    "$browser" --headless --no-sandbox --disable-gpu --disable-dev-shm-usage --hide-scrollbars \
      --user-data-dir="$work/chromium" --window-size=1400,1000 --screenshot="$2/shot.png" \
      "file://$1" >/dev/null 2>&1
    t=$(echo "$(date +%s.%N) - $s" | bc)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc)" = 1 ]; then best=$t; fi
  done
  printf '  Chromium, load and draw to a screenshot: %.1f s (best of 3)\n' "$best"
}

mkdir -p "$work"
echo "# $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) hardware threads, load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for size in $sizes; do
  rows=${size%x*}
  cols=${size#*x}
  n=$((rows * cols))
  data="$work/squares$n"
  rm -rf "$data"
  python3 "$here/gendata.py" squares "$rows" "$cols" "$data"
  echo
  echo "## $n areas ($rows x $cols), --max-areas $maxareas, $replicates replicates"
  QORVEX_SCAN_STEPS=1 /usr/bin/time -v -o "$data/time.txt" "$scan" "$data/squares.geojson" --id id \
    --cases cases --population population --max-areas "$maxareas" --replicates "$replicates" --threads 2 --yes \
    --out "$data/run" >"$data/stdout.txt" 2>"$data/stderr.txt"
  code=$?
  grep '^qorvex-scan: step' "$data/stderr.txt" | sed 's/^qorvex-scan: step /  /'
  wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$data/time.txt")
  peak=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$data/time.txt")
  echo "  whole run: exit $code, wall $wall, peak $((peak / 1024)) MB"
  if [ "$code" -ne 0 ]; then
    grep -v '^qorvex-scan: step' "$data/stderr.txt" | tail -2 | sed 's/^/  /'
    # The map and the HTML report of the layer all the same, from run files
    # made up for it (the planted squares as the one cluster).
    python3 "$here/gendata.py" squaresrun "$rows" "$cols" "$data"
    /usr/bin/time -v -o "$data/time-map.txt" "$build/tools/qorvex-map" --lambda "$data/lambda.txt" \
      --node "$data/node.txt" --layer "$data/squares.geojson" --id id --out "$data/map" >/dev/null 2>&1
    wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$data/time-map.txt")
    peak=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$data/time-map.txt")
    echo "  qorvex-map on the layer (map.png, .svg, .pdf, .html): wall $wall, peak $((peak / 1024)) MB"
    echo "  map.html: $(($(stat -c %s "$data/map.html") / 1024)) KB, map.svg: $(($(stat -c %s "$data/map.svg") / 1024)) KB, map.pdf: $(($(stat -c %s "$data/map.pdf") / 1024)) KB"
    draw "$data/map.html" "$data"
    continue
  fi
  planted=$(tr ' ' '\n' <"$data/planted.txt" | sort | tr '\n' ' ')
  found=$(sed -n '2p' "$data/run/clusters.csv" | awk -F, '{print $(NF-1)}' | tr -d '"' | tr ' ' '\n' | sort | tr '\n' ' ')
  inside=$(comm -12 <(tr ' ' '\n' <<<"$found" | grep .) <(tr ' ' '\n' <<<"$planted" | grep .) | wc -l)
  if [ "$planted" = "$found" ]; then
    echo "  most likely cluster: the planted 9 squares"
  elif [ "$inside" -eq "$(wc -w <<<"$found")" ] && [ "$inside" -eq "$maxareas" ]; then
    echo "  most likely cluster: $inside of the planted 9 squares (the most that a window holds)"
  else
    echo "  most likely cluster: $found (planted: $planted)"
  fi
  echo "  map.html: $(($(stat -c %s "$data/run/map.html") / 1024)) KB, map.svg: $(($(stat -c %s "$data/run/map.svg") / 1024)) KB, map.pdf: $(($(stat -c %s "$data/run/map.pdf") / 1024)) KB"
  draw "$data/run/map.html" "$data"
  cp "$data/run/report.txt" "$data/report-scan.txt"
  if [ "$n" -gt 32767 ]; then
    (cd "$data/run/inputs" && "$build/qorvex" /params.txt >"$data/qorvex.txt" 2>&1)
    echo "  qorvex on inputs/params.txt: exit $?, $(grep -o 'Read Error -- more than 32767 areas' "$data/qorvex.txt")"
  elif (cd "$data/run/inputs" && "$build/qorvex" /params.txt >/dev/null 2>&1) && diff <(grep -v '^Program \(run on\|completed\)\|^Total Running Time' "$data/report-scan.txt") \
    <(grep -v '^Program \(run on\|completed\)\|^Total Running Time' "$data/run/report.txt") >/dev/null; then
    echo "  qorvex on inputs/params.txt: the same report"
  else
    echo "  qorvex on inputs/params.txt: a DIFFERENT report"
  fi
  echo "  inputs/: $(ls "$data/run/inputs" | tr '\n' ' ')"
done
