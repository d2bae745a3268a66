#!/usr/bin/env bash
# Builds qorvex and every test twice (a Release build, then a build with
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs the whole test
# suite in each. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

# Install the toolchain only when something is missing.
if ! command -v cmake >/dev/null || ! command -v g++ >/dev/null ||
   [ ! -e /usr/include/gtest/gtest.h ]; then
  apt-get update
  apt-get install -y cmake g++ libgtest-dev
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DQORVEX_TESTS=ON
cmake --build build -j2
(cd build && ctest --output-on-failure --no-tests=error -j2)

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORVEX_SANITIZE=ON -DQORVEX_TESTS=ON
cmake --build build-asan -j2
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure --no-tests=error -j2)

echo "All tests passed (Release and sanitizer builds)."
