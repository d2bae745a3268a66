#!/usr/bin/env bash
# The tests of the QGIS plugin (qgis/quorvane): quorvane:scan in process with
# processing.run and headless with qgis_process.bin (the plugin zip of
# qgis/make-zip.sh in a private profile), compared with qorvex-scan's outputs
# on the NC layer; the checks, the messages and Cancel.
#
# The quorvane package comes from QUORVANE_PYTHONPATH (the folder that holds
# quorvane/, e.g. a virtual environment's site-packages), else from
# QUORVANE_VENV (a virtual environment it is installed in), else from the
# build tree build-python/python. qorvex-scan comes from QORVEX_SCAN_BIN,
# default build/tools/qorvex-scan. Installs qgis and python3-qgis when missing.
# Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ ! -x /usr/bin/qgis_process.bin ] || ! /usr/bin/python3 -c "import qgis.core" 2>/dev/null ||
   ! /usr/bin/python3 -c "import geopandas, pytest" 2>/dev/null || ! command -v zip >/dev/null; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends qgis python3-qgis \
    python3-geopandas python3-pytest zip
fi

if [ -z "${QUORVANE_PYTHONPATH:-}" ]; then
  if [ -n "${QUORVANE_VENV:-}" ]; then
    QUORVANE_PYTHONPATH=$("$QUORVANE_VENV/bin/python" -c \
      "import os, quorvane; print(os.path.dirname(os.path.dirname(quorvane.__file__)))")
  else
    QUORVANE_PYTHONPATH=$root/build-python/python
  fi
fi
if ! ls "$QUORVANE_PYTHONPATH"/quorvane/_core*.so >/dev/null 2>&1; then
  echo "test-qgis.sh: no built quorvane package in $QUORVANE_PYTHONPATH (set QUORVANE_PYTHONPATH or QUORVANE_VENV)" >&2
  exit 1
fi
export QUORVANE_PYTHONPATH
export QORVEX_SCAN_BIN=${QORVEX_SCAN_BIN:-$root/build/tools/qorvex-scan}
if [ ! -x "$QORVEX_SCAN_BIN" ]; then
  echo "test-qgis.sh: $QORVEX_SCAN_BIN is not built" >&2
  exit 1
fi

# Headless Qt, a runtime folder of its own, libpysal's import-time request to a
# closed port; no bytecode left in the source tree.
export QT_QPA_PLATFORM=offscreen HTTP_PROXY=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9
export PYTHONDONTWRITEBYTECODE=1
runtime=$(mktemp -d)
chmod 700 "$runtime"
trap 'rm -rf "$runtime"' EXIT
export XDG_RUNTIME_DIR=$runtime

echo "quorvane package: $QUORVANE_PYTHONPATH/quorvane; qorvex-scan: $QORVEX_SCAN_BIN"
(cd "$runtime" && /usr/bin/python3 -m pytest -q -p no:cacheprovider "$root/qgis/tests")
