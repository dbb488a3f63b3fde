// The two plots of the page, drawn with uPlot: a card's timeline (RF, audio and battery over
// time, thresholds as lines, alert periods as a thin band) and the spectrum (MHz against dBm,
// occupied TV channels shaded and numbered, the show's carriers and backups marked).
const Charts = (() => {
  const C = { marker: { manual: "#f5b301", scene: "#c9a0ff", chat: "#9ad0ff", alert: "#ff5a52", ack: "#3ecf6e", linecheck_start: "#eef2f7", linecheck_stop: "#eef2f7" },
    axis: "#9aa6b2", grid: "#2c333a", rf: "#3ecf6e", af: "#f5b301", batt: "#9ad0ff", alert: "#ff5a52", tv: "rgba(255,90,82,.16)", tvText: "#ffb4ae", carrier: "#f5b301", backup: "#9ad0ff" };
  const font = "12px system-ui, sans-serif";
  const axis = (extra) => ({ stroke: C.axis, grid: { stroke: C.grid, width: 1 }, ticks: { stroke: C.grid, width: 1 }, font, ...extra });

  // The chart follows its box's width; built once the box has one.
  function sized(box, height, make) {
    let chart = null;
    const build = () => {
      const w = Math.floor(box.clientWidth);
      if (w < 40) return;
      if (!chart) { chart = make(w, height); box.uplot = chart; }
      else if (Math.abs(chart.width - w) > 1) chart.setSize({ width: w, height });
    };
    const ro = new ResizeObserver(build);
    ro.observe(box);
    requestAnimationFrame(build);
    return { get: () => chart, destroy: () => { ro.disconnect(); chart?.destroy(); } };
  }

  // A battery limit the bars scale can show (0 to 5 bars).
  const battShown = (th) => Fmt.isNum(th.batt) && th.batt >= 0 && th.batt <= 5;

  const num = (v) => (v === null || v === undefined || v === "" || v === "N/A" || !isFinite(Number(v)) ? null : Number(v));

  // Thin red band along the top of the plot wherever a point carries alert flags.
  function alertBand(u, flagged) {
    const ctx = u.ctx, { left, top, width } = u.bbox, xs = u.data[0];
    const h = Math.max(4, Math.round(5 * devicePixelRatio));
    ctx.save();
    ctx.fillStyle = C.alert;
    for (let i = 0; i < xs.length; i++) {
      if (!flagged[i]) continue;
      const x0 = u.valToPos(xs[i], "x", true);
      const x1 = i + 1 < xs.length ? u.valToPos(xs[i + 1], "x", true) : x0 + 2 * devicePixelRatio;
      ctx.fillRect(Math.max(left, x0), top, Math.max(2, Math.min(x1, left + width) - x0), h);
    }
    ctx.restore();
  }

  function hline(u, value, scale, colour, label) {
    const ctx = u.ctx, y = u.valToPos(value, scale, true), { left, width } = u.bbox;
    ctx.save();
    ctx.strokeStyle = colour;
    ctx.setLineDash([6 * devicePixelRatio, 4 * devicePixelRatio]);
    ctx.lineWidth = devicePixelRatio;
    ctx.beginPath(); ctx.moveTo(left, y); ctx.lineTo(left + width, y); ctx.stroke();
    ctx.fillStyle = colour;
    ctx.font = `${11 * devicePixelRatio}px system-ui, sans-serif`;
    ctx.textAlign = "right";
    ctx.fillText(label, left + width - 4 * devicePixelRatio, y - 3 * devicePixelRatio);
    ctx.restore();
  }

  // Markers as upright lines with a short label at the top: scene recalls, chat, line checks,
  // alerts and the crew's own notes.
  function markerLines(u, marks) {
    const ctx = u.ctx, { left, top, width, height } = u.bbox;
    const [lo, hi] = [u.scales.x.min, u.scales.x.max];
    ctx.save();
    ctx.font = `${11 * devicePixelRatio}px system-ui, sans-serif`;
    ctx.textBaseline = "top";
    let labelEnd = -Infinity;
    for (const m of marks) {
      if (m.t < lo || m.t > hi) continue;
      const x = Math.round(u.valToPos(m.t, "x", true));
      ctx.strokeStyle = C.marker[m.kind] || C.marker.manual;
      ctx.lineWidth = 1.5 * devicePixelRatio;
      ctx.setLineDash(m.kind === "manual" ? [] : [3 * devicePixelRatio, 3 * devicePixelRatio]);
      ctx.beginPath(); ctx.moveTo(x, top); ctx.lineTo(x, top + height); ctx.stroke();
      // Labels that would overlap the one before are left to the hover legend and the log.
      const label = (m.note || m.text || "").slice(0, 24);
      const w = ctx.measureText(label).width, gap = 3 * devicePixelRatio;
      // Right of the line, or left of it near the plot's right edge.
      const x0 = x + gap + w <= left + width ? x + gap : x - gap - w;
      if (x0 < Math.max(left, labelEnd)) continue;
      ctx.fillStyle = ctx.strokeStyle;
      ctx.fillText(label, x0, top + 16 * devicePixelRatio);
      labelEnd = x0 + w + 2 * gap;
    }
    ctx.restore();
  }

  // points: [{t, rf, af, batt, flags}], thresholds: a function giving the card's {rf, clip,
  // batt} (read on every draw, so a change of its limits shows on redraw), marks: the markers
  // to draw [{t, kind, note, text}]. Returns the chart handle (get() gives the uPlot chart once
  // drawn).
  function timeline(box, points, minutes, thresholds, marks = []) {
    box.replaceChildren();
    if (!points || !points.length) { el("p", "hint", box).textContent = "No history yet for this card."; return null; }
    const limits = () => thresholds() || {};
    const t = points.map((p) => p.t);
    // The whole window asked for, so a card heard only lately shows where its history starts
    // (the data's own extent, asked for when the chart fits itself, means the whole window).
    const to = Math.max(t[t.length - 1], (App.status || {}).now || 0), from = to - minutes * 60;
    const data = [t, points.map((p) => num(p.rf)), points.map((p) => num(p.af)), points.map((p) => num(p.batt))];
    const flagged = points.map((p) => !!(p.flags || "").length);
    const holder = el("div", "chart", box);
    holder.setAttribute("role", "img");
    holder.setAttribute("aria-label", `RF, audio and battery over the last ${minutes >= 60 ? `${minutes / 60} h` : `${minutes} min`}`);
    const key = el("p", "chart-key", box);
    const describe = (th) => setText(key, `Dashed lines: low RF below ${th.rf ?? 25} %, clip at ${th.clip ?? 95} %${battShown(th) ? `, low battery at ${th.batt} bars` : ""}. Red band: alert.${marks.length ? " Upright lines: markers." : ""}${minutes >= 240 ? " Drag across the plot to zoom; double-click to see it all." : ""}`);
    describe(limits());
    const handle = sized(holder, 200, (width, height) => new uPlot({
      width, height,
      cursor: { drag: { x: true, y: false }, points: { size: 7 } },
      select: { show: true },
      legend: { live: true },
      scales: { x: { time: true, range: (u, lo, hi) => (lo === null || (lo === t[0] && hi === t[t.length - 1]) ? [from, to] : [Math.max(from, lo), Math.min(to, hi)]) }, pct: { range: [0, 100] }, bars: { range: [0, 5] } },
      axes: [
        axis({ space: 70 }),
        axis({ scale: "pct", size: 56, values: (u, v) => v.map((x) => `${x} %`) }),
        axis({ scale: "bars", side: 1, size: 30, grid: { show: false }, values: (u, v) => v.map((x) => (Number.isInteger(x) ? `${x}` : "")) }),
      ],
      series: [
        { value: (u, v) => (v === null ? "—" : new Date(v * 1000).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", second: "2-digit" })) },
        { label: "RF", scale: "pct", stroke: C.rf, width: 2, value: (u, v) => (v === null ? "—" : `${v} %`) },
        { label: "Audio", scale: "pct", stroke: C.af, width: 2, value: (u, v) => (v === null ? "—" : `${v} %`) },
        { label: "Battery", scale: "bars", stroke: C.batt, width: 1.5, dash: [4, 3], value: (u, v) => (v === null ? "—" : `${v} of 5`) },
      ],
      hooks: {
        draw: [(u) => {
          const th = limits();
          describe(th);
          if (Fmt.isNum(th.rf)) hline(u, th.rf, "pct", C.rf, `low RF ${th.rf} %`);
          if (Fmt.isNum(th.clip)) hline(u, th.clip, "pct", C.alert, `clip ${th.clip} %`);
          if (battShown(th)) hline(u, th.batt, "bars", C.batt, `low batt ${th.batt}`);
          alertBand(u, flagged);
          markerLines(u, marks);
        }],
      },
    }, data, holder));
    return handle;
  }

  // The occupied TV channels as shaded bands, each with its number at the top.
  function tvBands(u, channels) {
    const ctx = u.ctx, { top, height: h } = u.bbox;
    ctx.save();
    ctx.font = `${11 * devicePixelRatio}px system-ui, sans-serif`;
    for (const tv of channels) {
      const x0 = u.valToPos(tv.lo / 1e6, "x", true), x1 = u.valToPos(tv.hi / 1e6, "x", true);
      ctx.fillStyle = C.tv;
      ctx.fillRect(x0, top, x1 - x0, h);
      ctx.fillStyle = C.tvText;
      ctx.textAlign = "center";
      ctx.fillText(`${tv.ch}`, (x0 + x1) / 2, top + 13 * devicePixelRatio);
    }
    ctx.restore();
  }

  // The carriers as lines from near the top (red when in trouble), the backups as short
  // dashed ones from low down.
  function carrierLines(u, marks) {
    const ctx = u.ctx, { top, height: h } = u.bbox;
    ctx.save();
    for (const m of marks) {
      const x = u.valToPos(m.mhz, "x", true);
      ctx.strokeStyle = m.kind === "backup" ? C.backup : m.bad ? C.alert : C.carrier;
      ctx.lineWidth = 1.5 * devicePixelRatio;
      ctx.setLineDash(m.kind === "backup" ? [3 * devicePixelRatio, 2 * devicePixelRatio] : []);
      ctx.beginPath();
      ctx.moveTo(x, m.kind === "backup" ? top + h * 0.6 : top + 18 * devicePixelRatio);
      ctx.lineTo(x, top + h);
      ctx.stroke();
    }
    ctx.restore();
  }

  // The mark whose line is nearest the cursor's left, within a finger's width; null if none.
  function nearestMark(u, marks, left) {
    let best = null, bestPx = 12;   // CSS pixels from the line: a finger's width on a phone
    for (const m of marks) {
      const px = Math.abs(u.valToPos(m.mhz, "x") - left);
      if (px < bestPx) { best = m; bestPx = px; }
    }
    return best;
  }

  // The tip beside the cursor: the mark under it or the frequency with its level, and the TV
  // channel it falls in; hidden while the cursor is off the plot.
  function spectrumTip(u, tip, holder, state) {
    const { left, top } = u.cursor;
    if (left === null || left < 0) { tip.hidden = true; return; }
    const m = nearestMark(u, state.marks, left);
    const mhz = u.posToVal(left, "x");
    const tv = state.tv.find((c) => mhz * 1e6 >= c.lo && mhz * 1e6 < c.hi);
    const i = u.valToIdx(mhz);
    const db = u.data[1][i];
    const lines = [m ? `${m.label} · ${m.mhz.toFixed(3)} MHz` : `${mhz.toFixed(3)} MHz`];
    if (!m && db !== null && db !== undefined) lines.push(`${Number(db).toFixed(1)} dBm`);
    if (tv) lines.push(`TV channel ${tv.ch} (occupied)`);
    tip.textContent = lines.join("\n");
    tip.hidden = false;
    tip.style.left = `${Math.min(left + u.bbox.left / devicePixelRatio + 10, holder.clientWidth - 170)}px`;
    tip.style.top = `${Math.max(0, top - 10)}px`;
  }

  // The overview's points in MHz and dBm, by frequency; an empty line across the band without.
  function spectrumData(scan, state) {
    const pts = ((scan.overview || {}).pts || []).slice().sort((a, b) => a[0] - b[0]);
    return pts.length ? [pts.map((p) => p[0] / 1e6), pts.map((p) => p[1])] : [[state.lo, state.hi], [null, null]];
  }

  // scan: the /rf/scan answer; marks: [{mhz, label, kind: "carrier"|"backup", bad}].
  function spectrum(box) {
    let state = { lo: 470, hi: 608, tv: [], marks: [] };
    const holder = el("div", "chart spectrum-chart", box);
    holder.setAttribute("role", "img");
    const tip = el("div", "chart-tip", holder);
    tip.hidden = true;

    const handle = sized(holder, 240, (width, height) => new uPlot({
      width, height,
      cursor: { drag: { x: true, y: false }, points: { show: false } },
      legend: { show: false },
      scales: { x: { time: false, range: () => [state.lo, state.hi] }, y: { range: [-120, -10] } },
      axes: [
        axis({ space: 60, values: (u, v) => v.map((x) => `${x}`), label: "MHz", labelSize: 16, labelFont: font }),
        axis({ size: 56, values: (u, v) => v.map((x) => `${x}`), label: "dBm", labelSize: 16, labelFont: font }),
      ],
      series: [{}, { stroke: C.rf, width: 1.5, spanGaps: false }],
      hooks: {
        drawClear: [(u) => tvBands(u, state.tv)],
        draw: [(u) => carrierLines(u, state.marks)],
        setCursor: [(u) => spectrumTip(u, tip, holder, state)],
      },
    }, [[state.lo, state.hi], [null, null]], holder));

    function update(scan, marks) {
      const [lo, hi] = (scan.overview || {}).band || scan.band || [470e6, 608e6];
      state = { lo: lo / 1e6, hi: hi / 1e6, tv: scan.tv || [], marks };
      holder.setAttribute("aria-label", `Spectrum from ${state.lo} to ${state.hi} MHz, level in dBm`);
      const data = spectrumData(scan, state);
      const c = handle.get();
      if (c) c.setData(data);
      else requestAnimationFrame(() => handle.get()?.setData(data));
    }
    return { update, destroy: handle.destroy };
  }

  return { timeline, spectrum };
})();
