// The RF view: the analyzer's overview sweep with the occupied TV channels shaded and the
// show's carriers and backups marked, the backup list, and clear-frequency suggestions.
const Rf = (() => {
  let timer = null;

  function plot(box, scan, s) {
    const ov = scan.overview || {};
    const W = 720, H = 220, [lo, hi] = ov.band || scan.band || [470e6, 608e6];
    const x = (hz) => ((hz - lo) / (hi - lo)) * W;
    const y = (db) => H - ((Math.max(-120, Math.min(-10, db)) + 120) / 110) * H;
    const parts = [];
    for (const tv of scan.tv || []) parts.push(`<rect x="${x(tv.lo)}" width="${x(tv.hi) - x(tv.lo)}" y="0" height="${H}" fill="#ff5a52" opacity=".18"/><text x="${x(tv.lo) + 2}" y="12" fill="#ffb4ae" font-size="10">TV ${tv.ch}</text>`);
    const pts = ov.pts || [];
    if (pts.length) {
      const line = pts.map(([hz, db]) => `${x(hz).toFixed(1)},${y(db).toFixed(1)}`).join(" ");
      parts.push(`<polyline fill="none" stroke="#3ecf6e" stroke-width="1.5" points="${line}"/>`);
    }
    for (const dev of Object.values(s.devices || {}))
      for (const ch of Object.values(dev.channels || {})) {
        const hz = parseFloat(ch.frequency) * 1e6;
        if (!(hz >= lo && hz <= hi)) continue;
        const bad = ch.rf && (ch.rf.risk === "interference" || ch.rf.risk === "intermod");
        parts.push(`<line x1="${x(hz)}" x2="${x(hz)}" y1="0" y2="${H}" stroke="${bad ? "#ff5a52" : "#f5b301"}" stroke-width="1.5"/>`);
      }
    for (const b of s.backups || []) {
      const hz = b.mhz * 1e6;
      if (hz >= lo && hz <= hi) parts.push(`<line x1="${x(hz)}" x2="${x(hz)}" y1="${H - 30}" y2="${H}" stroke="#9ad0ff" stroke-dasharray="3 2" stroke-width="1.5"/>`);
    }
    box.innerHTML = `<svg viewBox="0 0 ${W} ${H}" role="img" aria-label="Spectrum from ${lo / 1e6} to ${hi / 1e6} MHz"><rect width="${W}" height="${H}" fill="#0a0e12"/>${parts.join("")}</svg>`;
    const legend = el("p", "hint", box);
    legend.textContent = `${lo / 1e6}–${hi / 1e6} MHz · amber: show carriers (red: interference) · dashed blue: backups · red bands: occupied TV channels`;
  }

  function backupList(box, s) {
    box.replaceChildren();
    const list = el("ul", "hidden-list", box);
    for (const b of s.backups || []) {
      const li = el("li", "", list);
      el("span", "num", li).textContent = `${b.mhz.toFixed(3)} MHz`;
      const why = b.why === "rf_hot" ? `busy (${b.dbm} dBm)` : b.why ? b.why.toUpperCase() : b.tv_channel ? `TV CH ${b.tv_channel}` : "clear";
      const tag = el("span", b.risk ? "badge" : "badge ok", li);
      tag.textContent = b.risk ? why : "CLEAR";
    }
    if (!(s.backups || []).length) el("p", "hint", box).textContent = "No backup frequencies yet.";
  }

  async function openView() {
    Sheet.open("RF", (d) => {
      d.classList.add("wide");
      const status = el("p", "hint", d);
      const spectrum = el("div", "spectrum", d);
      const tv = el("p", "hint", d);
      el("h3", "", d).textContent = "Backup frequencies";
      const backups = el("div", "", d);
      const paste = field(d, "Paste a list of frequencies (MHz) or a coordination CSV export", el("textarea", ""));
      paste.rows = 4;
      const row = el("div", "choices", d);
      const save = el("button", "btn", row);
      save.type = "button";
      save.textContent = "Replace the list";
      save.addEventListener("click", async () => {
        if (await postOrSay("/backups", {}, paste.value, "The list could not be saved.")) { paste.value = ""; refresh(); }
      });
      const clear = el("button", "btn", row);
      clear.type = "button";
      clear.textContent = "Clear the list";
      clear.addEventListener("click", async () => { await postOrSay("/backups", { clear: "1" }, null, "Not cleared."); refresh(); });

      async function refresh() {
        try {
          const scan = await Api.get("/rf/scan");
          const s = App.status || {};
          status.textContent = scan.present ? `Analyzer: ${scan.backend || "connected"} — ${scan.status || ""}` : `No analyzer: ${scan.status || "plug in a USB spectrum analyzer"}`;
          plot(spectrum, scan, s);
          tv.textContent = !scan.tv_available
            ? "TV station data is missing: occupied TV channels cannot be checked, and suggestions in the US are refused until it is installed."
            : !scan.location_set ? "Set the venue location in Settings to check the local TV channels." : `${(scan.tv || []).length} occupied TV channels near the venue.`;
          backupList(backups, s);
        } catch (e) {
          status.textContent = "The RF view could not be read.";
        }
      }
      refresh();
      clearInterval(timer);
      timer = setInterval(() => { if (!d.open) clearInterval(timer); else refresh(); }, 2000);
    });
  }

  async function openSuggest(card) {
    let r;
    try { r = await Api.get("/rf/suggest", { key: card.key }); } catch (e) { r = { ok: false, reason: "The host did not answer." }; }
    Sheet.open(`Clear frequencies for ${card.displayName}`, (d) => {
      if (!r.ok) { el("p", "error", d).textContent = r.reason || r.error || "No suggestion is possible."; return; }
      if (r.licensed_note) { el("p", "hint", d).textContent = r.licensed_note; }
      const list = el("ol", "suggest-list", d);
      for (const sug of r.suggestions || []) el("li", "num", list).textContent = `${Number(sug.mhz).toFixed(3)} MHz`;
      if (r.suggestions && !r.suggestions.length && !r.licensed_note) el("p", "hint", d).textContent = "No clear frequency found in this receiver's band.";
      for (const k of ["note", "disclaimer"]) if (r[k]) el("p", "hint", d).textContent = r[k];
    });
  }

  return { openView, openSuggest };
})();
