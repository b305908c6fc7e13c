"""Builds the extensions of the package ravik through the project's CMake build.

pip install --no-build-isolation ./python      (or: python3 -m build --wheel --no-isolation python)

The library (libravik) is built from the source tree around this folder and travels inside the
package, next to the extensions. RAVIK_CMAKE_ARGS adds arguments to the CMake configuration.
"""

import os
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        if not (ROOT / "CMakeLists.txt").is_file() or not (ROOT / "src").is_dir():
            raise RuntimeError("build the package from the libravik source tree "
                               "(pip install ./python); a source distribution is not supported")
        if not shutil.which("cmake"):
            raise RuntimeError("cmake is needed to build ravik (Debian package cmake)")
        package_dir = Path(self.get_ext_fullpath(ext.name)).resolve().parent
        build = Path(self.build_temp).resolve() / "cmake"
        args = ["-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                "-DRAVIK_BUILD_PYTHON=ON", "-DRAVIK_BUILD_TESTS=OFF", "-DRAVIK_BUILD_BENCH=OFF",
                "-DRAVIK_BUILD_TOOLS=OFF", "-DRAVIK_PYTHON_BUNDLE_LIB=ON",
                "-DPython3_EXECUTABLE=" + sys.executable,
                "-DRAVIK_PYTHON_INSTALL_DIR=" + str(package_dir.parent)]
        if shutil.which("ninja"):
            args += ["-G", "Ninja"]
        args += shlex.split(os.environ.get("RAVIK_CMAKE_ARGS", ""))
        subprocess.check_call(["cmake"] + args)
        jobs = str(self.parallel or os.cpu_count() or 2)
        subprocess.check_call(["cmake", "--build", str(build), "--target", "ravik_python",
                               "-j", jobs])
        subprocess.check_call(["cmake", "--install", str(build), "--component", "python_ext"])


setup(ext_modules=[CMakeExtension("ravik._ravik")], cmdclass={"build_ext": CMakeBuild})
