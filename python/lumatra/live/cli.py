"""``lumatra watch`` and ``lumatra send``: the live commands of the tool.

The tool's parser calls ``add_parsers`` and dispatches to ``cmd_watch`` /
``cmd_send``; everything of the live commands stays here.
"""

import argparse
import datetime
import json
import os
import shlex
import statistics
import sys
import time

from ..exits import EXIT_INPUT, EXIT_INTERRUPTED, EXIT_OK, EXIT_OUTPUT, EXIT_USAGE, UserError

WATCH_HELP = """\
Watch a scan while it runs: SOURCE is a ZeroMQ address (tcp://host:port,
a sender's PUSH or PUB socket), an HDF5 file written in SWMR mode, or a
folder filling with one TIFF per frame (docs/live.md). The page at the
printed address shows the live slices of the chosen rows; when the scan
ends the whole volume is reconstructed into --output (any format of
`lumatra recon`, with its record), from the scan file or, for a stream,
from the frames kept as they arrived (--keep)."""

SEND_HELP = """\
Play a scan file (anything `lumatra recon` reads) into a live source at a
chosen rate: a ZeroMQ PUSH/PUB socket bound at tcp://host:port (port 0:
one the system gives, printed), an HDF5 file in SWMR mode (TARGET.h5), or
a folder of TIFFs."""


def _index_list(text):
    try:
        return {int(x) for x in text.split(",") if x.strip()}
    except ValueError:
        raise argparse.ArgumentTypeError("not a list of indices: {!r}".format(text)) from None


def _rows(text):
    try:
        rows = [int(x) for x in text.replace(" ", "").split(",") if x]
    except ValueError:
        raise argparse.ArgumentTypeError("rows must be whole numbers, e.g. 100,512,900") from None
    if not rows or any(r < 0 for r in rows):
        raise argparse.ArgumentTypeError("rows must be whole numbers >= 0, e.g. 100,512,900")
    return rows


def add_parsers(sub, common):
    w = sub.add_parser("watch", parents=[common], formatter_class=argparse.RawDescriptionHelpFormatter,
                       help="show live slices of a scan as it runs", description=WATCH_HELP)
    w.add_argument("source", metavar="SOURCE")
    w.add_argument("--pattern", choices=("pull", "sub"), default="pull",
                   help="ZeroMQ: PULL from a PUSH socket (default) or SUB to a PUB socket")
    w.add_argument("--rows", type=_rows, metavar="R1,R2,...",
                   help="detector rows to show (default a quarter, half, three quarters down)")
    w.add_argument("--center", type=float, metavar="C",
                   help="rotation axis (default: the scan's start message, else n_det/2)")
    w.add_argument("--window", choices=("all", "180"), default="all",
                   help="keep every projection (default) or only the last 180 degrees of a "
                        "continuously rotating scan")
    w.add_argument("--mode", choices=("accurate", "faithful"), default="accurate")
    w.add_argument("--filter", help="the engine's filter (default the mode's)")
    w.add_argument("--threads", type=int, default=0, help="worker threads (default every core)")
    w.add_argument("--timeout", type=float, default=30.0, metavar="S",
                   help="end after S seconds without a frame; the result is then partial "
                        "(default %(default)g)")
    w.add_argument("--port", type=int, default=0, help="the page's port (default: any free one)")
    w.add_argument("--bind", default="127.0.0.1", metavar="ADDRESS",
                   help="serve the page on ADDRESS instead of 127.0.0.1 (needs --token)")
    w.add_argument("--token", metavar="TEXT",
                   help="access token the page's address must carry (needed with --bind)")
    w.add_argument("--keep", metavar="FILE.h5",
                   help="where the frames received are kept, as an exchange-layout file "
                        "(default: OUT's name + .frames.h5, else lumatra-live-TIME.h5)")
    w.add_argument("-o", "--output", metavar="OUT",
                   help="the whole volume, written when the scan ends (a partial scan's "
                        "name gets .partial before its suffix)")
    w.add_argument("--output-format", help="as for lumatra recon (default from OUT's name)")
    w.add_argument("--overwrite", action="store_true", help="replace an existing OUT")
    w.add_argument("--recon-args", default="", metavar="'ARGS'",
                   help="more options for the final reconstruction, as for lumatra recon")
    w.add_argument("--linger", type=float, default=0.0, metavar="S",
                   help="keep serving the page S seconds after the scan ends, its axis and "
                        "rows still changing the slices (before the volume is written)")
    w.add_argument("--summary", metavar="FILE.json",
                   help="write the counters and latency figures to FILE.json")

    s = sub.add_parser("send", parents=[common], formatter_class=argparse.RawDescriptionHelpFormatter,
                       help="play a scan file into a live source at a chosen rate",
                       description=SEND_HELP)
    s.add_argument("scan", metavar="SCAN")
    s.add_argument("--to", required=True, metavar="TARGET",
                   help="tcp://host:port (ZeroMQ, bound here), FILE.h5 (SWMR) or a folder")
    s.add_argument("--pattern", choices=("push", "pub"), default="push")
    s.add_argument("--rate", type=float, default=0.0,
                   help="projections a second (default 0: as fast as they go)")
    s.add_argument("--flats-late", action="store_true", help="send the flats after the projections")
    s.add_argument("--lose", type=_index_list, default=set(), metavar="I,J,...",
                   help="projection indices not to send")
    s.add_argument("--repeat", type=_index_list, default=set(), metavar="I,J,...",
                   help="projection indices to send twice")
    s.add_argument("--stop-after", type=int, metavar="N",
                   help="fall silent after N projections, without a scan-end")
    s.add_argument("--wait", type=float, default=0.5, metavar="S",
                   help="ZeroMQ: seconds to wait after binding for the watcher to connect "
                        "(default %(default)g)")


def _partial_name(path):
    root, ext = os.path.splitext(path.rstrip(os.sep))
    return root + ".partial" + ext


def _default_keep(output):
    if output:
        return output.rstrip(os.sep) + ".frames.h5"
    return "lumatra-live-{}.h5".format(datetime.datetime.now().strftime("%Y%m%d-%H%M%S"))


def _percentile(values, p):
    v = sorted(values)
    if not v:
        return None
    return v[min(len(v) - 1, int(round(p / 100.0 * (len(v) - 1))))]


def latency_summary(latencies):
    if not latencies:
        return {"updates": 0}
    return {"updates": len(latencies), "median_ms": statistics.median(latencies),
            "p99_ms": _percentile(latencies, 99), "max_ms": max(latencies)}


def _amend_record(out, live):
    """Adds the live run's part to the volume's record (OUT.log.json),
    rewritten whole under a temporary name."""
    from ..output.formats import record_path

    path = record_path(out)
    try:
        with open(path) as f:
            record = json.load(f)
    except (OSError, ValueError):
        return None
    record["live"] = live
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(record, f, indent=2, default=str)
    os.replace(tmp, path)
    return path


def cmd_watch(a, argv, log, run_tool):
    """`run_tool(argv)` is the tool's entry (cli.main), for the volume of
    what arrived; it returns an exit status."""
    from .server import LOOPBACK, LiveServer
    from .session import LiveSession
    from .sources import SwmrSource, ZmqSource, open_source

    if a.bind not in LOOPBACK and not a.token:
        raise UserError("--bind {} serves the page beyond this machine: give --token too"
                        .format(a.bind), EXIT_USAGE)
    if a.timeout <= 0:
        raise UserError("--timeout must be positive", EXIT_USAGE)
    if a.output and os.path.exists(a.output) and not a.overwrite:
        raise UserError("{} exists; give --overwrite to replace it".format(a.output),
                        EXIT_OUTPUT)
    keep = a.keep or _default_keep(a.output)
    if os.path.exists(keep) and not a.overwrite:
        raise UserError("{} exists (the frames' file); give --keep or --overwrite"
                        .format(keep), EXIT_OUTPUT)
    options = {"mode": a.mode, "threads": a.threads}
    if a.filter:
        options["filter"] = a.filter
    source = open_source(a.source, a.pattern)
    session = LiveSession(source, rows=a.rows, center=a.center, options=options,
                          window=a.window, keep=keep, timeout=a.timeout, log=log.info)
    state = {"status": "waiting"}

    def status():
        if state["status"] == "waiting" and session.stream is not None:
            return "running"
        return state["status"]

    server = LiveServer(session, host=a.bind, port=a.port, token=a.token, status=status).start()
    print(server.url, flush=True)
    log.info("watching {}; page at {}".format(source.describe(), server.url))
    result = None
    try:
        result = session.run()
        if a.linger > 0 and result != "stopped":
            state["status"] = result
            # The page still moves the axis and the rows over what arrived.
            session.linger(a.linger)
    except KeyboardInterrupt:
        session.stop()
        result = "stopped"
    finally:
        state["status"] = result or "stopped"
        kept = None
        try:
            kept = session.close()
        except Exception as e:  # the frames' file: say so, do not hide the first failure
            log.warning("could not close the frames' file {}: {}".format(keep, e))
    counters = session.snapshot_counters()
    lat = latency_summary(session.latencies)
    live = {"source": source.describe(), "result": result, "partial": result != "ended",
            "rows": session.rows, "center": session.center, "counters": counters,
            "latency": lat, "frames_kept": kept}
    log.info("scan {}: {} projections received, {} lost, {} late, {} dropped; latency median "
             "{} ms, p99 {} ms".format(
                 result, counters["received"], counters["lost"], counters["late"],
                 counters["dropped_total"],
                 "-" if lat.get("median_ms") is None else "{:.0f}".format(lat["median_ms"]),
                 "-" if lat.get("p99_ms") is None else "{:.0f}".format(lat["p99_ms"])))
    if kept:
        log.info("frames received kept in {}".format(kept))
    # Which part held the scan back, when one did.
    lags = session.lags
    if counters.get("backlog_max", 0) > 32:
        live["bound"] = "disk"
        log.warning("the disk was the bound: up to {} frames waited to be kept".format(
            counters["backlog_max"]))
    elif len(lags) >= 20 and sorted(lags[-10:])[5] > sorted(lags[:10])[5] + 0.5:
        live["bound"] = "ingest"
        log.warning("the watcher fell behind the source by {:.1f} s: it was the bound".format(
            sorted(lags[-10:])[5]))
    status_code = EXIT_OK
    try:
        if result == "stopped":
            log.info("interrupted: no volume written")
            status_code = EXIT_INTERRUPTED
        elif a.output and session.stream is not None and counters["received"] > 0:
            out = a.output if result == "ended" else _partial_name(a.output)
            if result != "ended":
                log.warning("the scan stopped without its end: the volume is partial ({})"
                            .format(out))
            scan = kept
            if isinstance(source, SwmrSource) and result == "ended":
                scan = source.path  # the scan file itself, closed by its writer
            args = ["recon", scan, "-o", out, "--mode", a.mode, "--center",
                    repr(float(session.center))]
            if a.filter:
                args += ["--filter", a.filter]
            if a.threads:
                args += ["--threads", str(a.threads)]
            if a.output_format:
                args += ["--output-format", a.output_format]
            if a.overwrite:
                args += ["--overwrite"]
            if a.quiet:
                args += ["--quiet"]
            args += shlex.split(a.recon_args)
            t0 = time.monotonic()
            rc = run_tool(args)
            live["final_seconds"] = time.monotonic() - t0
            live["output"] = out
            if rc != EXIT_OK:
                return rc
            _amend_record(out, live)
            log.info("volume written to {} in {:.1f} s".format(out, live["final_seconds"]))
        elif result != "ended":
            status_code = EXIT_INPUT if counters["received"] == 0 else EXIT_OK
        if a.summary:
            with open(a.summary, "w") as f:
                json.dump(live, f, indent=2, default=str)
    finally:
        server.close()
    return status_code


def cmd_send(a, argv, log):
    from .simulate import ZmqSender, make_sender, replay, scan_events

    if a.rate < 0:
        raise UserError("--rate must be 0 or more", EXIT_USAGE)
    sender = make_sender(a.to, a.pattern)
    try:
        if isinstance(sender, ZmqSender):
            print(sender.address, flush=True)
            time.sleep(max(0.0, a.wait))
        t0 = time.monotonic()
        n = replay(scan_events(a.scan, flats_late=a.flats_late), sender, rate=a.rate or None,
                   lose=a.lose, repeat=a.repeat, stop_after=a.stop_after)
        dt = time.monotonic() - t0
        log.info("sent {} projections in {:.2f} s ({:.1f}/s) to {}".format(
            n, dt, n / dt if dt > 0 else 0.0, getattr(sender, "address", a.to)))
    finally:
        sender.close()
    return EXIT_OK
