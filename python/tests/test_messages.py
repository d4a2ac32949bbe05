"""A Python caller reads the engine's refusals in the names it passed
(keywords of lumatra.estimate / Plan), never the legacy records' names."""

import pytest

import lumatra

CASES = [
    ("huge centre", dict(mode="faithful", center=3e38),
     "center=3e+38 makes the phase 2*pi*j*center/pdim overflow single precision."),
    ("kernel wider than the grid", dict(mode="faithful", kernel=7, sampl=1.25, n_det=3),
     "kernel=7 gives a kernel L=5.94178 grid cells wide, wider than the grid (M=4)."),
    ("filter of the other mode", dict(mode="faithful", filter="sinc2"),
     'filter "sinc2" is unknown in the faithful mode'),
    # The engine names its fields (image_size, R, kernel_c, X0); the caller
    # reads the keywords of the library's table of options.
    ("a size in a mode without that grid", dict(mode="faithful", size=48),
     "size 48 needs the conventional grid, which the faithful mode lacks: its native grid's "
     "side follows from n_det, region and max_pixel_size"),
    ("a region of no pixels", dict(mode="faithful", region=1e-4),
     "(region*sampl*n_det/max_pixel_size = 0.008 gives a grid of 1); raise region or n_det"),
    ("a kernel outside the catalogue", dict(kernel=3.3), "kernel 3.3 is not in the catalogue"),
    ("a shift beyond single precision", dict(mode="faithful", shift=(0.0, 1e39)),
     "shift[1] must be a finite number, got 1e+39"),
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
    for field in ("kernel_c", "image_size", "image_grid", "R", "X0", "Y0", "n_ang"):
        assert field not in message.replace("(", " ").replace("*", " ").split(), message


def test_the_tool_reads_the_engines_refusals_in_its_flags(tmp_path, capsys):
    from lumatra import cli
    from scan_fixtures import synthetic_scan, write_exchange

    s = write_exchange(tmp_path / "s.h5", synthetic_scan(n_det=32, n_angles=21, n_rows=2, dead=0))
    status = cli.main(["recon", s.path, "-o", str(tmp_path / "v.tif"), "--mode", "faithful",
                       "--size", "48", "--planning", "estimate", "--threads", "2"])
    err = capsys.readouterr().err
    assert status == cli.EXIT_ENGINE
    assert "--size 48 needs the conventional grid" in err and "image_size" not in err, err
