#!/usr/bin/env bash
# Builds the QGIS plugin zip (Plugins > Manage and Install Plugins > Install
# from ZIP): the plugin folder quorvane/ with, in quorvane/lib/, a copy of the
# built quorvane Python package, so that QGIS needs nothing else from Quorvane.
#
#   qgis/make-zip.sh [--package DIR | --no-package] [OUT.zip]
#
# DIR is the built package folder (holding __init__.py and _core*.so); by
# default the first of $QUORVANE_PYTHONPATH/quorvane and build-python/python/quorvane.
# OUT defaults to build-qgis/quorvane-qgis-VERSION.zip. The compiled module is
# for the Python and the libraries it was built with (Debian 12: Python 3.11,
# GDAL 3.6, GEOS 3.11); --no-package leaves it out, and the plugin then uses a
# package installed with pip or set in the Processing options.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
package=
bundle=1
out=
while [ $# -gt 0 ]; do
  case "$1" in
    --package) package=$2; shift 2 ;;
    --no-package) bundle=0; shift ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "make-zip.sh: unknown option $1" >&2; exit 1 ;;
    *) out=$1; shift ;;
  esac
done
version=$(sed -n 's/^version=//p' "$here/quorvane/metadata.txt")
[ -n "$out" ] || out="$root/build-qgis/quorvane-qgis-$version.zip"

if [ "$bundle" = 1 ] && [ -z "$package" ]; then
  for d in ${QUORVANE_PYTHONPATH:+"$QUORVANE_PYTHONPATH/quorvane"} "$root/build-python/python/quorvane"; do
    if [ -f "$d/__init__.py" ] && ls "$d"/_core*.so >/dev/null 2>&1; then package=$d; break; fi
  done
  if [ -z "$package" ]; then
    echo "make-zip.sh: no built quorvane package (build it with QORVEX_PYTHON, give --package DIR, or --no-package)" >&2
    exit 1
  fi
fi
if [ "$bundle" = 1 ] && { [ ! -f "$package/__init__.py" ] || ! ls "$package"/_core*.so >/dev/null 2>&1; }; then
  echo "make-zip.sh: $package holds no built quorvane package (__init__.py and _core*.so)" >&2
  exit 1
fi

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/quorvane"
for f in __init__.py plugin.py provider.py algorithm.py library.py styles.py metadata.txt icon.svg; do
  cp "$here/quorvane/$f" "$stage/quorvane/"
done
if [ "$bundle" = 1 ]; then
  mkdir -p "$stage/quorvane/lib"
  cp "$package"/__init__.py "$package"/_core*.so "$stage/quorvane/lib/"
  for f in "$package"/*.py; do cp "$f" "$stage/quorvane/lib/"; done
fi
mkdir -p "$(dirname "$out")"
out=$(cd "$(dirname "$out")" && pwd)/$(basename "$out")
rm -f "$out"
(cd "$stage" && zip -q -r -X "$out" quorvane)
echo "$out"
