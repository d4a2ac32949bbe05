"""How an output comes to be under its name, whole or not at all.

A writer grows the output under a hidden temporary name in the same folder
and `commit()` moves it to its name in one rename, with the small files that
belong to it (`Sidecar`: previews, the run's record); `abort()` removes it.
Single files use ".NAME.partial-PID". The folder formats can be continued
after a kill, so theirs is ".NAME.partial", locked while a run writes it,
with a journal of the bands that are complete, each with a checksum of what
was stored (`_ResumableFolder`, `_Journal`)."""

from __future__ import annotations

import errno
import fcntl
import json
import os
import shutil
import tempfile
import zlib

import numpy as np

from .. import record as _record
from .encoding import CHUNK_DEPTH, Encoding


class OutputError(Exception):
    """A problem with where the user asked the output to go."""


def _size(n):
    for unit in ("B", "kB", "MB", "GB", "TB"):
        if abs(n) < 1000 or unit == "TB":
            return f"{n:.3g} {unit}" if unit != "B" else f"{n} B"
        n /= 1000.0


def describe_os_error(e: OSError, path: str) -> str:
    if e.errno == errno.ENOSPC or "No space left" in str(e) or "errno = 28" in str(e):
        return f"no space left on device while writing {path}"
    if e.errno == errno.EDQUOT:
        return f"disk quota exceeded while writing {path}"
    return f"cannot write {path}: {e.strerror or e}"


def _json_safe(meta):
    return _record.plain(meta, nonfinite_as_text=True)


def _temp_name(path):
    d, name = os.path.split(os.path.abspath(path.rstrip(os.sep)))
    return os.path.join(d, f".{name}.partial-{os.getpid()}")


def resumable_temp_name(path):
    """Where a folder output grows until complete; the same for every run,
    so a later run can find and continue it."""
    d, name = os.path.split(os.path.abspath(path.rstrip(os.sep)))
    return os.path.join(d, f".{name}.partial")


def _fsync_dir(d):
    try:
        fd = os.open(d, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def _remove(p):
    if os.path.isdir(p) and not os.path.islink(p):
        shutil.rmtree(p, ignore_errors=True)
    elif os.path.lexists(p):
        try:
            os.unlink(p)
        except OSError:
            pass


def _install(tmp, final):
    """Moves tmp to final in one rename. A folder replacing a folder: the old
    one is first moved aside, so the name is never missing a complete
    output for longer than two renames, and never shows a mixture."""
    final = final.rstrip(os.sep)
    if os.path.isdir(final) and not os.path.islink(final):
        aside = tempfile.mkdtemp(prefix=f".{os.path.basename(final)}.old-",
                                 dir=os.path.dirname(os.path.abspath(final)))
        os.rmdir(aside)
        os.rename(final, aside)
        os.rename(tmp, final)
        shutil.rmtree(aside, ignore_errors=True)
    else:
        os.replace(tmp, final)
    _fsync_dir(os.path.dirname(os.path.abspath(final)))


class Sidecar:
    """A small file that belongs to an output (a preview, the run's record):
    written under a temporary name before the output is committed, renamed
    after it, so the two appear together or not at all."""

    def __init__(self, path, write):
        self.path = path
        self.tmp = _temp_name(path)
        self._write = write

    def prepare(self):
        try:
            self._write(self.tmp)
        except OSError as e:
            self.discard()
            raise OutputError(describe_os_error(e, self.path)) from None

    def install(self):
        os.replace(self.tmp, self.path)

    def discard(self):
        _remove(self.tmp)


def json_sidecar(path, record):
    def write(tmp):
        with open(tmp, "w") as f:
            json.dump(_json_safe(record), f, indent=1)
            f.write("\n")
            f.flush()
            os.fsync(f.fileno())
    return Sidecar(path, write)


class _Writer:
    """Common part: temporary name, encoding, abort on error, commit by
    rename."""

    resumable = False

    def __init__(self, path, shape, metadata, rows=None, encoding=None):
        self.path = path.rstrip(os.sep) or path
        self.shape = tuple(int(s) for s in shape)
        self.metadata = metadata or {}
        self.rows = list(range(self.shape[0])) if rows is None else list(rows)
        self.encoding = encoding or Encoding()
        self.tmp = _temp_name(self.path)
        self.done = False
        self.clipped = 0
        self.record = None
        self._written = np.zeros(self.shape[0], bool)

    @property
    def nbytes(self):
        return self.encoding.itemsize * int(np.prod(self.shape, dtype=np.int64))

    @property
    def estimated_bytes(self):
        """What the output will take on disk at most."""
        return self.nbytes

    def stored_metadata(self):
        return dict(_json_safe(self.metadata), **self.encoding.attrs())

    def pending(self):
        """(first, count) runs of slices still to be written."""
        return _runs(~self._written)

    def done_runs(self):
        """(first, count) runs of slices written (or kept from an earlier run)."""
        return _runs(self._written)

    def write(self, first, block):
        block = np.asarray(block, dtype=np.float32)
        if block.ndim == 2:
            block = block[np.newaxis]
        if block.shape[1:] != self.shape[1:] or first < 0 or first + len(block) > self.shape[0]:
            raise ValueError(f"band of shape {block.shape} at {first} does not fit {self.shape}")
        # Encoded a few slices at a time, so a band costs no stored copy of
        # itself (float32 is stored as it comes).
        step = len(block) if self.encoding.dtype == "float32" else CHUNK_DEPTH
        for i in range(0, len(block), step):
            stored, clipped = self.encoding.encode(block[i:i + step])
            try:
                self._write(first + i, stored)
            except OSError as e:
                raise OutputError(describe_os_error(e, self.path)) from None
            self.clipped += clipped
            self._written[first + i:first + i + len(stored)] = True

    def commit(self, sidecars=(), record=None):
        """Makes the output (and `sidecars`) appear under their names; the
        run's `record` goes inside outputs that keep one."""
        if not self._written.all():
            missing = np.flatnonzero(~self._written)
            raise RuntimeError(f"{len(missing)} slices were never written (first: {missing[0]})")
        self.record = record
        sidecars = list(sidecars)
        try:
            self._finish()
            for s in sidecars:
                s.prepare()
            _install(self.tmp, self.path)
            for s in sidecars:
                s.install()
        except OSError as e:
            self.abort()
            for s in sidecars:
                s.discard()
            raise OutputError(describe_os_error(e, self.path)) from None
        except BaseException:
            self.abort()
            for s in sidecars:
                s.discard()
            raise
        self.done = True

    def abort(self):
        try:
            self._close()
        except Exception:
            pass
        _remove(self.tmp)

    def suspend(self):
        """Stops without removing what a later run could continue."""
        self.abort()

    def __enter__(self):
        return self

    def __exit__(self, et, ev, tb):
        if self.done:
            return
        # A resumable output keeps its finished bands unless the output
        # itself failed (a full disk is better freed than kept).
        if et is not None and not issubclass(et, OutputError):
            self.suspend()
        else:
            self.abort()

    def _write(self, first, block):
        raise NotImplementedError

    def _finish(self):
        pass

    def _close(self):
        pass


def _runs(mask):
    """(first, count) of each run of True in a boolean array."""
    m = np.concatenate([[False], np.asarray(mask, bool), [False]])
    d = np.flatnonzero(np.diff(m.astype(np.int8)))
    return [(int(a), int(b - a)) for a, b in zip(d[::2], d[1::2])]


def _reserve(fd, nbytes):
    """Claims the blocks now, so a full disk is an error here and not a
    SIGBUS in a memory-mapped write later."""
    try:
        os.posix_fallocate(fd, 0, nbytes)
    except OSError as e:
        if e.errno in (errno.EOPNOTSUPP, errno.EINVAL):
            return  # filesystem without fallocate: writes report a full disk instead
        raise


def _pwrite_all(fd, data, pos):
    view = memoryview(np.ascontiguousarray(data)).cast("B")
    while view:
        n = os.pwrite(fd, view, pos)
        view = view[n:]
        pos += n


class _Journal:
    """The bands of a folder output that are complete: one JSON line per
    band, appended once its data are stored, with a CRC-32 of the stored
    bytes so a later run can tell a band that reads back intact."""

    NAME = ".lumatra-progress"

    def __init__(self, folder):
        self.path = os.path.join(folder, self.NAME)

    def add(self, first, count, data):
        line = json.dumps({"first": int(first), "count": int(count), "crc": crc(data)}) + "\n"
        fd = os.open(self.path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        try:
            os.write(fd, line.encode())
        finally:
            os.close(fd)

    def entries(self):
        try:
            with open(self.path) as f:
                lines = f.read().splitlines()
        except OSError:
            return []
        out = []
        for line in lines:
            try:
                e = json.loads(line)
                out.append((int(e["first"]), int(e["count"]), int(e["crc"])))
            except (ValueError, KeyError, TypeError):
                continue  # a line torn by a kill: that band is made again
        return out

    def remove(self):
        _remove(self.path)


def _flat(d, prefix=""):
    """A nested dict as {"a.b": leaf}, so a difference is named by its leaf."""
    out = {}
    for k, v in d.items():
        if isinstance(v, dict):
            out.update(_flat(v, f"{prefix}{k}."))
        else:
            out[f"{prefix}{k}"] = v
    return out


def crc(data):
    return zlib.crc32(memoryview(np.ascontiguousarray(data)).cast("B")) & 0xFFFFFFFF


class _ResumableFolder(_Writer):
    """A folder output that grows under a fixed hidden name with a journal,
    locked while a run writes it, so a killed run can be continued."""

    resumable = True
    RUN = ".lumatra-run.json"

    def __init__(self, path, shape, metadata, rows=None, encoding=None, resume=False,
                 fingerprint=None, overwrite=False):
        super().__init__(path, shape, metadata, rows, encoding)
        self.tmp = resumable_temp_name(self.path)
        self.fingerprint = _json_safe(fingerprint or {})
        self.journal = _Journal(self.tmp)
        self.lock_fd = None
        self.resumed = 0          # slices kept from an earlier run
        self.redone = 0           # journaled slices that did not read back intact
        self.complete = False     # the output under its name is this run, already finished
        self._made = False
        try:
            self._open(resume, overwrite)
        except BaseException as e:
            # A folder this run began is removed; one an earlier run left stays.
            if self._made:
                _remove(self.tmp)
            self._unlock()
            if isinstance(e, OSError):
                raise OutputError(describe_os_error(e, self.path)) from None
            raise

    # -- the folder and its lock

    def _lock(self):
        fd = os.open(self.tmp, os.O_RDONLY)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            raise OutputError(f"another run is writing {self.path} (its unfinished copy "
                              f"{self.tmp} is in use)") from None
        self.lock_fd = fd

    def _unlock(self):
        fd, self.lock_fd = self.lock_fd, None
        if fd is not None:
            os.close(fd)

    def _open(self, resume, overwrite):
        if os.path.isdir(self.tmp):
            self._lock()
            if not resume:
                if not overwrite:
                    self._unlock()
                    raise OutputError(f"an unfinished earlier run left {self.tmp}: give --resume "
                                      "to continue it, or --overwrite to start again")
                self._clear()
                self._create()
                return
            self._check_run(self.tmp, self._read_run(self.tmp))
            self._keep_verified()
            return
        if resume and os.path.isdir(self.path):
            self._check_run(self.path, self._read_finished(self.path))
            self.complete = True
            self._written[:] = True
            self.resumed = self.shape[0]
            return
        os.mkdir(self.tmp)
        self._made = True
        self._lock()
        self._create()

    def _clear(self):
        for n in os.listdir(self.tmp):
            _remove(os.path.join(self.tmp, n))

    def _run_description(self):
        return {"fingerprint": self.fingerprint, "shape": list(self.shape),
                "rows": [int(r) for r in self.rows], **self.encoding.attrs(),
                "range": list(self.encoding.range) if self.encoding.range else None}

    def _check_run(self, where, found):
        """Refuses to continue a folder made with other options."""
        want = self._run_description()
        if not isinstance(found, dict):
            raise OutputError(f"{where} is not a run of this tool that can be continued")
        differ = sorted(k for k in set(want) | set(found)
                        if k not in ("fingerprint", "scale", "offset", "range")
                        and want.get(k) != found.get(k))
        fa, fb = _flat(want["fingerprint"]), _flat(found.get("fingerprint") or {})
        differ += sorted(k.replace("options.", "") for k in set(fa) | set(fb)
                         if fa.get(k) != fb.get(k))
        if self.encoding.dtype == "uint16" and not differ and (
                found.get("scale") != want["scale"] or found.get("offset") != want["offset"]):
            differ.append("scale and offset")
        if differ:
            raise OutputError(f"{where} was made with other options (differing: "
                              f"{', '.join(differ)}); it is not continued or replaced")

    def _read_run(self, folder):
        try:
            with open(os.path.join(folder, self.RUN)) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def _keep_verified(self):
        for first, count, want in self.journal.entries():
            if first < 0 or count <= 0 or first + count > self.shape[0]:
                continue
            if self._written[first:first + count].all():
                continue
            try:
                data = self._read_back(first, count)
            except Exception:
                data = None
            if data is not None and crc(data) == want:
                self._written[first:first + count] = True
                self._kept(first, data)
            else:
                self.redone += count
        self.resumed = int(self._written.sum())

    def _kept(self, first, stored):
        pass

    def values(self, first, count):
        """What slices kept from an earlier run hold (float32)."""
        folder = self.path if self.complete else self.tmp
        return self.encoding.decode(self._read_back(first, count, folder))

    @property
    def wisdom(self):
        """Where the run keeps FFTW wisdom while the output is unfinished
        (the tool plans with it, so a continuing run plans the same)."""
        return self.tmp + ".fftw-wisdom"

    def suspend(self):
        try:
            self._close()
        except Exception:
            pass
        self._unlock()

    def abort(self):
        if self.complete:
            return
        super().abort()
        _remove(self.wisdom)
        self._unlock()

    def commit(self, sidecars=(), record=None):
        if self.complete:
            # Nothing was written; the record and previews of the run that
            # finished it stay as they are.
            self.done = True
            return
        super().commit(sidecars, record)
        _remove(self.wisdom)
        self._unlock()

    # -- for the formats

    def _create(self):
        raise NotImplementedError

    def _read_finished(self, folder):
        raise NotImplementedError

    def _read_back(self, first, count):
        raise NotImplementedError
