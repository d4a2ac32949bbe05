"""The READMEs' examples run as they are printed, and the pictures the docs
show exist: a reader copies the text, so a rename, a changed return value or
a refused option shows here first."""

import os
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

import lumatra
from lumatra import phantom

from conftest import REPO

PYTHON_DIR = os.path.join(REPO, "python")
DOCS = [os.path.join(REPO, "README.md"), os.path.join(PYTHON_DIR, "README.md")]


def code_blocks(path, language):
    text = open(path, encoding="utf-8").read()
    return [(text[:m.start()].count("\n") + 2, m.group(1))
            for m in re.finditer(r"^```" + language + r"\n(.*?)^```", text, re.M | re.S)]


def _lumatra_synthetic(folder):
    env = dict(os.environ, PYTHONPATH=PYTHON_DIR)
    subprocess.run([sys.executable, "-m", "lumatra", "synthetic", "scan.h5", "-q"], cwd=folder,
                   env=env, check=True)


@pytest.fixture(scope="module")
def scan_folder(tmp_path_factory):
    """A folder holding what the examples open: the scan `lumatra synthetic
    scan.h5` writes."""
    d = tmp_path_factory.mktemp("readme")
    _lumatra_synthetic(d)
    return d


def _names_the_text_takes_as_given():
    """The names the examples use without making them, as the text
    describes them: sinograms (n_slices, n_angles, n_det), their angles in
    radians and axis, an image to project."""
    n_slices, n_angles, n_det = 4, 60, 1024
    theta = np.arange(n_angles) * np.pi / n_angles
    center = 511.5
    p = phantom.shepp_logan(0.4 * n_det)
    sinograms = np.repeat(phantom.sinogram(p, theta, n_det, center)[np.newaxis], n_slices,
                          axis=0).astype(np.float32)
    return {"np": np, "n_slices": n_slices, "n_angles": n_angles, "n_det": n_det,
            "theta": theta, "center": center, "sinograms": sinograms,
            "image": phantom.rasterize(phantom.shepp_logan(48), 128).astype(np.float32)}


@pytest.mark.parametrize("doc", DOCS, ids=["README.md", "python/README.md"])
def test_the_python_examples_run_as_printed(doc, scan_folder, monkeypatch):
    import warnings

    import h5py

    monkeypatch.chdir(scan_folder)
    names = dict(_names_the_text_takes_as_given(), h5py=h5py)
    blocks = code_blocks(doc, "python")
    assert blocks, doc
    for line, code in blocks:
        with warnings.catch_warnings():
            # A warning in an example is a mistake shown to every reader.
            warnings.simplefilter("error", lumatra.LumatraWarning)
            try:
                exec(compile(code, f"{doc}:{line}", "exec"), names)
            except Exception as e:  # noqa: BLE001 - the example's own failure is the finding
                pytest.fail(f"{os.path.basename(doc)}, the example at line {line}: "
                            f"{type(e).__name__}: {e}\n{code}")


def test_the_tools_example_runs_as_printed(tmp_path):
    """The README's command-line example, line by line in bash, from a folder
    laid out as a checkout (build/ and python/) with nothing else in it."""
    (tmp_path / "build").mkdir()
    os.symlink(os.path.realpath(lumatra.library_path()), tmp_path / "build" / "libLumatraIDL.so")
    os.symlink(PYTHON_DIR, tmp_path / "python")
    blocks = [code for _, code in code_blocks(DOCS[0], "sh") if "lumatra synthetic" in code]
    assert len(blocks) == 1
    script = "shopt -s expand_aliases\nset -e\n" + blocks[0]
    env = {k: v for k, v in os.environ.items() if k not in ("LUMATRA_LIB", "PYTHONPATH")}
    done = subprocess.run(["bash", "-c", script], cwd=tmp_path, env=env, capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    assert "Traceback" not in done.stderr
    for made in ("scan.h5", "scan_center.png", "volume.tif", "volume_tv.tif"):
        assert (tmp_path / made).is_file(), made


def _images_the_docs_show():
    found = []
    for folder in (os.path.join(REPO, "docs"), REPO, PYTHON_DIR):
        for name in sorted(os.listdir(folder)):
            if name.endswith(".md"):
                doc = os.path.join(folder, name)
                for target in re.findall(r"!\[[^]]*\]\(([^)\s]+)\)", open(doc).read()):
                    if "://" not in target:
                        found.append((doc, os.path.normpath(os.path.join(folder, target))))
    return found


def test_every_picture_the_docs_show_is_in_the_repository():
    shown = _images_the_docs_show()
    assert shown
    missing = [f"{os.path.relpath(d, REPO)} -> {os.path.relpath(p, REPO)}"
               for d, p in shown if not os.path.isfile(p)]
    assert missing == []


def test_the_corrections_pictures_are_remade_by_their_script(tmp_path):
    # docs/images/ holds what scripts/correction_pictures.py draws; it still
    # draws every one of them.
    env = dict(os.environ, PYTHONPATH=PYTHON_DIR)
    subprocess.run([sys.executable, os.path.join(REPO, "scripts", "correction_pictures.py"),
                    str(tmp_path)], env=env, check=True, capture_output=True, timeout=300)
    shown = {os.path.basename(p) for d, p in _images_the_docs_show()
             if d.endswith("corrections.md")}
    assert shown and shown <= set(os.listdir(tmp_path))
