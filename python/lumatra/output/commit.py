"""How an output comes to be under its name, whole or not at all.

A writer grows the output under a hidden temporary name in the same folder
and `commit()` moves it to its name in one rename, with the small files that
belong to it (`Sidecar`: previews, the run's record); `abort()` removes it.
Single files use ".NAME.partial-PID". The folder formats can be continued
after a kill, so theirs is ".NAME.partial", locked while a run writes it,
with a journal of the bands that are complete, each with a checksum of what
was stored (`ResumableFolder`, `_Journal`)."""

from __future__ import annotations

import ctypes
import errno
import fcntl
import json
import os
import shutil
import stat
import tempfile
import zlib

import numpy as np

from .. import record as _record
from ..cores import SharedPool
from .encoding import CHUNK_DEPTH, EncodeBuffer, Encoding
from .owned import owned_folder, owned_partial


class OutputError(Exception):
    """A problem with where the user asked the output to go."""


def describe_os_error(e: OSError, path: str) -> str:
    if e.errno == errno.ENOSPC or "No space left" in str(e) or "errno = 28" in str(e):
        return f"no space left on device while writing {path}"
    if e.errno == errno.EDQUOT:
        return f"disk quota exceeded while writing {path}"
    return f"cannot write {path}: {e.strerror or e}"


def json_safe(meta):
    return _record.plain(meta, nonfinite_as_text=True)


def temp_name(path):
    """A hidden name beside `path` that nothing holds now (two writers of one
    name in one process get two)."""
    d, name = os.path.split(os.path.abspath(path.rstrip(os.sep)))
    base = os.path.join(d, f".{name}.partial-{os.getpid()}")
    tmp, k = base, 1
    while os.path.lexists(tmp):
        k += 1
        tmp = f"{base}-{k}"
    return tmp


def remove_own_temporaries(path):
    """Removes the temporary names of `path` that this process made
    (temp_name: ".NAME.partial-PID" and its "-k" siblings), for a run
    stopped before its writer could clean up after itself (a Ctrl-C between
    the writer's making and the block that aborts it). Names of other
    processes, and the resumable ".NAME.partial", are left alone."""
    import re

    d, name = os.path.split(os.path.abspath(path.rstrip(os.sep)))
    own = re.compile(re.escape(f".{name}.partial-{os.getpid()}") + r"(-[0-9]+)?")
    try:
        names = os.listdir(d)
    except OSError:
        return
    for n in names:
        if own.fullmatch(n):
            remove_path(os.path.join(d, n))


def resumable_temp_name(path):
    """Where a folder output grows until complete; the same for every run,
    so a later run can find and continue it."""
    d, name = os.path.split(os.path.abspath(path.rstrip(os.sep)))
    return os.path.join(d, f".{name}.partial")


def fsync_dir(d):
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


def remove_path(p):
    """Removes a file, a link or a folder (with what it holds), quietly: what
    is not there, or cannot go, stays as it is."""
    if os.path.isdir(p) and not os.path.islink(p):
        shutil.rmtree(p, ignore_errors=True)
    elif os.path.lexists(p):
        try:
            os.unlink(p)
        except OSError:
            pass


class OutputConflict(OutputError):
    """Something took the output's name while the run worked: it is left as
    it is, and what the run made is kept under its temporary name."""


_AT_FDCWD = -100
_RENAME_NOREPLACE = 1
_renameat2 = None


def _rename_noreplace(src, dst):
    """Renames src to dst only when nothing is at dst, as one step of the
    file system (renameat2 with RENAME_NOREPLACE); FileExistsError when
    something is. Where the kernel or the file system lacks it: a hard link
    for a file (refused as one step too), else a check before a plain rename,
    which cannot replace a file or a folder that holds anything."""
    global _renameat2
    if _renameat2 is None:
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            _renameat2 = libc.renameat2
            _renameat2.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p,
                                   ctypes.c_uint]
        except (OSError, AttributeError):
            _renameat2 = False
    if _renameat2:
        if _renameat2(_AT_FDCWD, os.fsencode(src), _AT_FDCWD, os.fsencode(dst),
                      _RENAME_NOREPLACE) == 0:
            return
        err = ctypes.get_errno()
        if err == errno.EEXIST:
            raise FileExistsError(err, os.strerror(err), dst)
        if err not in (errno.ENOSYS, errno.EINVAL, errno.ENOTSUP):
            raise OSError(err, os.strerror(err), src)
    if not (os.path.isdir(src) and not os.path.islink(src)):
        try:
            os.link(src, dst, follow_symlinks=False)
        except FileExistsError:
            raise
        except OSError as e:
            if e.errno not in (errno.EPERM, errno.ENOTSUP, errno.EXDEV, errno.EMLINK):
                raise
        else:
            os.unlink(src)
            return
    if os.path.lexists(dst):
        raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), dst)
    try:
        os.rename(src, dst)
    except OSError as e:
        if e.errno in (errno.ENOTEMPTY, errno.EEXIST, errno.ENOTDIR, errno.EISDIR):
            raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), dst) from None
        raise


def identity(path):
    """(device, inode, is a folder) of what is at `path` (not following a
    link), or None: what the run may later replace, as it was when checked."""
    try:
        st = os.lstat(path)
    except OSError:
        return None
    return (st.st_dev, st.st_ino, stat.S_ISDIR(st.st_mode))


def _install(tmp, final, replace=None, what="output"):
    """Moves tmp to final in one rename that never replaces anything but
    `replace`: None, nothing (a name taken meanwhile is left as it is); else
    the identity (see `identity`) of what was there when the run was allowed
    to replace it, which must still be there -- and a folder must still be
    an output of this tool. The old one is first moved aside, so the name is
    never missing a complete output for longer than two renames, and never
    shows a mixture. OutputConflict when the name is taken by anything else;
    tmp is then kept."""
    final = final.rstrip(os.sep)
    parent = os.path.dirname(os.path.abspath(final))
    keep = f"this run's {what} is kept in {tmp}"
    aside = None
    if replace is not None:
        aside = tempfile.mkdtemp(prefix=f".{os.path.basename(final)}.old-", dir=parent)
        os.rmdir(aside)
        try:
            _rename_noreplace(final, aside)
        except FileNotFoundError:
            aside = None  # gone meanwhile: nothing to replace
        if aside is not None:
            now = identity(aside)
            why = None
            if now != replace:
                why = "another took its place while this run worked"
            elif now[2]:
                why = owned_folder(aside)
            if why:
                try:
                    _rename_noreplace(aside, final)
                    left = "it is left as it is"
                except OSError:
                    left = f"it is kept in {aside}"
                raise OutputConflict(f"{final} is not replaced ({why}); {left}; {keep}")
    try:
        _rename_noreplace(tmp, final)
    except FileExistsError:
        old = f"; the one it replaces is kept in {aside}" if aside else ""
        raise OutputConflict(f"{final} appeared while this run worked (another run or "
                             f"program made it); it is left as it is; {keep}{old}") from None
    if aside is not None:
        remove_path(aside)
    fsync_dir(parent)


def place_file(tmp, final, overwrite=False):
    """A finished file under its name: over a file there only with
    `overwrite` (never over a folder); a name taken meanwhile is left as it
    is (OutputConflict, tmp removed)."""
    if overwrite and not os.path.isdir(final):
        os.replace(tmp, final)
        return
    try:
        _rename_noreplace(tmp, final)
    except FileExistsError:
        remove_path(tmp)
        raise OutputConflict(f"{final} appeared while this run worked and is left as it "
                             "is") from None


class Sidecar:
    """A small file that belongs to an output (a preview, the run's record):
    written under a temporary name before the output is committed, renamed
    after it, so the two appear together or not at all."""

    def __init__(self, path, write):
        self.path = path
        self.tmp = temp_name(path)
        self._write = write

    def prepare(self):
        try:
            self._write(self.tmp)
        except OSError as e:
            self.discard()
            raise OutputError(describe_os_error(e, self.path)) from None

    def install(self, replace=False):
        """Under its name; `replace`: over a file there (never a folder),
        else only where nothing is (OutputConflict, the file kept under its
        temporary name)."""
        if replace and not os.path.isdir(self.path):
            os.replace(self.tmp, self.path)
            return
        try:
            _rename_noreplace(self.tmp, self.path)
        except FileExistsError:
            raise OutputConflict(f"{self.path} appeared while this run worked and is left as "
                                 f"it is; this run's file is kept in {self.tmp}") from None

    def discard(self):
        remove_path(self.tmp)


def json_sidecar(path, record):
    def write(tmp):
        with open(tmp, "w") as f:
            json.dump(json_safe(record), f, indent=1)
            f.write("\n")
            f.flush()
            os.fsync(f.fileno())
    return Sidecar(path, write)


def _cores():
    from ..cores import usable_cores

    return usable_cores()


#: Threads for encoding stored values (kept for the process: a writer per
#: run, each encoding a band at a time); ``encode_pool()`` is the executor.
encode_pool = SharedPool(lambda: max(1, min(8, _cores())), "lumatra-encode")


class Writer:
    """Common part: temporary name, encoding, abort on error, commit by
    rename."""

    resumable = False

    def __init__(self, path, shape, metadata, rows=None, encoding=None, overwrite=False):
        self.path = path.rstrip(os.sep) or path
        if not (self.resumable or overwrite) and os.path.lexists(self.path):
            raise OutputError(f"{self.path} exists (give --overwrite to replace it)")
        self.overwrite = bool(overwrite)
        # What the commit may replace: what is there now, when asked to.
        self._replace = identity(self.path) if overwrite else None
        self.shape = tuple(int(s) for s in shape)
        self.metadata = metadata or {}
        self.rows = list(range(self.shape[0])) if rows is None else list(rows)
        self.encoding = encoding or Encoding()
        self.tmp = temp_name(self.path)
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
        return dict(json_safe(self.metadata), **self.encoding.attrs())

    def pending(self):
        """(first, count) runs of slices still to be written."""
        return _runs(~self._written)

    def done_runs(self):
        """(first, count) runs of slices written (or kept from an earlier run)."""
        return _runs(self._written)

    def _band(self, first, block):
        """A band as float32 slices, refused unless it fits the volume at `first`."""
        block = np.asarray(block, dtype=np.float32)
        if block.ndim == 2:
            block = block[np.newaxis]
        if block.shape[1:] != self.shape[1:] or first < 0 or first + len(block) > self.shape[0]:
            raise ValueError(f"band of shape {block.shape} at {first} does not fit {self.shape}")
        return block

    def write(self, first, block):
        block = self._band(first, block)
        # Encoded a few slices at a time, so a band costs no stored copy of
        # itself (float32 is stored as it comes); the groups of slices
        # encoded at once on several threads (numpy's loops run without the
        # GIL), then written in order.
        step = len(block) if self.encoding.dtype == "float32" else CHUNK_DEPTH
        starts = list(range(0, len(block), step))
        width = 1 if self.encoding.dtype == "float32" else max(1, min(8, _cores()))
        for j in range(0, len(starts), width):
            group = starts[j:j + width]
            # A buffer for each group of the wave, reused by the next wave
            # (each group is written before the next wave starts).
            rooms = self._encode_rooms(len(group))
            def encode(i, room):
                part = block[i:i + step]
                return self.encoding.encode(part, out=room.take(part, self.encoding))

            if len(group) == 1:
                encoded = [encode(group[0], rooms[0])]
            else:
                encoded = encode_pool().map(lambda ir: encode(*ir), zip(group, rooms))
            for i, (stored, clipped) in zip(group, encoded):
                try:
                    self._write(first + i, stored)
                except OSError as e:
                    raise OutputError(describe_os_error(e, self.path)) from None
                self.clipped += clipped
                self._written[first + i:first + i + len(stored)] = True

    def _encode_rooms(self, n):
        rooms = self.__dict__.setdefault("_rooms_of_wave", [])
        while len(rooms) < n:
            rooms.append(EncodeBuffer())
        return rooms[:n]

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
            if not self.overwrite:
                for s in sidecars:
                    if os.path.lexists(s.path):
                        raise OutputConflict(
                            f"{s.path} appeared while this run worked and is left as it is; "
                            f"this run's output is kept in {self.tmp}")
            _install(self.tmp, self.path, self._replace)
            self.done = True
            conflicts = []
            for s in sidecars:
                try:
                    s.install(self.overwrite)
                except OutputConflict as e:
                    conflicts.append(str(e))
            if conflicts:
                raise OutputConflict(f"{self.path} is complete, but " + "; ".join(conflicts))
        except OutputConflict:
            # What appeared is someone else's, what this run made stays where
            # the message says (the small files go unless the volume is in).
            if not self.done:
                for s in sidecars:
                    s.discard()
            self.done = True
            try:
                self._close()
            except Exception:
                pass
            raise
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
        remove_path(self.tmp)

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


def reserve(fd, nbytes):
    """Claims the blocks now, so a full disk is an error here and not a
    SIGBUS in a memory-mapped write later."""
    try:
        os.posix_fallocate(fd, 0, nbytes)
    except OSError as e:
        if e.errno in (errno.EOPNOTSUPP, errno.EINVAL):
            return  # filesystem without fallocate: writes report a full disk instead
        raise


def pwrite_all(fd, data, pos):
    view = memoryview(np.ascontiguousarray(data)).cast("B")
    while view:
        n = os.pwrite(fd, view, pos)
        view = view[n:]
        pos += n


class DirectWrites:
    """A second descriptor of a file, opened for direct writes (O_DIRECT):
    the bytes go from the caller's buffer to the disk with no copy into the
    page cache, so a volume of gigabytes costs the processors almost
    nothing, leaves the cache to the scan being read, and has nothing dirty
    left for the commit's fsync. Only pieces whose buffer, file offset and
    length are all aligned (`_shared.DIRECT_ALIGNMENT`) go this way; where
    the file system refuses direct writes (at the open or at a write), the
    writer's own descriptor writes through the cache instead.

    With `create`, the file is made (or emptied) by this descriptor itself,
    for a file written whole from one buffer: then only the file system's
    refusal of direct writes leaves `fd` None, and any other failure of the
    open is raised."""

    def __init__(self, path, create=False):
        self.fd = None
        if not getattr(os, "O_DIRECT", 0):
            return
        flags = os.O_WRONLY | os.O_DIRECT
        if create:
            flags |= os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC
        try:
            self.fd = os.open(path, flags, 0o666)
        except OSError as e:
            if create and e.errno != errno.EINVAL:
                raise
            self.fd = None

    def takes(self, data, pos):
        from .._shared import DIRECT_ALIGNMENT as A

        return (self.fd is not None and pos % A == 0 and data.nbytes % A == 0
                and data.ctypes.data % A == 0 and data.flags.c_contiguous)

    def write(self, data, pos):
        """Writes `data` at `pos` directly; False (nothing written) when
        the file system refuses."""
        view = memoryview(data).cast("B")
        try:
            while view:
                n = os.pwrite(self.fd, view, pos)
                view, pos = view[n:], pos + n
        except OSError as e:
            if e.errno != errno.EINVAL or len(view) != data.nbytes:
                raise
            self.close()
            return False
        return True

    def close(self):
        fd, self.fd = self.fd, None
        if fd is not None:
            os.close(fd)


def store_at(fd, stored, places, direct=None):
    """Writes slice k of `stored` at file offset places[k]: slices whose
    places follow each other go in one write (the multi-page TIFF's run, an
    HDF5 dataset's chunks allocated in order), so a band costs one system
    call, not one per slice; directly through `direct` (a DirectWrites)
    where it takes them, else through `fd` and the page cache, whose
    writeback then begins at once (`start_writeback`). Returns the
    (offset, length) spans written."""
    places = [int(p) for p in places]
    if not places:
        return []
    size = stored[0].nbytes
    spans, k = [], 0
    while k < len(places):
        j = k + 1
        while j < len(places) and places[j] == places[j - 1] + size:
            j += 1
        piece = stored[k:j]
        if not (direct is not None and direct.takes(piece, places[k])
                and direct.write(piece, places[k])):
            pwrite_all(fd, piece, places[k])
            start_writeback(fd, places[k], (j - k) * size)
        spans.append((places[k], (j - k) * size))
        k = j
    return spans


_SYNC_FILE_RANGE_WRITE = 2
_sync_file_range = None


def start_writeback(fd, offset, length):
    """Asks the kernel to begin writing these bytes to the disk now, without
    waiting (sync_file_range's SYNC_FILE_RANGE_WRITE). A band's pages then go
    to the disk while the next bands are reconstructed, and the fsync of the
    commit waits only for the last ones; left alone, the kernel would hold a
    whole volume of gigabytes dirty until its background threshold and
    throttle the writer there. Not a promise of durability (the commit's
    fsync is); does nothing where the call is missing or refused."""
    global _sync_file_range
    if _sync_file_range is None:
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            f = libc.sync_file_range
            f.argtypes = [ctypes.c_int, ctypes.c_int64, ctypes.c_int64, ctypes.c_uint]
            f.restype = ctypes.c_int
            _sync_file_range = f
        except (OSError, AttributeError):
            _sync_file_range = False
    if _sync_file_range:
        _sync_file_range(fd, int(offset), int(length), _SYNC_FILE_RANGE_WRITE)


class _Journal:
    """The bands of a folder output that are complete: one JSON line per
    band, appended once its data are stored, with a CRC-32 of the stored
    bytes so a later run can tell a band that reads back intact."""

    NAME = ".lumatra-progress"

    def __init__(self, folder):
        self.path = os.path.join(folder, self.NAME)

    def add(self, first, count, data):
        self.note(first, count, crc(data))

    def note(self, first, count, value):
        """The line for a band whose stored bytes' CRC-32 is `value` (taken
        by whoever stored them: this process, or a cluster's worker)."""
        line = json.dumps({"first": int(first), "count": int(count), "crc": int(value)}) + "\n"
        try:
            fd = os.open(self.path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        except IsADirectoryError:
            raise OutputError(f"the journal {self.path} of the unfinished copy is a folder, "
                              "not a file this tool wrote; it is left as it is") from None
        try:
            os.write(fd, line.encode())
        except OSError as e:
            raise OutputError(describe_os_error(e, self.path)) from None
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
        remove_path(self.path)


def _flat(d, prefix=""):
    """A nested dict as {"a.b": leaf}, so a difference is named by its leaf."""
    out = {}
    for k, v in d.items():
        if isinstance(v, dict):
            out.update(_flat(v, f"{prefix}{k}."))
        else:
            out[f"{prefix}{k}"] = v
    return out


# Values an option takes when it is not used: an option the earlier run did
# not know yet (an older version of the tool) is taken as unused there.
_UNUSED = (None, False, 0, 0.0, "none", "", [], {})
# What the run description holds that follows from the options (the shape
# from the rows and size; the rows also stand in the options).
_DERIVED = ("shape", "rows", "dtype", "size", "center")


def _shown(v):
    text = json.dumps(v) if not isinstance(v, str) else v
    return text if len(text) <= 40 else text[:37] + "..."


def _differences(want, found):
    """What differs between this run's description and an earlier one's."""
    fa = _flat(want.get("fingerprint") or {})
    fb = _flat(found.get("fingerprint") or {})
    options, scan, other = [], [], []
    for k in sorted(set(fa) | set(fb)):
        va, vb = fa.get(k, None), fb.get(k, None)
        if va == vb or (k not in fa and vb in _UNUSED) or (k not in fb and va in _UNUSED):
            continue
        if k.startswith("scan."):
            scan.append(k[5:])
        elif k.startswith("options."):
            options.append(f"{k[8:]} ({_shown(vb)} then, {_shown(va)} now)")
        else:
            other.append(f"{k} ({_shown(vb)} then, {_shown(va)} now)")
    named = {o.split(" ")[0] for o in options}
    derived = [k for k in sorted(set(want) | set(found))
               if k not in ("fingerprint", "scale", "offset", "range")
               and want.get(k) != found.get(k) and k not in named]
    if options:
        derived = [k for k in derived if k not in _DERIVED]
    out = options + other
    if scan:
        out.append(f"the scan ({', '.join(scan)})")
    out += [f"{k} ({_shown(found.get(k))} then, {_shown(want.get(k))} now)" for k in derived]
    return out


def crc(data):
    return zlib.crc32(memoryview(np.ascontiguousarray(data)).cast("B")) & 0xFFFFFFFF


_crc32_combine = None


def crc_concat(crcs, pieces):
    """The CRC-32 of `pieces` (arrays of one size) laid end to end, from
    their own CRCs `crcs` (zlib's crc32_combine), so pieces checked on
    several threads give the value `crc` gives for the whole."""
    global _crc32_combine
    if _crc32_combine is None:
        try:
            f = ctypes.CDLL("libz.so.1").crc32_combine
            f.argtypes = [ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long]
            f.restype = ctypes.c_ulong
            _crc32_combine = f
        except (OSError, AttributeError):
            _crc32_combine = False
    if not _crc32_combine:
        value = 0
        for p in pieces:
            value = zlib.crc32(memoryview(np.ascontiguousarray(p)).cast("B"), value)
        return value & 0xFFFFFFFF
    value, length = int(crcs[0]), int(pieces[0].nbytes)
    for c in crcs[1:]:
        value = int(_crc32_combine(value, int(c), length)) & 0xFFFFFFFF
    return value


class ResumableFolder(Writer):
    """A folder output that grows under a fixed hidden name with a journal,
    locked while a run writes it, so a killed run can be continued."""

    resumable = True
    RUN = ".lumatra-run.json"
    FORMAT = None  # "tiffs" or "zarr"

    def __init__(self, path, shape, metadata, rows=None, encoding=None, resume=False,
                 fingerprint=None, overwrite=False):
        super().__init__(path, shape, metadata, rows, encoding, overwrite)
        self.tmp = resumable_temp_name(self.path)
        self.fingerprint = json_safe(fingerprint or {})
        self.journal = _Journal(self.tmp)
        self.lock_fd = None
        self.resumed = 0          # slices kept from an earlier run
        self.redone = 0           # journaled slices that did not read back intact
        self.complete = False     # the output under its name is this run, already finished
        self._kept_before = self._written.copy()  # slices kept from earlier runs
        self._made = None         # the folder this run began, removed if it fails at once
        try:
            self._open(resume, overwrite)
        except BaseException as e:
            # A folder this run began is removed; one an earlier run left stays.
            if self._made:
                remove_path(self._made)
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
        if os.path.lexists(self.tmp) and not os.path.isdir(self.tmp):
            raise OutputError(f"{self.tmp} is in the way: it is not an unfinished copy this tool "
                              "made; it is left as it is")
        if os.path.isdir(self.tmp):
            self._lock()
            why = owned_partial(self.tmp, self.FORMAT)
            if not resume:
                if why:
                    raise OutputError(f"{self.tmp} is in the way: it is not an unfinished copy "
                                      f"this tool made ({why}); neither --overwrite nor --resume "
                                      "touches it: move it away")
                if not overwrite:
                    raise OutputError(f"an unfinished earlier run left {self.tmp}: give --resume "
                                      "to continue it, or --overwrite to start again")
                self._clear()
                self._create()
                return
            if why:
                raise OutputError(f"{self.tmp} cannot be continued: {why}; it is left as it is")
            if os.path.lexists(self.path) and not overwrite:
                raise OutputError(f"{self.path} exists beside the unfinished copy {self.tmp}; "
                                  "--resume does not replace it (give --overwrite as well to "
                                  "replace an earlier output of this tool)")
            self._check_run(self.tmp, self._read_run(self.tmp))
            self._keep_verified()
            return
        if resume and os.path.isdir(self.path):
            self._check_run(self.path, self._read_finished(self.path))
            self.complete = True
            self._written[:] = True
            self.resumed = self.shape[0]
            return
        if os.path.lexists(self.path) and not overwrite:
            raise OutputError(f"{self.path} exists (give --overwrite to replace it)")
        # Begun under a name of its own and given the fixed name once it
        # holds the run's description, so an unfinished copy a kill leaves is
        # always one a later run can continue.
        final = self.tmp
        self._made = self.tmp = tempfile.mkdtemp(prefix=os.path.basename(final) + "-new-",
                                                 dir=os.path.dirname(final))
        try:
            self._lock()
            self._create()
        finally:
            self.tmp = final
        try:
            _rename_noreplace(self._made, final)
        except FileExistsError:
            raise OutputError(f"another run began {final} at the same moment; it is left to "
                              "that run") from None
        self._made = final
        self._reopen()

    def _reopen(self):
        """After the folder got its fixed name (a format holding paths opens
        them again)."""

    def _clear(self):
        for n in os.listdir(self.tmp):
            remove_path(os.path.join(self.tmp, n))

    def _run_description(self):
        return {"fingerprint": self.fingerprint, "shape": list(self.shape),
                "rows": [int(r) for r in self.rows], **self.encoding.attrs(),
                "range": list(self.encoding.range) if self.encoding.range else None}

    def _check_run(self, where, found):
        """Refuses to continue a folder made with other options, naming
        what differs in the user's terms: an option with its two values, the
        scan as one item, a value derived from an option only when the
        option itself does not differ."""
        want = self._run_description()
        if not isinstance(found, dict):
            raise OutputError(f"{where} is not a run of this tool that can be continued")
        if want["fingerprint"] and not found.get("fingerprint"):
            raise OutputError(f"{where} records no options to compare this run's with; it is "
                              "not continued or replaced")
        differ = _differences(want, found)
        if self.encoding.dtype == "uint16" and not differ and (
                found.get("scale") != want["scale"] or found.get("offset") != want["offset"]):
            differ.append("the uint16 scale and offset")
        if differ:
            shown = differ[:6] + ([f"and {len(differ) - 6} more"] if len(differ) > 6 else [])
            raise OutputError(f"{where} was made with other options (differing: "
                              f"{'; '.join(shown)}); it is not continued or replaced")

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
            if data is not None and self._checksum(first, data) == want:
                self._written[first:first + count] = True
                self._kept(first, data)
            else:
                self.redone += count
        self.resumed = int(self._written.sum())
        self._kept_before = self._written.copy()

    def _checksum(self, first, stored):
        """The journal's value for stored slices from `first` (read back)."""
        return crc(stored)

    def _kept(self, first, stored):
        pass

    # -- what the bands were made from

    INPUTS = ".lumatra-inputs"
    read_checksum = None  # a record.ReadChecksum of the scan, set by the tool

    def inputs_read(self, first, count, crc):
        """Notes the checksum of the raw data band (first, count) was made
        from, for a later run to compare (see `kept_inputs`)."""
        line = json.dumps({"first": int(first), "count": int(count), "crc": int(crc)}) + "\n"
        name = os.path.join(self.tmp, self.INPUTS)
        try:
            fd = os.open(name, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
            try:
                os.write(fd, line.encode())
            finally:
                os.close(fd)
        except OSError as e:
            raise OutputError(describe_os_error(e, name)) from None

    def kept_inputs(self):
        """[(first, count, crc)] of the bands kept from earlier runs whose
        data checksums were noted (the last noted for each band)."""
        try:
            with open(os.path.join(self.tmp, self.INPUTS)) as f:
                lines = f.read().splitlines()
        except OSError:
            return []
        found = {}
        for line in lines:
            try:
                e = json.loads(line)
                first, count, c = int(e["first"]), int(e["count"]), int(e["crc"])
            except (ValueError, KeyError, TypeError):
                continue  # torn by a kill
            if 0 <= first and count > 0 and first + count <= self.shape[0]:
                found[(first, count)] = c
        return [(f, n, c) for (f, n), c in sorted(found.items())
                if self._kept_before[f:f + n].all()]

    def values(self, first, count):
        """What slices kept from an earlier run hold (float32)."""
        folder = self.path if self.complete else self.tmp
        return self.encoding.decode(self._read_back(first, count, folder))

    @property
    def wisdom(self):
        """Where the run keeps FFTW wisdom while the output is unfinished
        (the tool plans with it, so a continuing run plans the same)."""
        return self.tmp + ".fftw-wisdom"

    def _remove_wisdom(self):
        # The plans' file the tool keeps beside the copy; anything else of
        # that name (a folder) is not the tool's to remove.
        if os.path.isfile(self.wisdom) and not os.path.islink(self.wisdom):
            remove_path(self.wisdom)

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
        self._remove_wisdom()
        self._unlock()

    def commit(self, sidecars=(), record=None):
        if self.complete:
            # Nothing was written; the record and previews of the run that
            # finished it stay as they are.
            self.done = True
            if not os.path.isdir(self.tmp):
                self._remove_wisdom()
            return
        try:
            super().commit(sidecars, record)
        finally:
            self._remove_wisdom()
            self._unlock()

    # -- for the formats

    def _create(self):
        raise NotImplementedError

    def _read_finished(self, folder):
        raise NotImplementedError

    def _read_back(self, first, count):
        raise NotImplementedError
