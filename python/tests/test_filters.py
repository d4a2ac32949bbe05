"""The filter catalogue is the library's: every face offers exactly its names,
and every list of filters in the docs names exactly those."""

import itertools
import os
import re

import pytest

from conftest import REPO

import lumatra
from lumatra import _lib, cli

CATALOGUE = _lib.filter_catalogue()
ALL = {name for name, _, _ in CATALOGUE}
FAITHFUL = {name for name, _, modes in CATALOGUE if "faithful" in modes}
# The legacy table (fltbl, what get_filter knows) is the catalogue's start, up
# to its first entry without the faithful mode; names after that are the
# library's own.
LEGACY = {name for name, _, _ in itertools.takewhile(lambda e: "faithful" in e[2], CATALOGUE)}


@pytest.mark.parametrize("mode", ["accurate", "faithful"])
def test_python_takes_exactly_the_catalogue_of_each_mode(mode):
    offered = set(lumatra.filters(mode))
    assert lumatra.filters() == [name for name, _, _ in CATALOGUE]
    assert _lib.default_filter(mode) in offered
    for name in sorted(ALL) + ["parzen"]:
        if name in offered:
            assert lumatra.estimate(30, 64, mode=mode, filter=name)["image_side"] > 0
        else:
            with pytest.raises(lumatra.LumatraError, match="is unknown in the {} mode".format(mode)):
                lumatra.estimate(30, 64, mode=mode, filter=name)


def test_the_tools_choices_are_the_catalogue():
    parser = cli.build_parser()
    recon = next(a for a in parser._subparsers._group_actions[0].choices.values()
                 if any("--filter" in x.option_strings for x in a._actions))
    action = next(x for x in recon._actions if "--filter" in x.option_strings)
    assert list(action.choices) == lumatra.filters()
    for name in _lib.filter_names("accurate"):
        if name not in FAITHFUL:
            assert name in action.help


# Each list of filters in the docs: the file, the passage (from the end of
# the text that starts it to the text that ends it), how a name is quoted
# there, and the names it must list: every name quoted in the passage must
# be the catalogue's, and every one of the catalogue's must be there.
DOC_LISTS = [
    ("include/lumatra.h", r"char filter\[16\];", r"\*/", r'"([a-z0-9-]+)"', ALL),
    ("python/README.md", r"\n- `filter`:", r"`kernel`", r'"([a-z0-9-]+)"', ALL),
    ("python/lumatra/_core.py", r"\n    filter : ", r"\n    kernel : ", r'"([a-z0-9-]+)"', ALL),
    ("idl/lumatra_recon.pro", r"\n;   FILTER ", r"\n;   KERNEL ", r"'([a-z0-9-]+)'", ALL),
    ("README.md", r"\n- \*\*Filters\*\*", r"\n- \*\*Memory\*\*", r"`([a-z0-9][a-z0-9-]*)`", ALL),
    # The legacy get_filter knows the faithful filters alone.
    ("README.md", r"get_filter\(filter\); +/\*", r"\*/", r"([a-z0-9]+)", LEGACY),
]


@pytest.mark.parametrize("path,start,end,quoted,want", DOC_LISTS,
                         ids=["{}#{}".format(d[0], i) for i, d in enumerate(DOC_LISTS)])
def test_each_doc_lists_exactly_the_catalogue(path, start, end, quoted, want):
    with open(os.path.join(REPO, path), encoding="utf-8") as f:
        text = f.read()
    begin = re.search(start, text)
    assert begin, "no passage starting with {!r}".format(start)
    stop = re.compile(end).search(text, begin.end())
    passage = text[begin.end():stop.start()]
    assert set(re.findall(quoted, passage)) == want, passage
