"""The package's copies of the header's facts: every ctypes record field at
the header's offset and size, and one version everywhere."""

import ctypes
import json
import os
import subprocess

import pytest

import lumatra
from lumatra import _lib
from lumatra import stream as _stream

RECORDS = [("lumatra_params", _lib.Params), ("lumatra_plan_info", _lib.PlanInfo),
           ("lumatra_error", _lib.Error), ("lumatra_stream_status", _stream._Status),
           ("lumatra_corrections", _lib.Corrections)]


@pytest.fixture(scope="module")
def header():
    """The C compiler's view of lumatra.h (tests/record_layout.c)."""
    exe = os.environ.get("LUMATRA_RECORD_LAYOUT")
    if not exe:
        pytest.skip("LUMATRA_RECORD_LAYOUT is not set (ctest sets it)")
    done = subprocess.run([exe], capture_output=True, text=True, timeout=30, check=True)
    return json.loads(done.stdout)


@pytest.mark.parametrize("name, record", RECORDS, ids=[n for n, _ in RECORDS])
def test_every_field_lies_where_the_header_puts_it(header, name, record):
    want = header[name]
    got = {f: (getattr(record, f).offset, getattr(record, f).size) for f, _ in record._fields_}
    assert got == {f: tuple(v) for f, v in want["fields"].items()}
    assert ctypes.sizeof(record) == want["size"]


def test_the_versions_agree(header):
    assert header["header_version"] == header["project_version"]
    major, minor, patch = (int(x) for x in header["header_version"].split("."))
    assert header["header_version_number"] == major * 10000 + minor * 100 + patch
    assert lumatra.library_version() == header["header_version"]
    assert _lib.lib.lumatra_version() == header["header_version_number"]
    assert lumatra.__version__ == header["header_version"]
