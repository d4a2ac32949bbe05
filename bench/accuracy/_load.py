"""Imports lumatra.phantom whether or not the package is assembled yet, the
package itself for the scripts that need the engine, and their JSON output."""
import importlib.machinery
import json
import os
import sys
import types

_HERE = os.path.dirname(os.path.abspath(__file__))
PYDIR = os.path.normpath(os.path.join(_HERE, "..", "..", "python"))


def load_phantom():
    if os.path.exists(os.path.join(PYDIR, "lumatra", "__init__.py")):
        if PYDIR not in sys.path:
            sys.path.insert(0, PYDIR)
        try:
            from lumatra import phantom  # noqa: WPS433
            return phantom
        except Exception:  # the package may not load without its library
            pass
    # The module file on its own (it needs numpy only).
    path = os.path.join(PYDIR, "lumatra", "phantom.py")
    loader = importlib.machinery.SourceFileLoader("lumatra_phantom", path)
    mod = types.ModuleType(loader.name)
    mod.__file__ = path
    sys.modules[loader.name] = mod
    loader.exec_module(mod)
    return mod


def load_lumatra():
    """The engine's Python package, or None when it does not import."""
    if not os.path.exists(os.path.join(PYDIR, "lumatra", "__init__.py")):
        return None
    if PYDIR not in sys.path:
        sys.path.insert(0, PYDIR)
    try:
        import lumatra  # noqa: WPS433
        lumatra.reconstruct  # noqa: B018
        return lumatra
    except Exception:
        return None


def require_lumatra(header=True):
    """The engine's Python package, or the script ends with a message; with
    `header`, a first line naming the library and the cores."""
    lum = load_lumatra()
    if lum is None:
        sys.exit("the lumatra package does not import (build the library first)")
    if header:
        print(f"# lumatra {lum.library_path()}; cores {os.cpu_count()}", flush=True)
    return lum


def append_json(path, rows):
    """Rows appended to `path` as JSON lines (nothing without a path)."""
    if not path:
        return
    with open(path, "a") as fh:
        for r in rows:
            fh.write(json.dumps(r) + "\n")
