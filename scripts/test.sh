#!/usr/bin/env bash
# Builds qorvex and every test twice (a Release build, then a build with
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs the whole test
# suite in each, then replays the fuzz corpora. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

# Install the toolchain only when something is missing.
# The companion commands need GDAL (with GEOS), cairo, CLI11 and a font for the
# maps; the test of the HTML report opens it in Debian's headless Chromium.
if ! command -v cmake >/dev/null || ! command -v g++ >/dev/null ||
   [ ! -e /usr/include/gtest/gtest.h ] || ! command -v pkg-config >/dev/null ||
   [ ! -e /usr/include/gdal/gdal.h ] || [ ! -e /usr/include/geos_c.h ] ||
   [ ! -e /usr/include/cairo/cairo.h ] || [ ! -e /usr/include/CLI/CLI.hpp ] ||
   [ ! -d /usr/share/fonts/truetype/dejavu ] || ! command -v chromium >/dev/null; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y cmake g++ libgtest-dev \
    pkg-config libgdal-dev libgeos-dev libcairo2-dev libcli11-dev fonts-dejavu-core chromium
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DQORVEX_TESTS=ON
cmake --build build -j2
(cd build && ctest --output-on-failure --no-tests=error -j2)

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORVEX_SANITIZE=ON -DQORVEX_TESTS=ON
cmake --build build-asan -j2
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure --no-tests=error -j2)

# Fuzz regression: build the libFuzzer targets with clang (installed from
# Debian's packages when missing) and replay each corpus, fuzzing each target
# for about a minute.
FUZZ_BUILD="$(pwd)/build-fuzz" fuzz/fuzz.sh replay 60

echo "All tests passed (Release and sanitizer builds, fuzz corpora replayed)."
