#!/usr/bin/env bash
# Builds qorvex and every companion command (qorvex-prep, qorvex-map,
# qorvex-scan) and runs the flexible scan on the bundled North Carolina SIDS
# example; the report is written beside the example's input files. Then
# qorvex-map draws the clusters on the county polygons (map.svg, map.png,
# map.pdf) and writes the HTML report map.html beside them. Last, qorvex-scan
# does the same in one command from the layer alone, into examples/nc-sids/scan/.
set -euo pipefail
cd "$(dirname "$0")/.."

# qorvex needs only cmake and g++; the companions need GDAL (with GEOS), cairo,
# CLI11 and a font.
if ! command -v cmake >/dev/null || ! command -v g++ >/dev/null || ! command -v pkg-config >/dev/null ||
   [ ! -e /usr/include/gdal/gdal.h ] || [ ! -e /usr/include/geos_c.h ] ||
   [ ! -e /usr/include/cairo/cairo.h ] || [ ! -e /usr/include/CLI/CLI.hpp ] ||
   [ ! -d /usr/share/fonts/truetype/dejavu ]; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y cmake g++ \
    pkg-config libgdal-dev libgeos-dev libcairo2-dev libcli11-dev fonts-dejavu-core
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DQORVEX_TESTS=OFF
cmake --build build -j2 --target qorvex qorvex-prep qorvex-map qorvex-scan

cd examples/nc-sids
status=0
../../build/qorvex /params-flexible.txt || status=$?
echo
echo "Exit code: $status"
echo "Report: $(pwd)/results.txt (cluster list: results.txt.clt; map files: lambda.txt, node.txt, edge.txt)"
if [ "$status" -eq 0 ]; then
  ../../build/tools/qorvex-map --params params-flexible.txt --layer areas.geojson --id name --label label \
    --title "NC SIDS 1974-78: flexible scan, Poisson model" --out map
  echo "Map: $(pwd)/map.png (also map.svg, map.pdf); report: $(pwd)/map.html"
  echo
  ../../build/tools/qorvex-scan areas.geojson --id name --cases cases --population population --label label --out scan
  echo "From the layer in one command: $(pwd)/scan (report.txt, clusters.csv, areas.csv, results.gpkg, map.*)"
fi
exit "$status"
