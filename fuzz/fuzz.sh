#!/usr/bin/env bash
# Builds the libFuzzer targets and runs them.
#
#   fuzz/fuzz.sh build                 build every target into $FUZZ_BUILD (default build-fuzz)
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

need_tools() {
  # clang with the libFuzzer runtime (libclang_rt.fuzzer-x86_64.a, in Debian's
  # libclang-rt-14-dev).
  if ! command -v "$CXX" >/dev/null ||
     ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
    apt-get update
    apt-get install -y clang libclang-rt-14-dev
  fi
}

FLAGS=(-std=c++20 -O1 -g -ffp-contract=off -fno-fast-math -fno-omit-frame-pointer -pthread
       -I"$ROOT/src" -fno-sanitize-recover=undefined)

build() {
  need_tools
  mkdir -p "$BUILD/obj"
  local srcs=()
  for f in src/random/*.cpp src/scan/*.cpp src/data/*.cpp src/report/*.cpp src/driver/*.cpp; do
    [ "$(basename "$f")" = main.cpp ] && continue
    srcs+=("$f")
  done
  local objs=()
  for f in "${srcs[@]}"; do objs+=("$BUILD/obj/$(echo "$f" | tr / _).o"); done
  # Library objects in parallel (two jobs), rebuilt when the source or a header is newer.
  local newest_header
  newest_header=$(find src -name '*.h' -printf '%T@\n' | sort -n | tail -1)
  for i in "${!srcs[@]}"; do
    local o=${objs[$i]} s=${srcs[$i]}
    if [ ! -e "$o" ] || [ "$s" -nt "$o" ] ||
       awk -v h="$newest_header" -v o="$(stat -c %Y "$o")" 'BEGIN{exit !(h>o)}'; then
      printf '%s\0%s\0' "$s" "$o"
    fi
  done | xargs -0 -r -n2 -P2 sh -c \
    "$CXX ${FLAGS[*]} -fsanitize=fuzzer-no-link,address,undefined -c \"\$0\" -o \"\$1\""
  for t in "${TARGETS[@]}"; do
    "$CXX" "${FLAGS[@]}" -fsanitize=fuzzer,address,undefined "fuzz/$t.cpp" "${objs[@]}" \
      -o "$BUILD/$t"
  done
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
  *) sed -n '2,12p' "$0"; exit 2 ;;
esac
