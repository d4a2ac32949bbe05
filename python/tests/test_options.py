"""One list of engine options behind Plan, reconstruct and estimate, and the
plans that reconstruct keeps between calls."""

import ctypes
import inspect
import os
import re
import threading

import numpy as np
import pytest

import lumatra
from lumatra import _core
from conftest import THREADS

FAST = {"planning": "estimate", "threads": THREADS}

# Parameter sets that change the plan in different ways: its mode, grid,
# size, angles, centre, filter and thread count.
PLAN_CASES = [
    dict(),
    dict(mode="faithful"),
    dict(size=48),
    dict(threads=1),
    dict(theta=np.linspace(0, 180, 90, endpoint=False), degrees=True, center=30.5),
    dict(mode="faithful", filter="hann", region=0.9),
    dict(sampl=2.0, kernel=5),
]


@pytest.mark.parametrize("case", PLAN_CASES, ids=lambda c: ",".join(c) or "defaults")
def test_estimate_tells_what_the_plan_is(case):
    opts = dict(FAST, **case)
    est = lumatra.estimate(90, 64, **opts)
    with lumatra.Plan(90, 64, **opts) as plan:
        assert est == plan.info


@pytest.mark.parametrize("bad", [
    dict(mode="faithful", size=48),      # a size on a mode without that grid
    dict(filter="nosuch"),
    dict(kernel=3.3),
    dict(threads=-2),
    dict(center=float("nan")),
])
def test_estimate_refuses_what_a_plan_refuses(bad):
    opts = dict(FAST, **bad)
    with pytest.raises(lumatra.LumatraError) as plan_err:
        lumatra.Plan(90, 64, **opts)
    with pytest.raises(lumatra.LumatraError) as est_err:
        lumatra.estimate(90, 64, **opts)
    assert str(est_err.value) == str(plan_err.value)
    assert est_err.value.code == plan_err.value.code


@pytest.mark.parametrize("fn,args", [
    (lumatra.Plan, (90, 64)),
    (lumatra.estimate, (90, 64)),
    (lumatra.reconstruct, (np.ones((90, 64), np.float32),)),
    (lumatra.reconstruct_projections, (np.ones((90, 2, 64), np.float32),)),
])
def test_every_entry_takes_every_option_and_names_an_unknown_one(fn, args):
    # A new option added to the parameter builder reaches every entry point.
    params = inspect.signature(fn).parameters
    assert set(_core._OPTIONS) <= set(params)
    assert all(params[n].kind is inspect.Parameter.KEYWORD_ONLY for n in _core._OPTIONS)
    name = fn.__name__ if fn is not lumatra.Plan else "Plan"
    with pytest.raises(TypeError, match=rf"^{name}\(\) got an unexpected keyword argument 'treads'"):
        fn(*args, treads=2)


@pytest.fixture
def counted_plans(monkeypatch):
    """Counts the plans made for one-shot calls, from an empty cache."""
    lumatra.clear_plan_cache()
    made = []
    real = _core.Plan._from_params.__func__

    def counting(cls, buf, keep, progress=None):
        made.append(1)
        return real(cls, buf, keep, progress)

    monkeypatch.setattr(_core.Plan, "_from_params", classmethod(counting))
    yield made
    lumatra.clear_plan_cache()


def test_a_repeated_call_reuses_its_plan_with_the_same_bits(sinos, counted_plans):
    first = lumatra.reconstruct(sinos, **FAST)
    again = lumatra.reconstruct(sinos, **FAST)
    assert len(counted_plans) == 1
    np.testing.assert_array_equal(first, again)
    with lumatra.Plan(90, 64, **FAST) as plan:
        np.testing.assert_array_equal(plan.reconstruct(sinos), first)
    lumatra.clear_plan_cache()
    lumatra.reconstruct(sinos, **FAST)
    assert len(counted_plans) == 2


@pytest.mark.parametrize("change", [
    dict(center=31.0),
    dict(theta=np.arange(90) * np.pi / 90 + 1e-9),   # angles differing in the last digits
    dict(filter="hann"),
    dict(mode="faithful"),
    dict(threads=1),
    dict(check_finite=False),
])
def test_any_other_parameter_gets_its_own_plan(sinos, counted_plans, change):
    base = lumatra.reconstruct(sinos, **FAST)
    other = lumatra.reconstruct(sinos, **dict(FAST, **change))
    assert len(counted_plans) == 2
    with lumatra.Plan(90, 64, **dict(FAST, **change)) as plan:
        np.testing.assert_array_equal(other, plan.reconstruct(sinos))
    # The first plan is still kept, and still the right one.
    np.testing.assert_array_equal(lumatra.reconstruct(sinos, **FAST), base)
    assert len(counted_plans) == 2


def test_the_cache_keeps_a_few_plans_and_frees_the_oldest(sinos, counted_plans):
    for c in (30.0, 31.0, 32.0):
        lumatra.reconstruct(sinos, center=c, **FAST)
    assert len(_core._plan_cache) == _core._plan_cache.size == 2
    lumatra.reconstruct(sinos, center=30.0, **FAST)   # the oldest went: planned again
    assert len(counted_plans) == 4
    lumatra.clear_plan_cache()
    assert len(_core._plan_cache) == 0


def test_a_cancelled_or_failed_call_leaves_a_usable_plan(sinos, counted_plans):
    bad = sinos.copy()
    bad[1, 3, 4] = np.nan
    with pytest.raises(lumatra.LumatraError, match="must be finite"):
        lumatra.reconstruct(bad, **FAST)
    with pytest.raises(lumatra.Cancelled):
        lumatra.reconstruct(sinos, progress=lambda done, total: True, **FAST)
    good = lumatra.reconstruct(sinos, **FAST)
    assert len(counted_plans) == 1
    with lumatra.Plan(90, 64, **FAST) as plan:
        np.testing.assert_array_equal(good, plan.reconstruct(sinos))


def test_calls_from_two_threads_each_get_a_plan(sinos, counted_plans):
    expect = lumatra.reconstruct(sinos, **FAST)
    results, errors = [None] * 4, []

    def work(k):
        try:
            for _ in range(5):
                results[k] = lumatra.reconstruct(sinos, **FAST)
        except BaseException as e:  # noqa: B902 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    for r in results:
        np.testing.assert_array_equal(r, expect)
    assert len(_core._plan_cache) == 1


def test_every_core_means_the_same_in_python_and_in_the_engine():
    # The count the tool gives its local workers and the one a plan with
    # threads=0 starts are the engine's one count.
    from lumatra import cores

    n = cores.usable_cores()
    assert n == lumatra.estimate(90, 64, threads=0)["threads"]
    assert 1 <= n <= len(os.sched_getaffinity(0))


# ---------------------------------------------------------------- the library's table of options

TABLE = lumatra._lib.option_table()
# Keywords every entry point takes before its options: the geometry.
POSITIONAL = {"n_angles", "n_det", "theta", "center"}


def test_the_python_keywords_are_the_tables():
    from_table = {r["python"] for r in TABLE if r["python"]} - POSITIONAL
    assert set(_core._OPTIONS) == from_table
    # Each is documented where help() shows it.
    doc = lumatra.Plan.__doc__
    for name in _core._OPTIONS:
        assert re.search(r"\n    [a-z_, ]*\b{}\b[a-z_, ]* :".format(name), doc), name


def test_a_keyword_without_a_paragraph_is_documented_by_its_rows_line(monkeypatch):
    monkeypatch.setattr(_core, "_OPTIONS", _core._OPTIONS + ("knob",))
    row = dict(TABLE[0], python="knob", type=lumatra._lib.OPTION_DOUBLE,
               doc="a knob of the test's own; 0: off")
    doc = _core._with_table_docs("theta : float\n        Angles.\n", TABLE + [row])
    assert "\n    knob : float, optional\n        A knob of the test's own; 0: off.\n" in doc
    # A keyword with a paragraph of its own (alone or in a group) gets no second one.
    assert doc.count("theta :") == 1
    assert _core._with_table_docs(_core._PLAN_DOC_OPTIONS, TABLE) == _core._PLAN_DOC_OPTIONS


def test_the_ctypes_record_is_the_tables():
    kinds = {lumatra._lib.OPTION_INT32: ctypes.c_int32, lumatra._lib.OPTION_INT64: ctypes.c_int64,
             lumatra._lib.OPTION_DOUBLE: ctypes.c_double}
    fields = dict(lumatra._lib.Params._fields_)
    assert list(fields)[1:] == [r["field"] for r in TABLE]
    for r in TABLE:
        assert getattr(lumatra._lib.Params, r["field"]).offset == r["offset"], r["field"]
        assert ctypes.sizeof(fields[r["field"]]) == r["size"], r["field"]
        if r["type"] in kinds:
            assert fields[r["field"]] is kinds[r["type"]], r["field"]


@pytest.mark.parametrize("keyword,value", [("size", 48), ("kernel", 5), ("region", 0.9),
                                          ("sampl", 2.0), ("threads", 3), ("ltbl", 256),
                                          ("max_pixel_size", 1.5)])
def test_a_keyword_fills_the_field_the_table_gives_it(keyword, value):
    buf, _ = _core.make_params(90, 64, **{keyword: value})
    row = next(r for r in TABLE if r["python"] == keyword)
    assert getattr(buf.p, row["field"]) == value


def test_the_tools_engine_flags_are_the_tables():
    from lumatra import cli
    from lumatra.options import ReconOptions, engine_fields

    parser = cli.build_parser()
    recon = parser._subparsers._group_actions[0].choices["recon"]
    flags = {s: a for a in recon._actions for s in a.option_strings}
    for r in TABLE:
        if r["flag"]:
            assert r["flag"] in flags, r["flag"]
            assert flags[r["flag"]].dest == r["python"]
    # A number outside the table's range is refused by the flag itself.
    threads = next(r for r in TABLE if r["field"] == "threads")
    with pytest.raises(Exception, match="at most"):
        flags["--threads"].type(str(int(threads["high"]) + 1))
    assert set(engine_fields()) == {r["python"] for r in TABLE if r["flag"]} - {"center"}
    assert set(ReconOptions().plan_options()) == set(engine_fields())


@pytest.mark.parametrize("fn", [lumatra.Plan.__init__, lumatra.estimate, lumatra.reconstruct,
                                lumatra.reconstruct_projections],
                         ids=["Plan", "estimate", "reconstruct", "reconstruct_projections"])
def test_the_signature_shown_names_every_parameter_taken(fn):
    # The shown signature (help(), the README's) is made by hand from the
    # function's own parameters and the engine's options: a parameter of
    # the function left out of it is one no caller reads about.
    code = fn.__code__
    own = code.co_varnames[:code.co_argcount + code.co_kwonlyargcount]
    assert set(own) <= set(inspect.signature(fn).parameters)


def test_the_readmes_signature_is_reconstructs():
    # python/README.md shows reconstruct's signature: every keyword, in order,
    # with its default (a keyword added to the table shows up missing here).
    from conftest import REPO

    text = open(os.path.join(REPO, "python", "README.md"), encoding="utf-8").read()
    shown = re.search(r"```text\nlumatra\.reconstruct(\(.*?\))\n```", text, re.S).group(1)
    want = str(inspect.signature(lumatra.reconstruct)).replace("'", '"')
    assert " ".join(shown.split()).replace("( ", "(") == want
