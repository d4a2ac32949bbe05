"""The ZeroMQ messages of a live scan.

Every message is multipart: first a JSON header (UTF-8), then, for frames,
the raw frame (C order, the header's dtype and shape, little-endian unless
the dtype says otherwise, e.g. ">u2").

    {"kind": "scan-start", "shape": [rows, cols], "dtype": "uint16",
     "n_projections": 1500, "angles": [...degrees...] (optional),
     "center": 1023.5 (optional), "n_darks": 10, "n_flats": 20}
    {"kind": "dark" | "flat", "index": i, "shape": [rows, cols], "dtype": "uint16"} + frame
    {"kind": "projection", "index": i, "angle": degrees, "shape": [...], "dtype": "..."} + frame
    {"kind": "scan-end"}

A PUB socket's messages may carry a topic first: a first part that is not
a JSON object is taken as the topic and skipped. Indices count from 0 per
kind; a projection's angle is in degrees.
"""

import json

import numpy as np

KINDS = ("scan-start", "dark", "flat", "projection", "scan-end")
FRAME_KINDS = ("dark", "flat", "projection")
# A frame larger than this is refused before it is looked at.
MAX_FRAME_BYTES = 1 << 30


class Malformed(ValueError):
    """A message that is not of the protocol; it is counted and dropped."""


def encode(header, frame=None):
    """The parts of one message."""
    head = dict(header)
    parts = []
    if frame is not None:
        a = np.ascontiguousarray(frame)
        head.setdefault("shape", list(a.shape))
        head.setdefault("dtype", a.dtype.str)
        parts = [a.data]
    return [json.dumps(head).encode("utf-8")] + parts


def _header(part):
    try:
        head = json.loads(bytes(part).decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None
    return head if isinstance(head, dict) else None


def decode(parts):
    """(header, frame or None) of a message's parts; raises Malformed."""
    if not parts:
        raise Malformed("an empty message")
    head = _header(parts[0])
    if head is None and len(parts) > 1:  # a PUB topic first
        parts = parts[1:]
        head = _header(parts[0])
    if head is None:
        raise Malformed("the first part is not a JSON object")
    kind = head.get("kind")
    if kind not in KINDS:
        raise Malformed("unknown kind {!r}".format(kind))
    if kind not in FRAME_KINDS:
        if kind == "scan-start":
            check_shape(head)
        return head, None
    index = head.get("index")
    if not isinstance(index, int) or isinstance(index, bool) or index < 0:
        raise Malformed("a {} without a whole index >= 0".format(kind))
    if kind == "projection":
        angle = head.get("angle")
        if not isinstance(angle, (int, float)) or isinstance(angle, bool) or not np.isfinite(angle):
            raise Malformed("projection {} without a finite angle".format(index))
    shape, dtype = check_shape(head)
    if len(parts) != 2:
        raise Malformed("{} {} has {} parts, not a header and a frame".format(
            kind, index, len(parts)))
    data = parts[1]
    n = int(np.prod(shape)) * dtype.itemsize
    if len(memoryview(data)) != n:
        raise Malformed("{} {}: the frame has {} bytes, its shape and dtype say {}".format(
            kind, index, len(memoryview(data)), n))
    frame = np.frombuffer(data, dtype=dtype).reshape(shape)
    return head, frame


def check_shape(head):
    shape = head.get("shape")
    if (not isinstance(shape, list) or len(shape) != 2
            or not all(isinstance(x, int) and not isinstance(x, bool) and x > 0 for x in shape)):
        raise Malformed("shape must be [rows, columns] of positive whole numbers, got {!r}"
                        .format(shape))
    if not isinstance(head.get("dtype"), str):
        raise Malformed("dtype must be a name such as \"uint16\", got {!r}".format(
            head.get("dtype")))
    try:
        dtype = np.dtype(head["dtype"])
    except TypeError:
        raise Malformed("unknown dtype {!r}".format(head.get("dtype"))) from None
    if dtype.kind not in "uif" or dtype.itemsize > 8:
        raise Malformed("dtype {} is not a number type".format(dtype))
    if shape[0] * shape[1] * dtype.itemsize > MAX_FRAME_BYTES:
        raise Malformed("a frame of {} x {} {} is larger than 1 GiB".format(shape[0], shape[1],
                                                                          dtype))
    return tuple(shape), dtype
