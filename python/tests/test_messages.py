"""A Python caller reads the engine's refusals in the names it passed
(keywords of lumatra.estimate / Plan), never the legacy records' names."""

import pytest

import lumatra

CASES = [
    ("huge centre", dict(mode="faithful", center=3e38),
     "center=3e+38 makes the phase 2*pi*j*center/pdim overflow single precision."),
    ("kernel wider than the grid", dict(mode="faithful", kernel=7, sampl=1.25, n_det=3),
     "kernel_c=7 gives a kernel L=5.94178 grid cells wide, wider than the grid (M=4)."),
    ("filter of the other mode", dict(mode="faithful", filter="sinc2"),
     'filter "sinc2" is unknown in the faithful mode'),
]


@pytest.mark.parametrize("what,options,text", CASES, ids=[c[0] for c in CASES])
def test_refusals_name_the_callers_parameters(what, options, text):
    options = dict(options)
    n_det = options.pop("n_det", 64)
    with pytest.raises(lumatra.LumatraError) as caught:
        lumatra.estimate(30, n_det, **options)
    message = str(caught.value)
    assert text in message
    for record_word in ("SGP->", "GP->", "recon_init", "MaxPixSiz", "the kernel's C"):
        assert record_word not in message
