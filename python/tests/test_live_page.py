"""The live page in a real browser (headless Chromium and its WebDriver):
slices appear during a simulated scan and come closer to the whole scan's,
and moving the axis in the page changes them.

Chromium is found on PATH or from LUMATRA_CHROMIUM (its driver from
LUMATRA_CHROMEDRIVER); the test is skipped without them. With
LUMATRA_SCREENSHOT=FILE.png the page is saved there at the end (how
docs/live_page.png was made)."""

import os
import shutil
import tempfile
import threading
import time

import numpy as np
import pytest

from lumatra import cli
from lumatra.live import simulate, sources
from lumatra.live.server import LiveServer
from lumatra.live.session import LiveSession

webdriver = pytest.importorskip("selenium.webdriver")


def _browser():
    chromium = os.environ.get("LUMATRA_CHROMIUM") or shutil.which("chromium") or \
        shutil.which("chromium-browser")
    driver = os.environ.get("LUMATRA_CHROMEDRIVER") or shutil.which("chromedriver") or \
        ("/usr/bin/chromedriver" if os.path.exists("/usr/bin/chromedriver") else None)
    if not chromium or not driver:
        pytest.skip("no Chromium or chromedriver (set LUMATRA_CHROMIUM / LUMATRA_CHROMEDRIVER)")
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service

    profile = tempfile.mkdtemp(prefix="lumatra-chromium-")
    opts = Options()
    opts.binary_location = chromium
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--user-data-dir=" + profile, "--window-size=1300,700"):
        opts.add_argument(flag)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        opts.add_argument("--no-sandbox")  # root cannot use Chromium's sandbox
    try:
        return webdriver.Chrome(service=Service(driver), options=opts), profile
    except Exception as e:
        shutil.rmtree(profile, ignore_errors=True)
        pytest.skip("Chromium did not start: {}".format(e))


# The canvas's grey levels as a flat list, read in the page.
_PIXELS = """
const c = document.getElementById(arguments[0]);
if (!c || !c.width) return null;
const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
const out = [];
for (let i = 0; i < d.length; i += 4) out.push(d[i]);
return out;
"""


# The axis typed into its box, as the page's user would (a change event).
_SET_AXIS = """
const b = document.getElementById('center');
b.focus(); b.value = arguments[0];
b.dispatchEvent(new Event('change')); b.blur();
"""


def _wait(fn, timeout, what):
    t0 = time.monotonic()
    while time.monotonic() - t0 < timeout:
        v = fn()
        if v:
            return v
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


def test_the_page_shows_the_slices_sharpening_and_follows_the_axis(tmp_path):
    scan = str(tmp_path / "scan.h5")
    assert cli.main(["synthetic", scan, "--det", "128", "--angles", "241", "--rows", "8",
                     "-q"]) == 0
    tx = simulate.ZmqSender("tcp://127.0.0.1:0", "push")
    src = sources.ZmqSource(tx.address, "pull")
    session = LiveSession(src, rows=[2, 4, 6], center=64 + 2.7, options={"threads": 2},
                          timeout=10)
    done = threading.Event()

    def run():
        session.run()
        session.linger(60, done)

    worker = threading.Thread(target=run, daemon=True)
    driver, profile = _browser()
    server = LiveServer(session).start()
    try:
        worker.start()
        driver.get(server.url)
        # One contrast window for the whole test, so that grey levels compare
        # (the page's own follows each slice).
        for name, value in (("lo", "-0.01"), ("hi", "0.05")):
            box = driver.find_element("id", name)
            box.clear()
            box.send_keys(value + "\n")
        # 241 projections at 80 a second: three seconds of scan.
        sender = threading.Thread(
            target=simulate.replay, args=(simulate.scan_events(scan), tx), kwargs={"rate": 80},
            daemon=True)
        sender.start()
        seen = []
        while sender.is_alive():
            px = driver.execute_script(_PIXELS, "slice-1")
            held = driver.execute_script("return +document.getElementById('held').textContent")
            if px:
                seen.append((held, np.array(px, float)))
            time.sleep(0.15)
        sender.join()
        _wait(lambda: driver.execute_script(
            "return document.getElementById('status').textContent") == "running" and
            session.ended, 10, "the scan's end")
        time.sleep(0.6)
        final = np.array(driver.execute_script(_PIXELS, "slice-1"), float)
        assert len(seen) >= 3, "too few updates seen: {}".format(len(seen))
        helds = [h for h, _ in seen]
        assert helds == sorted(helds) and helds[0] < 241
        # The slices come closer to the whole scan's as projections arrive.
        early = np.abs(seen[0][1] - final).mean()
        late = np.abs(seen[-1][1] - final).mean()
        assert late < 0.5 * early, (early, late)

        # The axis moved in the page: the slice changes.
        version = driver.execute_script("return document.getElementById('version').textContent")
        driver.execute_script(_SET_AXIS, "72.5")
        _wait(lambda: session.center == 72.5 and driver.execute_script(
            "return document.getElementById('version').textContent") != version, 10,
            "a new version after the axis change")
        moved = np.array(driver.execute_script(_PIXELS, "slice-1"), float)
        assert session.center == 72.5
        assert np.abs(moved - final).mean() > 0.2 * early
        shot = os.environ.get("LUMATRA_SCREENSHOT")
        if shot:
            driver.find_element("id", "auto").click()
            driver.execute_script(_SET_AXIS, "66.7")
            time.sleep(1.0)
            driver.save_screenshot(shot)
    finally:
        done.set()
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
        worker.join(10)
        server.close()
        session.close()
        tx.close()
