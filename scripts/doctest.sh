#!/usr/bin/env bash
# Runs the examples of a page of the documentation: every fenced block
# marked `sh` runs in bash (-e -u -o pipefail) and every block marked `python`
# in the Python given with --python, in the order of the page, in one scratch
# folder where `build`, `examples` and `qgis` are links into the source tree.
# Blocks marked otherwise (`text`, `r`, none) are shown, not run. A block
# that fails stops the script with its status, after printing the block.
#
#   scripts/doctest.sh [--python PY] [--build DIR] PAGE.md...
#
# Without --python, /usr/bin/python3 runs the Python blocks, and the quorvane
# package must be importable by it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
python=/usr/bin/python3
build=$root/build
pages=()
while [ $# -gt 0 ]; do
  case $1 in
    --python) python=$2; shift 2 ;;
    --build) build=$(realpath "$2"); shift 2 ;;
    -*) echo "doctest.sh: unknown option $1" >&2; exit 2 ;;
    *) pages+=("$(realpath "$1")"); shift ;;
  esac
done
[ ${#pages[@]} -gt 0 ] || { echo "usage: scripts/doctest.sh [--python PY] [--build DIR] PAGE.md..." >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ln -s "$build" "$work/build"
ln -s "$root/examples" "$work/examples"
ln -s "$root/qgis" "$work/qgis"

count=0
for page in "${pages[@]}"; do
  n=0
  # Splits the page into numbered block files: NNN.sh, NNN.python.
  awk -v dir="$work" -v base="$(basename "$page" .md)" '
    /^```/ {
      if (inblock) { inblock = 0; close(file); next }
      lang = substr($0, 4); sub(/[ \t].*/, "", lang)
      inblock = 1
      if (lang == "sh" || lang == "python") {
        n++; file = sprintf("%s/%s.%03d.%s", dir, base, n, lang)
        printf "" > file
      } else file = "/dev/null"
      next
    }
    inblock { print >> file }
  ' "$page"
  for block in "$work/$(basename "$page" .md)".*.*; do
    [ -e "$block" ] || continue
    n=$((n + 1))
    case $block in
      *.sh) run=(bash -euo pipefail "$block") ;;
      *.python) run=("$python" "$block") ;;
    esac
    echo "--- $(basename "$page") example $n ($(basename "$block"))"
    if ! (cd "$work" && "${run[@]}"); then
      echo "doctest.sh: this example of $(basename "$page") failed:" >&2
      cat "$block" >&2
      exit 1
    fi
  done
  count=$((count + n))
done
echo "doctest.sh: ${count} examples ran"
