// The live page: polls /state, fetches slices when their version changes,
// draws them with the contrast window, and sends the controls back.
"use strict";
(function () {
  const token = new URLSearchParams(location.search).get("token");
  const q = (path) => path + (token ? (path.includes("?") ? "&" : "?") + "token=" + encodeURIComponent(token) : "");
  const $ = (id) => document.getElementById(id);
  // The contrast window follows each new slice (1st..99th percentile) until
  // the user sets one; "auto window" gives it back to the slices.
  let shownVersion = null, slices = [], manualWindow = false, busy = false, editing = false;

  function post(body) {
    return fetch(q("/control"), {method: "POST", headers: {"Content-Type": "application/json"},
                                 body: JSON.stringify(body)});
  }

  function percentile(values, p) {
    const s = Float32Array.from(values).sort();
    return s[Math.min(s.length - 1, Math.max(0, Math.floor(p * (s.length - 1))))];
  }

  function autoWindow() {
    if (!slices.length) return;
    const all = [];
    for (const s of slices) for (let i = 0; i < s.data.length; i += 7) all.push(s.data[i]);
    $("lo").value = percentile(all, 0.01).toPrecision(4);
    $("hi").value = percentile(all, 0.99).toPrecision(4);
    draw();
  }

  function draw() {
    const lo = parseFloat($("lo").value), hi = parseFloat($("hi").value);
    const scale = hi > lo ? 255 / (hi - lo) : 0;
    const box = $("slices");
    while (box.children.length > slices.length) box.removeChild(box.lastChild);
    slices.forEach((s, k) => {
      let fig = box.children[k];
      if (!fig) {
        fig = document.createElement("figure");
        const c = document.createElement("canvas");
        c.id = "slice-" + k;
        fig.appendChild(c);
        fig.appendChild(document.createElement("figcaption"));
        box.appendChild(fig);
      }
      const c = fig.firstChild;
      if (c.width !== s.w) { c.width = s.w; c.height = s.h; }
      fig.lastChild.textContent = "row " + s.row;
      const ctx = c.getContext("2d");
      const img = ctx.createImageData(s.w, s.h);
      const px = img.data;
      for (let i = 0; i < s.data.length; i++) {
        let v = (s.data[i] - lo) * scale;
        v = v < 0 ? 0 : v > 255 ? 255 : v;
        px[4 * i] = px[4 * i + 1] = px[4 * i + 2] = v;
        px[4 * i + 3] = 255;
      }
      ctx.putImageData(img, 0, 0);
    });
  }

  async function fetchSlices(st) {
    const got = [];
    for (let i = 0; i < st.shown; i++) {
      const r = await fetch(q("/slice?i=" + i));
      if (!r.ok) return;
      const w = +r.headers.get("X-Width"), h = +r.headers.get("X-Height");
      got.push({w: w, h: h, row: r.headers.get("X-Row"), version: +r.headers.get("X-Version"),
                data: new Float32Array(await r.arrayBuffer())});
    }
    slices = got;
    shownVersion = st.version;
    $("version").textContent = String(st.version);
    if (!manualWindow) autoWindow(); else draw();
  }

  function counters(st) {
    const c = st.counters;
    $("status").textContent = st.status;
    $("received").textContent = c.received;
    $("expected").textContent = c.expected ? " of " + c.expected : "";
    $("lost").textContent = c.lost;
    $("lost").className = c.lost ? "bad" : "";
    $("late").textContent = c.late;
    $("dropped").textContent = c.dropped_total;
    $("rate").textContent = c.rate.toFixed(1);
    $("latency").textContent = c.latency_ms === null ? "-" : c.latency_ms.toFixed(0);
    $("held").textContent = st.held;
    $("gap").textContent = st.largest_gap === null ? "-" : st.largest_gap.toFixed(2);
    $("backlog").textContent = c.backlog > 32 ? "disk behind by " + c.backlog + " frames" : "";
    if (!editing && document.activeElement !== $("center") && st.center !== null) {
      $("center").value = st.center;
      $("center-slider").value = st.center;
    }
    if (st.n_det && !$("center-slider").max) {
      $("center-slider").min = 0;
      $("center-slider").max = st.n_det - 1;
      $("center-slider").value = st.center;
    }
    if (document.activeElement !== $("rows") && st.rows) $("rows").value = st.rows.join(", ");
    $("pause").checked = st.paused;
  }

  async function tick() {
    if (busy) return;
    busy = true;
    try {
      const r = await fetch(q("/state"));
      if (r.ok) {
        const st = await r.json();
        counters(st);
        if (st.version !== null && st.version !== shownVersion) await fetchSlices(st);
      }
    } catch (e) {
      $("status").textContent = "no connection";
    } finally {
      busy = false;
    }
  }

  function sendCenter(v) {
    if (!isFinite(v)) return;
    $("center").value = v;
    $("center-slider").value = v;
    post({center: v});
  }
  $("center").addEventListener("change", () => sendCenter(parseFloat($("center").value)));
  $("center-slider").addEventListener("input", () => { editing = true; });
  $("center-slider").addEventListener("change", () => {
    editing = false;
    sendCenter(parseFloat($("center-slider").value));
  });
  $("rows-apply").addEventListener("click", () => {
    const rows = $("rows").value.split(/[ ,;]+/).filter((x) => x !== "").map(Number);
    if (rows.length && rows.every(Number.isInteger)) post({rows: rows});
  });
  $("lo").addEventListener("change", () => { manualWindow = true; draw(); });
  $("hi").addEventListener("change", () => { manualWindow = true; draw(); });
  $("auto").addEventListener("click", () => { manualWindow = false; autoWindow(); });
  $("pause").addEventListener("change", () => post({pause: $("pause").checked}));
  setInterval(tick, 200);
  tick();
})();
