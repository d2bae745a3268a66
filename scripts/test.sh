#!/usr/bin/env bash
# The test command (CI runs it too). Builds qorvex and every test from the
# CMake presets, with warnings as errors, and runs them:
#   1. release     Release build with qorvex-mpi, every test (the MPI ones under
#                  mpirun with 2 and 3 ranks)
#   2. asan-ubsan  AddressSanitizer + UndefinedBehaviorSanitizer build of qorvex
#                  and the engine's tests (the companion commands, thin over
#                  GDAL, GEOS and cairo, are tested in the release build), and
#                  the committed fuzz corpora replayed (fuzzing itself is
#                  fuzz/fuzz.sh's, run by hand or on a schedule)
#   3. tsan        ThreadSanitizer build, the tests of the threaded scan (label threads)
#   4. a configure without GDAL, GEOS and cairo, which must leave out only the
#      companion commands
#   5. format      scripts/format.sh --check: every C++ source formatted
#   6. python      the Python package quorvane (pybind11), installed with pip into a
#                  virtual environment, and its tests (pytest)
#   7. guide       every example of the user's guide (scripts/doctest.sh)
#   8. qgis        the QGIS plugin on that package (scripts/test-qgis.sh installs QGIS)
# Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

# Install the toolchain only when something is missing. The companion commands
# need GDAL (with GEOS), cairo, CLI11 and a font for the maps; the test of the
# HTML report opens it in Debian's headless Chromium; qorvex-mpi and its tests
# need OpenMPI (libopenmpi-dev, openmpi-bin); the format check clang-format.
if ! command -v cmake >/dev/null || ! command -v g++ >/dev/null ||
   [ ! -e /usr/include/gtest/gtest.h ] || ! command -v pkg-config >/dev/null ||
   [ ! -e /usr/include/gdal/gdal.h ] || [ ! -e /usr/include/geos_c.h ] ||
   [ ! -e /usr/include/cairo/cairo.h ] || [ ! -e /usr/include/CLI/CLI.hpp ] ||
   [ ! -d /usr/share/fonts/truetype/dejavu ] || ! command -v chromium >/dev/null ||
   ! command -v clang-format >/dev/null || ! command -v mpirun >/dev/null ||
   ! ls /usr/lib/*/openmpi/include/mpi.h >/dev/null 2>&1; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y cmake g++ libgtest-dev \
    pkg-config libgdal-dev libgeos-dev libcairo2-dev libcli11-dev fonts-dejavu-core chromium \
    clang-format libopenmpi-dev openmpi-bin
fi

step() { printf '\n=== %s\n' "$*"; }

# The Python module, built in the release build, needs Debian's pybind11-dev;
# the package's install venv and pip, and its tests their Python packages.
# libpysal's import-time request goes to a closed port.
export HTTP_PROXY=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9
if [ ! -e /usr/include/pybind11/pybind11.h ] ||
   ! /usr/bin/python3 -c "import geopandas, libpysal, pytest, tqdm, matplotlib, scipy, setuptools, wheel, venv, ensurepip" 2>/dev/null ||
   ! /usr/bin/python3 -m pip --version >/dev/null 2>&1; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y pybind11-dev python3-dev python3-numpy python3-pandas \
    python3-scipy python3-geopandas python3-libpysal python3-pytest python3-tqdm python3-matplotlib \
    python3-setuptools python3-wheel python3-pip python3-venv
fi
step "Release build, every test, and the Python module"
cmake --preset release -DQORVEX_WERROR=ON -DQORVEX_MPI=ON -DQORVEX_PYTHON=ON -DPython_EXECUTABLE=/usr/bin/python3
cmake --build --preset release
ctest --preset release

step "AddressSanitizer + UndefinedBehaviorSanitizer build, the engine's tests and the fuzz corpora"
cmake --preset asan-ubsan -DQORVEX_WERROR=ON
cmake --build --preset asan-ubsan
ctest --preset asan-ubsan

step "ThreadSanitizer build, the tests of the threaded scan"
# ThreadSanitizer needs a fixed memory layout that a kernel with more address
# randomisation (vm.mmap_rnd_bits above 28) breaks: a program then stops at
# start with "FATAL: ThreadSanitizer: unexpected memory mapping". A small probe
# finds out; then the build (whose test discovery runs the test programs) and
# the tests run without randomisation (setarch -R), or, where that is refused,
# with vm.mmap_rnd_bits lowered to 28 for the duration of this step.
mkdir -p build-tsan
printf '#include <thread>\nint main() { std::thread t([] {}); t.join(); }\n' |
  g++ -std=c++20 -fsanitize=thread -pthread -x c++ - -o build-tsan/tsan-probe
tsan_run=()
rnd_bits_saved=
restore_rnd_bits() {
  if [ -n "$rnd_bits_saved" ]; then
    echo "$rnd_bits_saved" >/proc/sys/vm/mmap_rnd_bits && rnd_bits_saved=
  fi
}
trap restore_rnd_bits EXIT
if ! build-tsan/tsan-probe >/dev/null 2>&1; then
  if setarch "$(uname -m)" -R build-tsan/tsan-probe >/dev/null 2>&1; then
    echo "ThreadSanitizer runs without address randomisation here (setarch -R)"
    tsan_run=(setarch "$(uname -m)" -R)
  elif [ -w /proc/sys/vm/mmap_rnd_bits ] &&
       rnd_bits_saved=$(cat /proc/sys/vm/mmap_rnd_bits) &&
       echo 28 >/proc/sys/vm/mmap_rnd_bits && build-tsan/tsan-probe >/dev/null 2>&1; then
    echo "ThreadSanitizer runs with vm.mmap_rnd_bits lowered from $rnd_bits_saved to 28 for this step"
  else
    restore_rnd_bits
    echo "ThreadSanitizer cannot run on this machine (it needs setarch -R or vm.mmap_rnd_bits at most 28):" >&2
    build-tsan/tsan-probe || true
    exit 1
  fi
fi
cmake --preset tsan -DQORVEX_WERROR=ON
"${tsan_run[@]}" cmake --build --preset tsan
"${tsan_run[@]}" ctest --preset tsan
restore_rnd_bits

step "Configure without GDAL, GEOS and cairo: only the companion commands are left out"
nolibs=$(mktemp -d)
PKG_CONFIG_LIBDIR=/nonexistent cmake -S . -B "$nolibs" -DQORVEX_TESTS=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_GDAL=ON -DCMAKE_DISABLE_FIND_PACKAGE_GEOS=ON >"$nolibs.log" 2>&1 || true
targets=$(cmake --build "$nolibs" --target help 2>/dev/null || true)
if ! grep -q 'Not found: GDAL, GEOS, cairo' "$nolibs.log" || ! grep -qx '\.\.\. qorvex' <<<"$targets" ||
   grep -q 'qorvex-prep\|qorvex-map' <<<"$targets"; then
  cat "$nolibs.log"
  echo "the configure without the companion libraries did not keep qorvex alone" >&2
  exit 1
fi
rm -rf "$nolibs" "$nolibs.log"
echo "configured; qorvex kept, qorvex-prep and qorvex-map left out with a warning"

step "Format: every C++ source as scripts/format.sh writes it"
scripts/format.sh --check

step "Python package: installed offline into a virtual environment with pip, its tests"
# The install command of the README, in a fresh environment; the module is
# the release build's (QUORVANE_BUILD_DIR), built with qorvex-scan's steps.
root=$(pwd)
venv=$(mktemp -d)
/usr/bin/python3 -m venv --system-site-packages "$venv"
QUORVANE_BUILD_DIR="$root/build" "$venv/bin/pip" install --no-build-isolation --no-index . >"$venv.log" 2>&1 ||
  { cat "$venv.log"; exit 1; }
"$venv/bin/python" -c "import quorvane; assert quorvane._core.layers, 'quorvane was built without layers'"
(cd "$venv" && QORVEX_SCAN_BIN="$root/build/tools/qorvex-scan" "$venv/bin/python" -m pytest -q -p no:cacheprovider \
  "$root/python/tests")

step "The user's guide: every example of docs/guide.md, in order"
scripts/doctest.sh --python "$venv/bin/python" docs/guide.md

step "QGIS plugin: quorvane:scan in process and through qgis_process, on the package just installed"
QUORVANE_VENV="$venv" scripts/test-qgis.sh
rm -rf "$venv" "$venv.log"

echo
echo "All tests passed (Release with qorvex-mpi, ASan + UBSan and ThreadSanitizer builds, the fuzz corpora replayed under ASan + UBSan; sources formatted; the Python package and the QGIS plugin)."
