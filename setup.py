# Builds the extension module quorvane._core with CMake (the option
# QORVEX_PYTHON of the project) and installs it with the package's Python files.
# Where GDAL, GEOS and cairo are installed the module reads polygon layers with
# qorvex-scan's steps. QUORVANE_CMAKE_ARGS adds options to the configure.
# QUORVANE_BUILD_DIR names a build folder to use instead of build-python: one
# already configured with QORVEX_PYTHON=ON (the test command's release build)
# is only built, with its own options, so the module comes from the objects
# that its tests ran.
import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = os.environ.get("QUORVANE_BUILD_DIR") or os.path.join(ROOT, "build-python")
        cache = os.path.join(build, "CMakeCache.txt")
        if os.environ.get("QUORVANE_BUILD_DIR") and os.path.exists(cache):
            with open(cache, encoding="utf-8", errors="replace") as f:
                if "QORVEX_PYTHON:BOOL=ON" not in f.read():
                    raise RuntimeError(f"{build} is configured without QORVEX_PYTHON=ON")
        else:
            subprocess.check_call([
                "cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DQORVEX_PYTHON=ON",
                "-DQORVEX_TESTS=OFF", "-DQORVEX_TOOLS=ON", f"-DPython_EXECUTABLE={sys.executable}",
                *os.environ.get("QUORVANE_CMAKE_ARGS", "").split()])
        subprocess.check_call(["cmake", "--build", build, "--target", "_core", "-j2"])
        out = os.path.dirname(os.path.abspath(self.get_ext_fullpath(ext.name)))
        os.makedirs(out, exist_ok=True)
        built = os.path.join(build, "python", "quorvane")
        for name in os.listdir(built):
            if name.startswith("_core") and name.endswith(".so"):
                shutil.copy2(os.path.join(built, name), self.get_ext_fullpath(ext.name))


setup(
    packages=["quorvane"],
    package_dir={"": "python"},
    ext_modules=[CMakeExtension("quorvane._core")],
    cmdclass={"build_ext": CMakeBuild},
    # Out of build/, which the CMake presets use, and out of the sources.
    options={"build": {"build_base": "build-python/setuptools"}, "egg_info": {"egg_base": "build-python"}},
)
