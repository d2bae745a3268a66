#!/usr/bin/env bash
# Builds qorvex and runs the flexible scan on the bundled North Carolina SIDS
# example; the report is written beside the example's input files.
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v cmake >/dev/null || ! command -v g++ >/dev/null; then
  apt-get update
  apt-get install -y cmake g++
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DQORVEX_TESTS=OFF
cmake --build build -j2 --target qorvex

cd examples/nc-sids
status=0
../../build/qorvex /params-flexible.txt || status=$?
echo
echo "Exit code: $status"
echo "Report: $(pwd)/results.txt (cluster list: results.txt.clt; map files: lambda.txt, node.txt, edge.txt)"
exit "$status"
