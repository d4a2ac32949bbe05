"""The lumatra command run from a test: in this process (`run_main`), or as
a user runs it, in a child process (`command`, whose environment
`child_env` makes); `MODE`, the mode the loaded library serves best (the
accurate one where it is built)."""

import os
import subprocess
import sys

import lumatra
from lumatra import cli

from conftest import accurate_missing

#: The folder holding the package the tests import, for a child's PYTHONPATH.
PYTHON_DIR = os.path.dirname(os.path.dirname(os.path.abspath(lumatra.__file__)))
#: The tool's default mode where the library has it; the faithful mode
#: (native grid) otherwise, so the tool is tested on either.
MODE = "faithful" if accurate_missing() else "accurate"


def run_main(capsys, *argv):
    """The command in this process: (status, stdout, stderr)."""
    status = cli.main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return status, out, err


def child_env(**extra):
    """This process's environment with the tests' package first on
    PYTHONPATH, and the variables `extra`."""
    path = PYTHON_DIR + os.pathsep + os.environ.get("PYTHONPATH", "")
    return dict(os.environ, PYTHONPATH=path, **extra)


def command(*argv, env=None, **kw):
    """`python3 -m lumatra ARGV` in a child process, as a user runs it
    (`env` default: child_env())."""
    return subprocess.Popen([sys.executable, "-m", "lumatra"] + [str(a) for a in argv],
                            env=child_env() if env is None else env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)
