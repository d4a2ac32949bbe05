"""The record of a run of the tool, and reading one back as options.

A record says what was asked (every option as the run resolved it, defaults
written out), what was read (the scan's path, size, modification time and a
hash of its angles), what was found (the rotation axis and how), what it cost
(seconds per stage) and what was changed on the way (values repaired or set
to the floor, values outside the stored range). It is kept beside the output
(OUT.log.json) and inside outputs that have room for it.

`load_config` reads such a record, or a hand-written file of options (JSON
or TOML, option names as on the command line), for `lumatra recon --config`.
"""

from __future__ import annotations

import datetime
import hashlib
import json
import math
import os
import platform

import numpy as np

RECORD_FORMAT = "lumatra run record 1"

# Options that say how to run, not what to make; not recorded as options.
NOT_RECORDED = frozenset({"command", "config", "dry_run", "progress", "quiet", "verbose", "version",
                          "overwrite", "resume", "no_overlap", "given", "no_wisdom_cache"})
# Options whose values are (start, stop, step) tuples.
RANGES = frozenset({"rows", "projections", "columns"})


class ConfigError(Exception):
    """A --config file that cannot be used."""


def _when(t):
    return datetime.datetime.fromtimestamp(t, datetime.timezone.utc).isoformat(timespec="seconds")


def file_identity(path):
    """Path, size, modification time (a folder: the files in it, their
    total size, the latest time)."""
    path = os.path.abspath(path)
    out = {"path": path}
    try:
        if os.path.isdir(path):
            size, newest, count = 0, 0, 0
            for root, _, files in os.walk(path):
                for n in files:
                    st = os.stat(os.path.join(root, n))
                    size += st.st_size
                    newest = max(newest, st.st_mtime_ns)
                    count += 1
            out.update(size=size, files=count, mtime_ns=newest)
        else:
            st = os.stat(path)
            out.update(size=st.st_size, mtime_ns=st.st_mtime_ns)
        out["mtime"] = _when(out["mtime_ns"] / 1e9)
    except OSError as e:
        out["error"] = e.strerror
    return out


def angles_hash(theta):
    """sha256 of the angles in radians as little-endian float64."""
    return hashlib.sha256(np.ascontiguousarray(theta, "<f8").tobytes()).hexdigest()


def scan_identity(source, scan):
    ident = file_identity(source.path)
    ident.update(kind=source.kind, n_angles=int(scan.n_angles), n_rows=int(scan.n_rows),
                 n_det=int(scan.n_det), angles_sha256=angles_hash(scan.theta))
    if source.kind == "tiff":
        for what in ("flats", "darks", "theta"):
            p = getattr(source, what)
            if p and os.path.exists(p):
                ident[what] = file_identity(p)
    return ident


def fingerprint(scan_ident, options, library):
    """What decides the bits of the volume: the scan as read, the resolved
    options that reach the correction, the engine and the stored values, and
    the library. A run continuing an unfinished output must match it."""
    keep = {k: v for k, v in scan_ident.items() if k not in ("mtime",)}
    skip = {"threads", "memory", "scheduler", "workers", "chunk_rows", "connect_timeout",
            "output", "no_preview", "range"}  # the writer compares the scale and offset
    opts = {k: v for k, v in options.items() if k not in skip}
    return plain({"scan": keep, "options": opts, "library": library})


def resolved_options(a, **resolved):
    """Every option of the parsed command line `a` that says what to make,
    with the values the run resolved (`resolved`) in place of the defaults."""
    out = {}
    for k, v in sorted(vars(a).items()):
        if k in NOT_RECORDED:
            continue
        out[k] = v
    out.update(resolved)
    return plain(out)


def build(*, argv, command_line, options, scan_ident, axis, output, timings, counts, software,
          library, started, given=None):
    """The record; `given` is what the run was given (command line and
    --config), which a replay of the record takes, where `options` holds
    every value as the run resolved it."""
    return plain({
        "record": RECORD_FORMAT,
        "software": software,
        "library": library,
        "python": platform.python_version(),
        "host": platform.node(),
        "started": _when(started),
        "finished": _when(datetime.datetime.now().timestamp()),
        "command": command_line,
        "argv": list(argv),
        "options": options,
        "given": {k: v for k, v in (given or {}).items() if k not in NOT_RECORDED},
        "scan": scan_ident,
        "axis": axis,
        "output": output,
        "timings_s": {k: round(float(v), 4) for k, v in timings.items()},
        "counts": counts,
    })


def interrupted_path(record_path):
    """Where a run that stopped leaves its record: OUT.interrupted.log.json
    beside OUT (not OUT.log.json, which belongs to a finished output and
    would stop the next run as an existing file)."""
    if record_path.endswith(".log.json"):
        return record_path[:-len(".log.json")] + ".interrupted.log.json"
    return record_path + ".interrupted"


def write_interrupted(record_path, rec):
    """Writes the record of a run that stopped (whole or not at all)."""
    path = interrupted_path(record_path)
    tmp = "{}.tmp.{}".format(path, os.getpid())
    try:
        with open(tmp, "w") as f:
            json.dump(plain(rec, nonfinite_as_text=True), f, indent=1)
            f.write("\n")
        os.replace(tmp, path)
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)
    return path


def remove_interrupted(record_path):
    """Removes the record a stopped run left, once a run of the same output
    has finished (only a record of this tool's: another file is left)."""
    path = interrupted_path(record_path)
    try:
        with open(path) as f:
            old = json.load(f)
    except (OSError, ValueError):
        return
    if isinstance(old, dict) and old.get("record") == RECORD_FORMAT:
        try:
            os.unlink(path)
        except OSError:
            pass


def plain(v, nonfinite_as_text=False):
    """`v` with numpy scalars and arrays made Python numbers and lists, keys
    strings, tuples lists (what JSON holds); with `nonfinite_as_text`, the
    Python floats inf and nan also as text."""
    if isinstance(v, dict):
        return {str(k): plain(x, nonfinite_as_text) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [plain(x, nonfinite_as_text) for x in v]
    if isinstance(v, np.generic):
        return v.item()
    if isinstance(v, np.ndarray):
        return v.tolist()
    if nonfinite_as_text and isinstance(v, float) and not math.isfinite(v):
        return str(v)
    return v


# A file of options is a few kilobytes; a record a few more. Anything far
# larger (or a device that never ends, /dev/zero) is no configuration.
CONFIG_MAX_BYTES = 1 << 20
# Options whose values are lists in a file, and how the command line joins
# them: ranges as A:B:S, the phase retrieval's three numbers with commas.
_JOINED = {"rows": ":", "projections": ":", "columns": ":", "range": ":", "phase": ","}
# Values a run derives when they are not given (the recorded options hold
# them resolved); a replay recomputes them unless the run was given them.
DERIVED = frozenset({"center", "threads", "rows", "memory", "size", "filter", "range",
                     "input_format", "output_format"})


def _read_bounded(path):
    """The bytes of a regular file of at most CONFIG_MAX_BYTES; never waits
    on a pipe or reads a device without end."""
    try:
        fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0))
    except OSError as e:
        raise ConfigError(f"cannot read the configuration {path}: {e.strerror}") from None
    try:
        st = os.fstat(fd)
        import stat

        if not stat.S_ISREG(st.st_mode):
            raise ConfigError(f"the configuration {path} is not a regular file")
        chunks, total = [], 0
        while True:
            try:
                b = os.read(fd, min(65536, CONFIG_MAX_BYTES + 1 - total))
            except OSError as e:
                raise ConfigError(f"cannot read the configuration {path}: {e.strerror}") from None
            if not b:
                break
            chunks.append(b)
            total += len(b)
            if total > CONFIG_MAX_BYTES:
                raise ConfigError(f"the configuration {path} is larger than "
                                  f"{CONFIG_MAX_BYTES >> 20} MiB: not a file of options")
        return b"".join(chunks)
    finally:
        os.close(fd)


def _as_text(key, v, act, path):
    """A file's value as the text the command line would give, so that it
    passes the same type and choices checks; None: the option is left as
    its default."""
    def refuse(what):
        return ConfigError(f"{path}: option {key!r} {what}, not {json.dumps(plain(v, True))}")

    if v is None:
        return None
    if isinstance(v, dict):
        raise refuse("takes a value")
    if isinstance(v, list):
        if act.dest in _JOINED and all(x is None or (isinstance(x, (int, float))
                                                     and not isinstance(x, bool)) for x in v):
            return _JOINED[act.dest].join("" if x is None else repr(x) for x in v)
        if act.dest == "center" and len(v) == 2 and all(
                isinstance(x, (int, float)) and not isinstance(x, bool) for x in v):
            return f"{v[0]!r}{'+' if v[1] >= 0 else '-'}{abs(v[1])!r}*row"
        raise refuse("takes one value")
    if isinstance(v, bool):
        raise refuse("takes a value" + (f" (one of {', '.join(map(str, act.choices))})"
                                        if act.choices else ""))
    if isinstance(v, float):
        return repr(v)
    return str(v)


def _parsed(key, text, act, path):
    """`text` through the option's own type and choices, as argparse would
    take it from the command line; a refusal names the file and the option."""
    import argparse

    v = text
    if act.type is not None:
        try:
            v = act.type(text)
        except argparse.ArgumentTypeError as e:
            raise ConfigError(f"{path}: option {key!r}: {e}") from None
        except (TypeError, ValueError):
            name = getattr(act.type, "__name__", "value")
            raise ConfigError(f"{path}: option {key!r}: not a valid {name}: {text!r}") from None
    if act.choices is not None and v not in act.choices:
        raise ConfigError(f"{path}: option {key!r} is {text!r}; one of "
                          f"{', '.join(map(str, act.choices))}")
    return v


def load_config(path, actions):
    """Options from a record or a file of options (JSON, or TOML by its
    .toml suffix or when it is not JSON) as {dest: value}, for the argparse
    `actions` of the command: a name is an option's (dashes or underscores,
    no leading dashes) or its destination's; a flag's value true sets it. A
    TOML file may keep them in a [recon] table. Every value goes through the
    option's own checks, as if typed on the command line.

    A record gives back what its run was given (its "given" table), not
    the values the run derived (the axis found, the rows of the whole scan,
    the slice size of its binning...): those are found again for the run
    that replays it, whatever it changes."""
    raw = _read_bounded(path)
    data = None
    try:
        if not path.lower().endswith(".toml"):
            try:
                data = json.loads(raw.decode("utf-8"))
            except (UnicodeDecodeError, ValueError):
                data = None
        if data is None:
            try:
                import tomllib
            except ImportError:  # Python before 3.11
                import tomli as tomllib
            try:
                data = tomllib.loads(raw.decode("utf-8"))
            except (UnicodeDecodeError, ValueError) as e:
                raise ConfigError(f"{path} is neither JSON nor TOML: {e}") from None
    except RecursionError:
        raise ConfigError(f"{path} is nested too deeply to be a file of options") from None
    if not isinstance(data, dict):
        raise ConfigError(f"{path} holds no table of options")
    if data.get("record") == RECORD_FORMAT and isinstance(data.get("options"), dict):
        data = _replayed(data)
    elif isinstance(data.get("options"), dict):
        data = data["options"]
    elif isinstance(data.get("recon"), dict):
        data = data["recon"]
    by_name = {}
    for act in actions:
        by_name.setdefault(act.dest, act)
        for flag in act.option_strings:
            by_name[flag.lstrip("-").replace("-", "_")] = act
    out = {}
    for k, v in data.items():
        name = str(k).replace("-", "_")
        act = by_name.get(name)
        if act is None:
            raise ConfigError(f"{path}: unknown option {k!r}")
        if act.dest in NOT_RECORDED:
            continue
        if act.nargs == 0:
            if not isinstance(v, bool):
                raise ConfigError(f"{path}: option {k!r} is a flag: true or false, not "
                                  f"{json.dumps(plain(v, True))}")
            # A flag named by its own name (repair = true): its value when given.
            if v:
                out[act.dest] = act.const
            elif name == act.dest:
                out[act.dest] = act.default
            continue
        if act.nargs == "?" and act.option_strings and isinstance(v, bool):
            # --zingers alone takes its threshold; false leaves it off.
            out[act.dest] = act.const if v else act.default
            continue
        text = _as_text(k, v, act, path)
        if text is not None:
            out[act.dest] = _parsed(k, text, act, path)
    return out


def _replayed(rec):
    """A record's options as its run was given them. A record of an older
    tool has no "given" table: its derived options are then taken only
    when its command line named them."""
    opts = rec["options"]
    given = rec.get("given")
    if isinstance(given, dict):
        out = dict(given)
        # Paths as the run resolved them, so that a replay from another
        # folder finds the same files.
        for k in ("scan", "flats", "darks", "theta"):
            if k in out and opts.get(k):
                out[k] = opts[k]
        if "scan" not in out and opts.get("scan"):
            out["scan"] = opts["scan"]
        return out
    argv = rec.get("argv") if isinstance(rec.get("argv"), list) else []
    named = {str(x).split("=")[0].lstrip("-").replace("-", "_") for x in argv}
    return {k: v for k, v in opts.items() if k not in DERIVED or k in named}


class ReadChecksum:
    """CRC-32 of the raw data a scan's stacks hand out (projections,
    sinograms, flats, darks, in the order read), taken as they are read:
    what a run continuing an unfinished output compares, so a scan replaced
    by another of the same size, dates and angles is told apart. Installed
    on an opened scan; `take(fn, ...)` calls fn and returns (its result, the
    checksum of what it read). Per thread, so a read elsewhere (the uint16
    range's sample) does not mix in."""

    STACKS = ("_data", "_flats", "_darks", "_flats_after")

    def __init__(self, scan):
        import threading

        self._local = threading.local()
        for name in self.STACKS:
            stack = getattr(scan, name, None)
            if stack is not None and not getattr(stack, "_checksummed", False):
                stack.band = self._wrap(stack.band)
                stack._checksummed = True

    def _wrap(self, band):
        import zlib

        def read(*args, **kw):
            a = band(*args, **kw)
            acc = getattr(self._local, "crc", None)
            if acc is not None and a is not None:
                self._local.crc = zlib.crc32(memoryview(np.ascontiguousarray(a)).cast("B"), acc)
            return a
        return read

    def take(self, fn, *args, **kw):
        self._local.crc = 0
        try:
            result = fn(*args, **kw)
            return result, self._local.crc & 0xFFFFFFFF
        finally:
            self._local.crc = None
