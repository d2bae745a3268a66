# Builds the extension module quorvane._core with CMake (the option
# QORVEX_PYTHON of the project) and installs it with the package's Python files.
# Where GDAL, GEOS and cairo are installed the module reads polygon layers with
# qorvex-scan's steps. QUORVANE_CMAKE_ARGS adds options to the configure.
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
        build = os.path.join(ROOT, "build-python")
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
