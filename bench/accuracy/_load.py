"""Imports lumatra.phantom whether or not the package is assembled yet."""
import importlib.util
import os
import sys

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
    spec = importlib.util.spec_from_file_location(
        "lumatra_phantom", os.path.join(PYDIR, "lumatra", "phantom.py"))
    mod = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = mod
    spec.loader.exec_module(mod)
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
