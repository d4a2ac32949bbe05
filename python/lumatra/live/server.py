"""The live page's server: plain HTTP on 127.0.0.1 (an ephemeral port by
default), the page's files from the package, the session's state as JSON
and its slices as float32 arrays.

    GET  /             the page (page/index.html, page/page.js)
    GET  /state        counters, rows, axis, pause, version (JSON)
    GET  /slice?i=K    slice K as little-endian float32, its shape in the
                       X-Width / X-Height headers, its version in X-Version
    POST /control      {"center": c} | {"rows": [r, ...]} | {"pause": true}

On any address but the loopback the server needs an access token, given
as ?token=... (the page passes it on) or the X-Lumatra-Token header.
"""

import hmac
import http.server
import json
import math
import os
import threading
import urllib.parse

import numpy as np

PAGE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "page")
_FILES = {"/": ("index.html", "text/html; charset=utf-8"),
          "/index.html": ("index.html", "text/html; charset=utf-8"),
          "/page.js": ("page.js", "text/javascript; charset=utf-8")}
LOOPBACK = ("127.0.0.1", "::1", "localhost")
_MAX_BODY = 1 << 16


def _clean(x):
    if isinstance(x, float) and not math.isfinite(x):
        return None
    if isinstance(x, dict):
        return {k: _clean(v) for k, v in x.items()}
    if isinstance(x, (list, tuple)):
        return [_clean(v) for v in x]
    if isinstance(x, np.generic):
        return _clean(x.item())
    return x


class LiveServer:
    def __init__(self, session, host="127.0.0.1", port=0, token=None, status=None):
        if host not in LOOPBACK and not token:
            raise ValueError("serving on {} needs an access token (--token)".format(host))
        self.session = session
        self.token = token
        self.status = status or (lambda: "running")
        handler = _handler(self)
        self.httpd = http.server.ThreadingHTTPServer((host, port), handler)
        self.httpd.daemon_threads = True
        h, p = self.httpd.server_address[:2]
        shown = "[{}]".format(h) if ":" in h else h
        self.url = "http://{}:{}/".format(shown, p)
        if token:
            self.url += "?token=" + urllib.parse.quote(token)
        self._thread = None

    def start(self):
        self._thread = threading.Thread(target=self.httpd.serve_forever, name="lumatra-page",
                                        daemon=True)
        self._thread.start()
        return self

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        if self._thread is not None:
            self._thread.join()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    # What the page reads.
    def state(self):
        s = self.session
        c = s.snapshot_counters()
        view = s.view
        return _clean({
            "status": self.status(), "source": s.source.describe(),
            "rows": s.rows, "center": s.center, "paused": s.paused,
            "n_rows": getattr(s, "n_rows", None), "n_det": getattr(s, "n_det", None),
            "version": view["version"] if view else None,
            "side": view["side"] if view else None,
            "shown": len(view["slices"]) if view else 0,
            "shown_rows": view["rows"] if view else [],
            "held": view["held"] if view else 0,
            "largest_gap": view["largest_gap"] if view else None,
            "counters": c,
        })


def _handler(server):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):  # quiet: the tool prints its own
            pass

        def _allowed(self, query):
            if not server.token:
                return True
            given = self.headers.get("X-Lumatra-Token") or query.get("token", [""])[0]
            return hmac.compare_digest(given.encode(), server.token.encode())

        def _send(self, code, body, ctype, extra=None):
            self.send_response(code)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            for k, v in (extra or {}).items():
                self.send_header(k, v)
            self.end_headers()
            self.wfile.write(body)

        def _json(self, code, obj):
            self._send(code, json.dumps(obj).encode(), "application/json")

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            query = urllib.parse.parse_qs(url.query)
            if not self._allowed(query):
                return self._json(403, {"error": "a valid token is needed"})
            if url.path in _FILES:
                name, ctype = _FILES[url.path]
                with open(os.path.join(PAGE_DIR, name), "rb") as f:
                    return self._send(200, f.read(), ctype)
            if url.path == "/state":
                return self._json(200, server.state())
            if url.path == "/slice":
                view = server.session.view
                try:
                    i = int(query.get("i", ["0"])[0])
                except ValueError:
                    return self._json(400, {"error": "i must be a whole number"})
                if view is None or not 0 <= i < len(view["slices"]):
                    return self._json(404, {"error": "no such slice yet"})
                a = np.ascontiguousarray(view["slices"][i], dtype="<f4")
                return self._send(200, a.tobytes(), "application/octet-stream",
                                  {"X-Width": str(a.shape[1]), "X-Height": str(a.shape[0]),
                                   "X-Version": str(view["version"]),
                                   "X-Row": str(view["rows"][i])})
            return self._json(404, {"error": "not found"})

        def do_POST(self):
            url = urllib.parse.urlsplit(self.path)
            if not self._allowed(urllib.parse.parse_qs(url.query)):
                return self._json(403, {"error": "a valid token is needed"})
            if url.path != "/control":
                return self._json(404, {"error": "not found"})
            try:
                n = int(self.headers.get("Content-Length", "0"))
                if not 0 <= n <= _MAX_BODY:
                    raise ValueError("body too large")
                body = json.loads(self.rfile.read(n).decode("utf-8") or "{}")
                if not isinstance(body, dict):
                    raise ValueError("a JSON object is expected")
                s = server.session
                if "center" in body:
                    c = float(body["center"])
                    if not math.isfinite(c):
                        raise ValueError("center must be finite")
                    s.set_center(c)
                if "rows" in body:
                    rows = [int(r) for r in body["rows"]]
                    if not rows or len(rows) > 16:
                        raise ValueError("give 1 to 16 rows")
                    s.set_rows(rows)
                if "pause" in body:
                    s.set_paused(bool(body["pause"]))
            except (ValueError, TypeError, UnicodeDecodeError) as e:
                return self._json(400, {"error": str(e)})
            return self._json(200, {"ok": True})

    return Handler
