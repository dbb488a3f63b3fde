// The RF view: the analyzer's overview sweep with the occupied TV channels shaded and the
// show's carriers and backups marked, the backup list (pasted whole, or added and removed one
// by one), and clear-frequency suggestions that can be applied.
const Rf = (() => {
  let timer = null;
  const MAX_PASTE = 200000;

  // Every channel with a frequency: card key, name on the card, MHz, in-ear or not.
  function carriers(s) {
    const out = [];
    for (const [ip, dev] of Object.entries(s.devices || {}))
      for (const [n, ch] of Object.entries(dev.channels || {})) {
        const mhz = parseFloat(ch.frequency);
        if (!isFinite(mhz)) continue;
        const key = `${ip}:${n}`;
        const name = App.cards.get(key)?.displayName || (s.labels || {})[key] || ch.name || key;
        out.push({ key, name, mhz, iem: !!ch.iem, bad: !!(ch.rf && (ch.rf.risk === "interference" || ch.rf.risk === "intermod")) });
      }
    return out;
  }

  // The channel a backup sits on or next to (within 100 kHz), in words.
  function clashWith(b, list) {
    const hit = list.find((c) => Math.abs(c.mhz - b.mhz) < 0.1005);
    if (!hit) return "";
    const same = Math.abs(hit.mhz - b.mhz) < 0.0005;
    return `${same ? "same frequency as" : "next to"} ${hit.name} (${hit.iem ? "in-ear" : "mic"}, ${hit.mhz.toFixed(3)} MHz)`;
  }

  function backupWhy(b, clash) {
    if (clash) return clash;
    if (b.why === "rf_hot") return `busy: ${b.dbm} dBm measured here`;
    if (b.why === "interference") return "interference measured here";
    if (b.why === "intermod") return "intermodulation with the show's carriers";
    if (b.tv_channel) return `inside TV channel ${b.tv_channel}`;
    return "";
  }

  function showRefused(box, refused) {
    box.replaceChildren();
    if (!refused || !refused.length) return;
    el("p", "error", box).textContent = `Not added (${refused.length}):`;
    const ul = el("ul", "refused-list", box);
    for (const r of refused) el("li", "", ul).textContent = `"${r.text}" — ${r.why}`;
  }

  async function sendBackups(query, body, refusedBox) {
    if (body && new Blob([body]).size > MAX_PASTE) {
      Toast.show(`The paste is too long: at most ${MAX_PASTE} bytes (about 200 kB) can be pasted at once. Paste the frequency column only.`);
      return null;
    }
    const r = await postOrSay("/backups", query, body, "The list could not be saved.");
    if (r && refusedBox) showRefused(refusedBox, r.refused);
    return r;
  }

  function backupList(box, s, refresh) {
    box.replaceChildren();
    const list = el("ul", "hidden-list backup-list", box);
    const chans = carriers(s);
    for (const b of s.backups || []) {
      const li = el("li", "", list);
      el("span", "num backup-mhz", li).textContent = `${b.mhz.toFixed(3)} MHz`;
      const clash = clashWith(b, chans);
      const why = backupWhy(b, clash);
      const tag = el("span", why ? "badge" : "badge ok", li);
      tag.textContent = why ? (clash ? "CLASH" : b.why === "rf_hot" ? "BUSY" : b.tv_channel && !b.why ? `TV ${b.tv_channel}` : "RISK") : "CLEAR";
      if (why) el("span", "backup-why", li).textContent = why;
      const rm = button(li, "Remove");
      rm.setAttribute("aria-label", `Remove ${b.mhz.toFixed(3)} MHz`);
      rm.addEventListener("click", async () => { if (await sendBackups({ remove: b.mhz.toFixed(3) }, null)) refresh(); });
    }
    if (!(s.backups || []).length) el("p", "hint", box).textContent = "No backup frequencies yet.";
  }

  // The port of an analyzer the host does not find by itself (a serial adapter it does not
  // list, the rig simulator's): named here, tried at once and kept on the host.
  function portRow(d) {
    const row = el("div", "add-row analyzer-port", d);
    const input = field(row, "Analyzer port (when it is not found by itself)", el("input", ""));
    input.placeholder = "/dev/ttyUSB0";
    input.spellcheck = false;
    const choices = el("datalist", "", row);
    choices.id = "analyzer-ports";
    input.setAttribute("list", choices.id);
    const attach = button(row, "Attach");
    const note = el("p", "hint", d);
    const send = async () => {
      const r = await postOrSay("/rf/analyzer", { port: input.value.trim() }, null, "The port could not be set.");
      if (r) Toast.show(r.port ? `Looking for an analyzer on ${r.port}…` : "No analyzer port named.");
    };
    attach.addEventListener("click", send);
    input.addEventListener("keydown", (e) => { if (e.key === "Enter") { e.preventDefault(); send(); } });
    Api.get("/rf/analyzer").then((a) => {
      input.value = a.port || "";
      choices.replaceChildren(...(a.ports || []).map((p) => {
        const o = document.createElement("option");
        o.value = p.name;
        if (p.description) o.label = p.description;
        return o;
      }));
      note.textContent = a.env_port ? `The host also names ${a.env_port} (CUELARK_ANALYZER_PORT).` : "";
    }, () => {});
  }

  async function openView() {
    Sheet.open("RF", (d) => {
      d.classList.add("wide");
      const status = el("p", "hint rf-status", d);
      portRow(d);
      const spectrum = Charts.spectrum(el("div", "spectrum", d));
      el("p", "chart-key", d).textContent = "Amber: the show's carriers (red: interference). Dashed blue: backups. Shaded and numbered: occupied TV channels. Point at a line for its name.";
      const tv = el("p", "hint", d);
      TvData.block(d);
      el("h3", "", d).textContent = "Backup frequencies";
      const backups = el("div", "", d);
      const addRow = el("div", "add-row", d);
      const one = field(addRow, "Add one frequency (MHz)", el("input", ""));
      one.inputMode = "decimal";
      one.placeholder = "518.400";
      const add = button(addRow, "Add");
      const refused = el("div", "refused", d);
      const doAdd = async () => {
        if (!one.value.trim()) return;
        const r = await sendBackups({ add: "1" }, one.value, refused);
        if (r && !(r.refused || []).length) one.value = "";
        refresh();
      };
      add.addEventListener("click", doAdd);
      one.addEventListener("keydown", (e) => { if (e.key === "Enter") { e.preventDefault(); doAdd(); } });

      const paste = field(d, "Or paste a list of frequencies (MHz) or a coordination CSV export", el("textarea", ""));
      paste.rows = 4;
      const row = el("div", "choices", d);
      for (const [text, query, clear] of [["Add to the list", { add: "1" }, false], ["Replace the list", {}, false], ["Clear the list", { clear: "1" }, true]]) {
        const b = button(row, text);
        b.addEventListener("click", async () => {
          if (clear && (App.status?.backups || []).length && !confirm("Remove every backup frequency?")) return;
          const r = await sendBackups(query, clear ? null : paste.value, refused);
          if (r && !clear) paste.value = "";
          refresh();
        });
      }

      async function refresh() {
        try {
          const [scan, list] = await Promise.all([Api.get("/rf/scan"), Api.get("/backups")]);
          const s = App.status || {};
          status.textContent = scan.present ? `Analyzer: ${scan.backend || "connected"} — ${scan.status || ""}` : `No analyzer: ${scan.status || "plug in a USB spectrum analyzer"}`;
          // The list as stored now; verdicts from the live status where it has them.
          const verdicts = new Map((s.backups || []).map((b) => [b.mhz, b]));
          const view = { ...s, backups: list.backups.map((b) => verdicts.get(b.mhz) || b) };
          const marks = carriers(s).map((c) => ({ mhz: c.mhz, label: c.name, kind: "carrier", bad: c.bad }))
            .concat(view.backups.map((b) => ({ mhz: b.mhz, label: "Backup", kind: "backup" })));
          spectrum.update(scan, marks);
          tv.textContent = tvNote(scan);
          backupList(backups, view, refresh);
        } catch (e) {
          status.textContent = "The RF view could not be read.";
        }
      }
      refresh();
      clearInterval(timer);
      // Until the sheet closes or shows something else.
      timer = setInterval(() => { if (!d.open || !status.isConnected) { clearInterval(timer); spectrum.destroy(); } else refresh(); }, 2000);
    });
  }

  // Never a count of zero occupied channels when the data to count them is missing.
  function tvNote(scan) {
    if (!scan.tv_available) return "TV station data is missing on the host: occupied TV channels cannot be checked, and suggestions in the US are refused until it is installed.";
    if (!scan.location_set) return "Set the venue location (Settings → Venue) to check the local TV channels.";
    const n = (scan.tv || []).length;
    return n ? `${n} occupied TV channel${n === 1 ? "" : "s"} near the venue.` : "No occupied TV channels near the venue.";
  }

  // What the suggest answer's refusal means and how to mend it.
  function refusal(r) {
    if (r.no_tvdata) return ["TV station data is missing on the host, so a suggestion could land on a local TV station.",
      "Install the TV data on the host (it ships with the program; reinstall it or refresh the TV data), or set a country without US TV data in Settings."];
    if (r.need_location) return ["The venue location is not set, so the local TV channels are not known.",
      "Enter the venue's ZIP code or latitude, longitude in Settings → Venue, then ask again."];
    if (r.reason === "no frequency for this channel") return ["This channel reports no frequency.", "Wait until the receiver reports its frequency (is it online?), then ask again."];
    return [r.reason || r.error || "No suggestion is possible.", ""];
  }

  // A suggestion kept on this screen as the card's planned frequency, shown on its sheet.
  const planKey = (key) => `cuelark.planned.${key}`;
  const planned = (key) => localStorage.getItem(planKey(key)) || "";
  function setPlanned(key, mhz) {
    if (mhz) localStorage.setItem(planKey(key), mhz);
    else localStorage.removeItem(planKey(key));
  }

  async function openSuggest(card) {
    let r;
    try { r = await Api.get("/rf/suggest", { key: card.key }); } catch (e) { r = { ok: false, reason: (e.body && e.body.error) || "The host did not answer." }; }
    Sheet.open(`Clear frequencies for ${card.displayName}`, (d) => {
      if (!r.ok) {
        const [what, fix] = refusal(r);
        el("p", "error", d).textContent = `No suggestion: ${what}`;
        if (fix) el("p", "hint suggest-fix", d).textContent = fix;
        if (r.need_location || r.no_tvdata) {
          button(d, "Open Settings", () => Settings.open());
        }
        return;
      }
      if (r.licensed_note) el("p", "hint", d).textContent = r.licensed_note;
      if (Fmt.isNum(r.current_mhz)) el("p", "hint", d).textContent = `Now on ${r.current_mhz.toFixed(3)} MHz${r.model ? ` (${r.model})` : ""}.`;
      const list = el("ol", "suggest-list", d);
      for (const sug of r.suggestions || []) {
        const mhz = Number(sug.mhz).toFixed(3);
        const li = el("li", "", list);
        el("span", "num", li).textContent = `${mhz} MHz`;
        const acts = el("span", "suggest-actions", li);
        const plan = button(acts, planned(card.key) === mhz ? "Planned ✓" : "Plan for this card");
        plan.addEventListener("click", () => {
          const again = planned(card.key) === mhz;   // a second press takes the plan back
          setPlanned(card.key, again ? "" : mhz);
          Toast.show(again ? `No planned frequency for ${card.displayName}` : `Planned ${mhz} MHz for ${card.displayName}: tune the receiver and pack to it.`);
          CardSheet.open(card);
        });
        const keep = button(acts, "Add to backups");
        keep.addEventListener("click", async () => {
          const a = await sendBackups({ add: "1" }, mhz, null);
          if (!a) return;
          const no = (a.refused || [])[0];
          Toast.show(no ? `${mhz} MHz: ${no.why}` : `${mhz} MHz added to the backups`);
          keep.textContent = "In the backups ✓";
          keep.disabled = true;
        });
      }
      if (r.suggestions && !r.suggestions.length && !r.licensed_note) el("p", "hint", d).textContent = "No clear frequency found in this receiver's band.";
      for (const k of ["note", "disclaimer"]) if (r[k]) el("p", "hint", d).textContent = r[k];
    });
  }

  return { openView, openSuggest, planned, setPlanned, tvNote };
})();
