"""The package's modules import one way: no circle of imports, and no module
imports the package root (the face for callers, which stands on the
library's modules, not under them). An import made inside a function counts
as much as one at the top: it is a dependency all the same, only later. And
no module reads another's private names: what two modules share has a name
without the underscore in its home."""

import ast
import os

import lumatra

PACKAGE = os.path.dirname(os.path.abspath(lumatra.__file__))


def modules(package):
    """{dotted name below the package ("" for its root): (path, is_package)}"""
    found = {}
    for folder, dirs, files in os.walk(package):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__" and not d.startswith("."))
        for f in sorted(files):
            if not f.endswith(".py"):
                continue
            path = os.path.join(folder, f)
            parts = os.path.relpath(path, package)[:-3].split(os.sep)
            is_package = parts[-1] == "__init__"
            if is_package:
                parts = parts[:-1]
            found[".".join(parts)] = (path, is_package)
    return found


def _join(*parts):
    return ".".join(p for p in parts if p)


def _private(name):
    return name.startswith("_") and not (name.startswith("__") and name.endswith("__"))


def private_reads(package):
    """"path:line: what" for every private name of one module of the package
    read by another (imported by name, or read from a module imported)."""
    mods = modules(package)
    found = []
    for name, (path, is_package) in mods.items():
        here = name.split(".") if name else []
        if not is_package:
            here = here[:-1]
        with open(path, encoding="utf-8") as f:
            tree = ast.parse(f.read(), path)
        aliases = {}
        for node in ast.walk(tree):
            if not isinstance(node, ast.ImportFrom) or not node.level:
                continue
            up = here[:len(here) - (node.level - 1)] if node.level > 1 else here
            base = _join(".".join(up), node.module or "")
            for a in node.names:
                sub = _join(base, a.name)
                if sub in mods:
                    aliases[a.asname or a.name] = sub
                elif _private(a.name) and base != name:
                    found.append(f"{os.path.relpath(path, package)}:{node.lineno}: "
                                 f"{a.name} from {base or 'the package root'}")
        for node in ast.walk(tree):
            if (isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name)
                    and aliases.get(node.value.id, name) != name and _private(node.attr)):
                found.append(f"{os.path.relpath(path, package)}:{node.lineno}: "
                             f"{node.value.id}.{node.attr}")
    return sorted(set(found))


def imports(package):
    """{module: {modules it imports}} over the package's own modules."""
    mods = modules(package)
    graph = {}
    for name, (path, is_package) in mods.items():
        here = name.split(".") if name else []
        if not is_package:
            here = here[:-1]  # the package the module is in
        with open(path, encoding="utf-8") as f:
            tree = ast.parse(f.read(), path)
        targets = set()
        for node in ast.walk(tree):
            if isinstance(node, ast.Import):
                for a in node.names:
                    if a.name == "lumatra" or a.name.startswith("lumatra."):
                        targets.add(a.name[len("lumatra."):] if "." in a.name else "")
            elif isinstance(node, ast.ImportFrom):
                if node.level == 0:
                    if node.module != "lumatra" and not (node.module or "").startswith("lumatra."):
                        continue
                    base = (node.module or "")[len("lumatra."):] if "." in node.module else ""
                else:
                    up = here[:len(here) - (node.level - 1)] if node.level > 1 else here
                    base = _join(".".join(up), node.module or "")
                for a in node.names:
                    sub = _join(base, a.name)
                    targets.add(sub if sub in mods else base)
        graph[name] = {t for t in targets if t != name and t in mods}
    return graph


def _circle(graph):
    """One circle of imports as a list of modules, or None."""
    state, stack = {}, []

    def visit(m):
        state[m] = "open"
        stack.append(m)
        for t in sorted(graph.get(m, ())):
            if state.get(t) == "open":
                return stack[stack.index(t):] + [t]
            if t not in state:
                found = visit(t)
                if found:
                    return found
        stack.pop()
        state[m] = "done"
        return None

    for m in sorted(graph):
        if m not in state:
            found = visit(m)
            if found:
                return found
    return None


def test_no_module_imports_another_that_imports_it_back():
    circle = _circle(imports(PACKAGE))
    assert circle is None, "import circle: " + " -> ".join(m or "lumatra" for m in circle)


def test_no_module_imports_the_package_root():
    graph = imports(PACKAGE)
    reaching_up = sorted(m for m, targets in graph.items() if m and "" in targets)
    assert reaching_up == [], f"modules importing the package root: {reaching_up}"


def test_no_module_reads_another_modules_private_names():
    assert private_reads(PACKAGE) == []


def test_the_reading_sees_lazy_and_relative_imports(tmp_path):
    # A small package of its own: a circle made only by an import inside a
    # function, and a root import from a subpackage, must both be seen.
    pkg = tmp_path / "pkg"
    (pkg / "sub").mkdir(parents=True)
    (pkg / "__init__.py").write_text("from .a import f\n")
    (pkg / "a.py").write_text("from .sub import b\n\ndef f():\n    return b\n")
    (pkg / "sub" / "__init__.py").write_text("")
    (pkg / "sub" / "b.py").write_text("def g():\n    from .. import a\n    from .. import f\n")
    graph = imports(str(pkg))
    assert graph["a"] == {"sub.b"} and graph["sub.b"] == {"a", ""}
    circle = _circle(graph)
    assert circle is not None and {"a", "sub.b"} <= set(circle)
    (pkg / "c.py").write_text("from . import a as _a\nfrom .sub.b import _h\n\ndef k():\n"
                              "    return _a._g, _a.f, _a.__name__\n")
    assert private_reads(str(pkg)) == ["c.py:2: _h from sub.b", "c.py:5: _a._g"]
