"""FFTW wisdom: the process's wisdom as bytes, and the per-user wisdom cache.

A measured FFT plan is chosen by timing candidates, so two processes that
plan the same sizes may choose different plans, whose results differ in the
last bits, and each pays the planning again (about a second for 1500 x
2048). The cache keeps the wisdom of every measured or patient plan in the
user's cache folder (``$XDG_CACHE_HOME/lumatra/wisdom``, by default
``~/.cache/lumatra/wisdom``); a later process imports it before planning and
so makes the same plans at once, which gives the same bits.

What makes wisdom valid is its key: the FFTW build (version, compiler and
codelets), the processor (vendor, family, model, stepping, feature flags),
this library's version and the planning level. Each key has its own file,
which also carries the key and a checksum of the wisdom in its header: a
file whose header, key or checksum is wrong (truncated, edited, copied from
another machine) is ignored with a warning, never imported, and replaced by
the next plan that adds wisdom.

Concurrent processes share the cache through a POSIX lock on a lock file
beside the wisdom: a process holds it from reading the wisdom until its plan
is made and the wisdom written back (to a temporary name, renamed over the
file), so a process waiting for a plan being measured elsewhere then takes
that plan instead of measuring its own, and no process's wisdom is lost.

The cache is off when the environment variable LUMATRA_WISDOM_CACHE is
"off" (or "0", "no", "false"); any other non-empty value is the folder to use
in place of the default one. ``set_cache(False)`` turns it off for this
process. Plans with ``planning="estimate"`` neither read nor write it.
"""

import ctypes
import errno
import fcntl
import hashlib
import json
import os
import platform
import tempfile
import threading
import time
import warnings

from . import _lib
from ._lib import lib

__all__ = ["WisdomCacheWarning", "cache_folder", "cache_key", "cache_path", "set_cache",
           "planning_session"]

_MAGIC = b"lumatra-wisdom-cache 1\n"
_OFF = ("off", "0", "no", "false")
# A process waiting for another's planning gives up after this long and plans
# on its own (with a warning: its plans, and so its bits, may then differ).
LOCK_WAIT_SECONDS = 300.0
_LOCK_POLL_SECONDS = 0.02


class WisdomCacheWarning(UserWarning):
    """The wisdom cache could not be used (a corrupt or foreign file, a
    folder that cannot be written); planning went on without it."""


# ------------------------------------------------- the process's wisdom --

def export_raw():
    """(status, error, bytes) of the process's FFTW wisdom."""
    with tempfile.TemporaryDirectory(prefix="lumatra-wisdom-") as d:
        path = os.path.join(d, "wisdom")
        err = _lib.Error()
        status = lib.lumatra_wisdom_export(os.fsencode(path), ctypes.byref(err))
        if status != _lib.OK:
            return status, err, b""
        with open(path, "rb") as f:
            return status, err, f.read()


# Whether the process may hold wisdom: set by any import and by any plan
# made with measured or patient planning.
_may_hold_wisdom = False


def import_raw(data):
    """(status, error) of importing wisdom bytes into the process."""
    global _may_hold_wisdom
    _may_hold_wisdom = True
    with tempfile.TemporaryDirectory(prefix="lumatra-wisdom-") as d:
        path = os.path.join(d, "wisdom")
        with open(path, "wb") as f:
            f.write(data)
        err = _lib.Error()
        return lib.lumatra_wisdom_import(os.fsencode(path), ctypes.byref(err)), err


# ------------------------------------------------------------ the key --

def _fftw_build():
    # The FFTW the library was linked against, found through the library's
    # own handle (dlsym searches its dependencies), not whichever libfftw3f
    # a search path would give.
    out = {}
    for name in ("fftwf_version", "fftwf_cc", "fftwf_codelet_optim"):
        try:
            out[name] = ctypes.string_at(ctypes.addressof(ctypes.c_char.in_dll(lib, name))
                                         ).decode("ascii", "replace")
        except (ValueError, OSError):
            out[name] = ""
    return out


def _processor():
    info = {"machine": platform.machine()}
    try:
        with open("/proc/cpuinfo", encoding="ascii", errors="replace") as f:
            text = f.read()
    except OSError:
        info["processor"] = platform.processor()
        return info
    first = text.split("\n\n", 1)[0]
    for line in first.splitlines():
        name, _, value = line.partition(":")
        name, value = name.strip(), value.strip()
        if name in ("vendor_id", "cpu family", "model", "model name", "stepping",
                    "CPU implementer", "CPU architecture", "CPU variant", "CPU part"):
            info[name] = value
        elif name in ("flags", "Features"):
            # The instruction sets decide which codelets FFTW may choose.
            info[name] = hashlib.sha256(" ".join(sorted(value.split())).encode()).hexdigest()
    return info


_key_parts = None


def cache_key(planning):
    """What makes wisdom of this planning level valid here, as a dict."""
    global _key_parts
    if _key_parts is None:
        _key_parts = {"library": lib.lumatra_version_string().decode(), **_fftw_build(),
                      **_processor()}
    return dict(_key_parts, planning=planning)


def _key_digest(key):
    return hashlib.sha256(json.dumps(key, sort_keys=True).encode()).hexdigest()[:20]


# --------------------------------------------------------- the folder --

_enabled = None  # None: as the environment says; True/False: set_cache's choice


def set_cache(enabled):
    """Turns the wisdom cache on (True), off (False) or back to what the
    environment says (None) for the plans this process makes from now on."""
    global _enabled
    if enabled not in (True, False, None):
        raise TypeError("set_cache takes True, False or None, not {!r}".format(enabled))
    _enabled = enabled


def cache_folder():
    """The folder of the cache, or None when it is off."""
    env = os.environ.get("LUMATRA_WISDOM_CACHE", "").strip()
    if _enabled is False or (_enabled is None and env.lower() in _OFF):
        return None
    if env and env.lower() not in _OFF:
        return os.path.abspath(env)
    base = os.environ.get("XDG_CACHE_HOME", "").strip()
    # The XDG rule: a relative XDG_CACHE_HOME is to be ignored.
    if not base or not os.path.isabs(base):
        base = os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "lumatra", "wisdom")


def cache_path(planning):
    """The cache file for this planning level, or None when the cache is off."""
    folder = cache_folder()
    if folder is None:
        return None
    return os.path.join(folder, "{}-{}.wisdom".format(planning, _key_digest(cache_key(planning))))


# ------------------------------------------------------ reading, writing --

def _encode(key, wisdom):
    head = {"key": key, "sha256": hashlib.sha256(wisdom).hexdigest(), "bytes": len(wisdom)}
    return _MAGIC + json.dumps(head, sort_keys=True).encode() + b"\n" + wisdom


def _decode(data, key):
    """The wisdom of a cache file, or raises ValueError saying what is wrong."""
    if not data.startswith(_MAGIC):
        raise ValueError("not a lumatra wisdom cache file")
    head_line, sep, wisdom = data[len(_MAGIC):].partition(b"\n")
    if not sep:
        raise ValueError("its header is cut off")
    try:
        head = json.loads(head_line)
    except ValueError:
        raise ValueError("its header is not readable") from None
    if not isinstance(head, dict) or head.get("key") != key:
        raise ValueError("it was written for another FFTW build, processor, library version "
                         "or planning level")
    if head.get("bytes") != len(wisdom) or head.get("sha256") != hashlib.sha256(wisdom).hexdigest():
        raise ValueError("its wisdom does not match its checksum (cut off or changed)")
    return wisdom


def _warn(message):
    warnings.warn(message, WisdomCacheWarning, stacklevel=4)


def _write_atomic(path, data):
    folder = os.path.dirname(path)
    fd, tmp = tempfile.mkstemp(prefix=".tmp-", dir=folder)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


class _FileLock:
    """A POSIX record lock on `path` (per process, so _thread_lock keeps the
    threads of one process apart), waited for at most LOCK_WAIT_SECONDS."""

    def __init__(self, path):
        self.path = path
        self.fd = None

    def acquire(self):
        fd = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        deadline = time.monotonic() + LOCK_WAIT_SECONDS
        while True:
            try:
                fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                self.fd = fd
                return True
            except OSError as e:
                if e.errno not in (errno.EACCES, errno.EAGAIN):
                    os.close(fd)
                    raise
            if time.monotonic() >= deadline:
                os.close(fd)
                return False
            time.sleep(_LOCK_POLL_SECONDS)

    def release(self):
        if self.fd is not None:
            fd, self.fd = self.fd, None
            os.close(fd)  # closing drops the lock


_thread_lock = threading.Lock()
_imported = {}  # cache path -> the wisdom bytes this process holds from it or wrote to it
_warned = set()


def _warn_once(what, message):
    if what not in _warned:
        _warned.add(what)
        _warn(message)


def _forget_after_fork():
    global _thread_lock
    _thread_lock = threading.Lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_after_fork)


class planning_session:
    """``with planning_session(planning): <make the plan>``: the cache's
    wisdom imported before, the process's wisdom written back after (if it
    grew), the lock held in between; nothing of the cache when it is off.
    An estimated plan is made with the process's wisdom set aside (FFTW
    would otherwise take measured wisdom for it too), so that it is the
    plan any fresh process makes: "estimate" means the same bits everywhere.
    ``.hit`` says whether wisdom came from the cache; ``.path`` is the file
    used. The planning of the process's threads goes one at a time."""

    def __init__(self, planning):
        self.planning = planning
        self.path = cache_path(planning) if planning != "estimate" else None
        self.hit = False
        self._lock = None
        self._held = False
        self._set_aside = None

    def __enter__(self):
        _thread_lock.acquire()
        self._held = True
        try:
            if self.planning == "estimate":
                if _may_hold_wisdom:
                    status, _, data = export_raw()
                    if status == _lib.OK:
                        self._set_aside = data
                        lib.lumatra_wisdom_forget()
            elif self.path is not None:
                self._open()
        except BaseException:
            self._close_lock()
            _thread_lock.release()
            self._held = False
            raise
        return self

    def _open(self):
        folder = os.path.dirname(self.path)
        try:
            os.makedirs(folder, mode=0o700, exist_ok=True)
            lock = _FileLock(os.path.join(folder, ".lock"))
            if not lock.acquire():
                _warn_once(("lock", folder),
                           "the FFTW wisdom cache in {} stayed locked for {:.0f} s: planning "
                           "without it (the plans, and so the last bits, may differ from "
                           "other runs)".format(folder, LOCK_WAIT_SECONDS))
                self.path = None
                return
        except OSError as e:
            _warn_once(("folder", folder), "the FFTW wisdom cache {} cannot be used ({}): "
                       "planning without it".format(folder, e.strerror or e))
            self.path = None
            return
        self._lock = lock
        try:
            with open(self.path, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            return
        except OSError as e:
            _warn("the FFTW wisdom cache file {} cannot be read ({}): ignored".format(
                self.path, e.strerror or e))
            return
        if _imported.get(self.path) == data:
            self.hit = True
            return
        try:
            wisdom = _decode(data, cache_key(self.planning))
        except ValueError as e:
            _warn("the FFTW wisdom cache file {} is ignored: {}".format(self.path, e))
            return
        status, err = import_raw(wisdom)
        if status != _lib.OK:
            _warn("the FFTW wisdom cache file {} is ignored: {}".format(
                self.path, err.message.decode("utf-8", "replace")))
            return
        _imported[self.path] = data
        self.hit = True

    def __exit__(self, kind, value, tb):
        global _may_hold_wisdom
        if not self._held:
            return False
        try:
            if self._set_aside is not None:
                import_raw(self._set_aside)
            elif self.planning != "estimate":
                _may_hold_wisdom = True
            if self._lock is not None and kind is None:
                self._save()
        finally:
            self._close_lock()
            self._held = False
            _thread_lock.release()
        return False

    def _save(self):
        status, _, wisdom = export_raw()
        if status != _lib.OK or not wisdom:
            return
        data = _encode(cache_key(self.planning), wisdom)
        if _imported.get(self.path) == data:
            return
        try:
            _write_atomic(self.path, data)
        except OSError as e:
            _warn_once(("write", self.path), "the FFTW wisdom cache file {} cannot be written "
                       "({}): the next process plans again".format(self.path, e.strerror or e))
            return
        _imported[self.path] = data

    def _close_lock(self):
        if self._lock is not None:
            self._lock.release()
            self._lock = None
