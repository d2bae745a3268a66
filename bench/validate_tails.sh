#!/usr/bin/env bash
# Statistical validation of the low-rate and two-sided scans on the NC map (not
# a test; not part of CI): null calibration, Gumbel against Monte Carlo
# p-values, and the power for a planted cluster. Prints Markdown tables.
#
#   bench/validate_tails.sh [PYTHON_BUILD]   default: build-python in the repository
#                                            (its python/ folder holds quorvane with _core)
#   VALID_NULL_SETS=1000 VALID_REPLICATES=999          null calibration
#   VALID_GUMBEL_SETS=4 VALID_GUMBEL_REPLICATES=9999   Gumbel: the observed data and this many null sets
#   VALID_POWER_SETS=1000 VALID_POWER_REPLICATES=999   power
#   VALID_SEED=20260  VALID_PARTS="calibration gumbel power"
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(realpath -m "${1:-$root/build-python}")
if ! ls "$build"/python/quorvane/_core*.so >/dev/null 2>&1; then
  echo "validate_tails.sh: no quorvane._core in $build/python/quorvane; build it with" >&2
  echo "  cmake -S . -B build-python -DCMAKE_BUILD_TYPE=Release -DQORVEX_PYTHON=ON -DQORVEX_TESTS=OFF && cmake --build build-python --target _core -j2" >&2
  exit 2
fi
cp "$root"/python/quorvane/*.py "$build/python/quorvane/"
PYTHONPATH="$build/python" exec "${PYTHON:-/usr/bin/python3}" "$here/validate_tails.py"
