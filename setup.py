"""Builds the plova package's compiled module with the project's own CMake, from one list of
sources: the core is built as in every other build (position-independent, for a module),
installed into a staging folder, and the module is built against that install, so that it can
use only the library's public interface."""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build import build
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent
# The Makefile's main build, which `pip install .` takes the core from when it is there.
MAIN_BUILD = ROOT / "build"
# What a build's CMake cache must hold for its core to go into the module: Release,
# position-independent, no link-time optimization, from this checkout.
CORE_SETTINGS = {"CMAKE_BUILD_TYPE": "Release", "CMAKE_POSITION_INDEPENDENT_CODE": "ON",
                 "PLOVA_LTO": "OFF", "CMAKE_HOME_DIRECTORY": str(ROOT)}


def core_build():
    """The build folder whose core the module takes: PLOVA_CORE_BUILD, else the main build
    when it is configured as the module needs it, else None (a build of the module's own)."""
    if os.environ.get("PLOVA_CORE_BUILD"):
        return Path(os.environ["PLOVA_CORE_BUILD"]).resolve()
    try:
        lines = (MAIN_BUILD / "CMakeCache.txt").read_text(encoding="utf-8").splitlines()
    except OSError:
        return None
    # Lines NAME:TYPE=VALUE; the type is UNINITIALIZED for a setting given on the command line.
    cache = {}
    for line in lines:
        entry, _, value = line.partition("=")
        cache[entry.partition(":")[0]] = value
    settled = all(cache.get(name) == value for name, value in CORE_SETTINGS.items())
    return MAIN_BUILD if settled else None


def project_version():
    """The version of the CMake project, which the package shares."""
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    return re.search(r"project\(plova VERSION ([0-9.]+)", text).group(1)


class BuildInBuildFolder(build):
    """Keeps setuptools' work under the Makefile's build folder (PLOVA_PYTHON_BUILD), not in a
    build/ of its own beside it."""

    def initialize_options(self):
        super().initialize_options()
        self.build_base = os.environ.get("PLOVA_PYTHON_BUILD", "build/python")


class BuildWithCMake(build_ext):
    """Builds and stages the core, then the module against it. PLOVA_CORE_BUILD may name a
    build folder of the project configured as below, position-independent and without
    link-time optimization; the Makefile's main build (build/) is taken without it when it is
    configured so. Its core is built there (nothing to do when it is built) and staged, so
    that it is not built twice."""

    def build_extension(self, ext):
        temp = Path(self.build_temp).resolve()
        core, stage, module = temp / "core", temp / "stage", temp / "module"
        jobs = os.environ.get("PLOVA_JOBS") or str(os.cpu_count() or 1)

        def run(*command):
            subprocess.run([str(c) for c in command], check=True)

        # No link-time optimization: the module links machine code compiled with the core's
        # own flags, which keep every value to the last bit.
        if core_build() is not None:
            core = core_build()
        else:
            run("cmake", "--log-level=WARNING", "-S", ROOT, "-B", core,
                "-DCMAKE_BUILD_TYPE=Release", "-DPLOVA_BUILD_TESTS=OFF", "-DPLOVA_LTO=OFF",
                "-DCMAKE_POSITION_INDEPENDENT_CODE=ON")
        # What the install takes: the library and the command.
        run("cmake", "--build", core, "-j", jobs, "--target", "plova_core", "plova")
        run("cmake", "--install", core, "--prefix", stage)
        built = module / "out"
        pybind11_dir = []
        try:
            import pybind11

            pybind11_dir = [f"-Dpybind11_DIR={pybind11.get_cmake_dir()}"]
        except ImportError:  # CMake finds Debian's pybind11-dev by itself
            pass
        run("cmake", "--log-level=WARNING", "-S", ROOT / "python", "-B", module,
            "-DCMAKE_BUILD_TYPE=Release", f"-DCMAKE_PREFIX_PATH={stage}",
            f"-DPYTHON_EXECUTABLE={sys.executable}", f"-DPLOVA_MODULE_DIR={built}",
            *pybind11_dir)
        run("cmake", "--build", module, "-j", jobs)
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        (found,) = built.glob("_plova*")
        shutil.copyfile(found, target)


setup(
    version=project_version(),
    ext_modules=[Extension("plova._plova", sources=[])],
    cmdclass={"build": BuildInBuildFolder, "build_ext": BuildWithCMake},
)
