#!/usr/bin/env bash
# Builds the libFuzzer targets and runs them.
#
#   fuzz/fuzz.sh build                 build every target (CMake preset fuzz) into $FUZZ_BUILD
#                                      (default build-fuzz)
#   fuzz/fuzz.sh run MINUTES [NAME..]  fuzz each target (default: all) for MINUTES minutes,
#                                      one after another, growing fuzz/corpus/NAME
#   fuzz/fuzz.sh replay SECONDS        replay each corpus, then fuzz each target for SECONDS
#                                      seconds without keeping new inputs (regression check)
#   fuzz/fuzz.sh merge [NAME..]        minimise the corpora in place (-merge=1)
#
# One fuzzer runs at a time, in one process (no -jobs/-workers: the machine is shared). Crash inputs are written to $FUZZ_BUILD/artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${FUZZ_BUILD:-$ROOT/build-fuzz}
TARGETS=(${FUZZ_TARGETS:-fuzz_params fuzz_load fuzz_run})
CXX=${FUZZ_CXX:-clang++}
CXX_ARG=()
[ -n "${FUZZ_CXX:-}" ] && CXX_ARG=(-DCMAKE_CXX_COMPILER="$FUZZ_CXX")

need_tools() {
  # cmake, and clang with the libFuzzer runtime (libclang_rt.fuzzer-x86_64.a, in
  # Debian's libclang-rt-14-dev).
  if ! command -v cmake >/dev/null || ! command -v "$CXX" >/dev/null ||
     ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y cmake clang libclang-rt-14-dev
  fi
}

# The targets are CMake targets (fuzz/CMakeLists.txt) of the fuzz preset, built
# into $BUILD; options given to an earlier configure of the folder (for
# example -DQORVEX_WERROR=ON) are kept.
build() {
  need_tools
  cmake --preset fuzz -B "$BUILD" "${CXX_ARG[@]}" >/dev/null
  cmake --build "$BUILD" -j2 --target "${TARGETS[@]}"
  echo "fuzz targets built in $BUILD"
}

selected() { if [ $# -gt 0 ]; then echo "$@"; else echo "${TARGETS[@]}"; fi; }

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
COMMON=(-close_fd_mask=3 -rss_limit_mb=2560 -timeout=20 -max_len=8192)

case "${1:-}" in
  build) build ;;
  run)
    minutes=${2:?minutes}; shift 2
    build
    mkdir -p "$BUILD/artifacts"
    for t in $(selected "$@"); do
      mkdir -p "$ROOT/fuzz/corpus/$t"
      "$BUILD/$t" "${COMMON[@]}" -max_total_time=$((minutes * 60)) -print_final_stats=1 \
        -artifact_prefix="$BUILD/artifacts/$t-" "$ROOT/fuzz/corpus/$t"
    done ;;
  replay)
    seconds=${2:-60}
    build
    mkdir -p "$BUILD/artifacts" "$BUILD/scratch-corpus"
    for t in "${TARGETS[@]}"; do
      # New inputs go to a scratch folder first, so the committed corpus is only read.
      rm -rf "$BUILD/scratch-corpus/$t"; mkdir -p "$BUILD/scratch-corpus/$t"
      # The progress lines of new inputs are left out of the log; findings show in full.
      "$BUILD/$t" "${COMMON[@]}" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$BUILD/artifacts/$t-" "$BUILD/scratch-corpus/$t" "$ROOT/fuzz/corpus/$t" \
        2>&1 | grep -vE '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse)[[:space:]]'
      echo "$t: corpus replayed and fuzzed for $seconds s without a finding"
    done ;;
  merge)
    shift
    build
    for t in $(selected "$@"); do
      rm -rf "$BUILD/merge-$t"; mkdir -p "$BUILD/merge-$t"
      "$BUILD/$t" -merge=1 -close_fd_mask=3 -max_len=8192 "$BUILD/merge-$t" "$ROOT/fuzz/corpus/$t"
      rm -rf "$ROOT/fuzz/corpus/$t"; mv "$BUILD/merge-$t" "$ROOT/fuzz/corpus/$t"
    done ;;
  *) sed -n '2,14p' "$0"; exit 2 ;;
esac
