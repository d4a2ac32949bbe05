"""Puts libLumatraIDL.so into the built package, next to __init__.py, where
the installed package looks first. The library is the one named by
LUMATRA_LIB, else the source tree's build/libLumatraIDL.so; a package
built without one relies on LUMATRA_LIB or the system's library path.
"""

import os
import shutil

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.dist import Distribution

HERE = os.path.dirname(os.path.abspath(__file__))
NAME = "libLumatraIDL.so"


def library():
    env = os.environ.get("LUMATRA_LIB")
    if env:
        path = os.path.join(env, NAME) if os.path.isdir(env) else env
        if not os.path.isfile(path):
            raise SystemExit("LUMATRA_LIB={}: no such library".format(env))
        return path
    path = os.path.join(HERE, "..", "build", NAME)
    return path if os.path.isfile(path) else None


class BuildWithLibrary(build_py):
    def run(self):
        super().run()
        path = library()
        if path is None:
            self.announce("no {} found: the package will look for it at run time".format(NAME),
                          level=3)
            return
        target = os.path.join(self.build_lib, "lumatra", NAME)
        self.announce("bundling {}".format(os.path.realpath(path)), level=3)
        shutil.copy2(os.path.realpath(path), target)


class BinaryDistribution(Distribution):
    # The wheel carries a shared object: tag it for this platform.
    def has_ext_modules(self):
        return True


setup(cmdclass={"build_py": BuildWithLibrary}, distclass=BinaryDistribution)
