// Settings: alert thresholds and desktop notices, the venue location and TV preferences, and
// the guided line check and the event log. Host-only settings show on phones, disabled.
const Settings = (() => {
  const HOST_ONLY = "Set on the host computer";

  function numberField(parent, text, value, min, max, onSave) {
    const input = field(parent, text, el("input", "num"));
    input.type = "number";
    input.min = min;
    input.max = max;
    input.value = value;
    input.inputMode = "numeric";
    // The field shows what the host stored (it clamps to the allowed range), not what was typed.
    input.addEventListener("change", async () => {
      const stored = await onSave(input.value);
      if (Fmt.isNum(stored)) input.value = stored;
    });
    return input;
  }

  function hostOnly(inputs, isHost, parent) {
    if (isHost) return;
    for (const i of inputs) i.disabled = true;
    el("p", "hint", parent).textContent = HOST_ONLY;
  }

  function open() {
    const s = App.status || {};
    const th = s.thresholds || {};
    Sheet.open("Settings", (d) => {
      d.classList.add("wide");
      Mode.addSwitch(d);
      el("h3", "", d).textContent = "Alerts";
      const grid = el("div", "settings-grid", d);
      const save = (key) => async (v) => {
        const r = await postOrSay("/thresholds", { [key]: v }, null, "The threshold could not be saved.");
        if (r && App.status) App.status.thresholds = r;
        return (r || (App.status || {}).thresholds || th)[key];
      };
      numberField(grid, "Low RF below (%)", th.rf, 0, 100, save("rf"));
      numberField(grid, "Clip at (%)", th.clip, 0, 100, save("clip"));
      numberField(grid, "Low battery at (bars)", th.batt, 0, 5, save("batt"));
      numberField(grid, "Backup busy above (dBm)", th.backup_dbm, -120, -10, save("backup_dbm"));
      numberField(grid, "No data alert after (s)", th.silence ?? 3, 1, 60, save("silence"));
      numberField(grid, "Same alert if back within (s)", th.hold ?? 10, 0, 120, save("hold"));
      numberField(grid, "Charger pack worn below (% health)", th.health ?? 80, 0, 100, save("health"));
      numberField(grid, "Audio lost, RF fine after (s)", th.audio_lost ?? 30, 0, 600, save("audio_lost"));
      numberField(grid, "In-ear audio lost after (s)", th.audio_lost_iem ?? 0, 0, 600, save("audio_lost_iem"));
      el("p", "hint", d).textContent = "Audio lost: a microphone whose audio stays silent, or flat at one level, " +
        "this long while its RF is good and its pack is not muted has a capsule or cable fault (30 s unless set; " +
        "a quiet performer reads as silent too, so set it longer than the longest pause). In-ear channels are " +
        "off (0) unless set. 0 turns it off.";
      const notices = el("label", "check", d);
      const box = el("input", "", notices);
      box.type = "checkbox";
      box.checked = !!s.native_alerts;
      notices.append(" Desktop notices on the host when a card goes into alert or offline");
      box.addEventListener("change", () => postOrSay("/notify/allow", { on: box.checked ? "1" : "0" }, null, "Not saved."));
      Alerts.soundSwitch(d);
      const row = el("div", "choices", d);
      for (const [text, fn] of [["Line check…", openLineCheck], ["Event log…", openEventLog], ["RF and backups…", Rf.openView], ["Mixing console…", Console.open], ["Sennheiser receivers…", Sennheiser.open], ["Broker and control surfaces…", Outputs.open]]) {
        const b = el("button", "btn", row);
        b.type = "button";
        b.textContent = text;
        b.addEventListener("click", fn);
      }
      Markers.endSettings(d, !!s.host);

      el("h3", "", d).textContent = "Venue";
      const loc = s.location || {};
      const venue = el("div", "settings-grid", d);
      const zip = field(venue, "ZIP code", el("input", ""));
      zip.value = loc.zip || "";
      zip.inputMode = "numeric";
      zip.addEventListener("change", async () => {
        const r = await postOrSay("/location", zip.value.trim() ? { zip: zip.value } : { clear: "1" }, null, "The location could not be saved.");
        if (r) Toast.show(!r.tv_available ? `${r.resolved ? "Location set" : "ZIP code not found"} · TV station data is missing, so occupied TV channels cannot be checked`
          : r.resolved ? `Location set · ${r.occupied.length} occupied TV channels` : "ZIP code not found");
      });
      const coords = field(venue, "or latitude, longitude", el("input", ""));
      coords.placeholder = "40.7128, -74.006";
      if (Fmt.isNum(loc.lat) && !loc.zip) coords.value = `${loc.lat}, ${loc.lon}`;
      coords.addEventListener("change", async () => {
        const [lat, lon] = coords.value.split(",").map((v) => v.trim());
        const r = await postOrSay("/location", { lat, lon }, null, "The location could not be saved.");
        if (r) Toast.show(r.resolved ? "Location set" : "Not a location");
      });
      const host = !!s.host;
      const unit = field(venue, "TV search radius unit", el("select", ""));
      unit.append(new Option("miles", "mi"), new Option("km", "km"));
      unit.value = loc.unit || "mi";
      const radius = numberField(venue, "TV search radius", Math.round((loc.radius_km || 80.47) * (unit.value === "mi" ? 0.621371 : 1)), 1, 500,
        (v) => postOrSay("/tv/prefs", { unit: unit.value, distance: v }, null, HOST_ONLY));
      unit.addEventListener("change", () => postOrSay("/tv/prefs", { unit: unit.value }, null, HOST_ONLY));
      const low = checkbox(venue, "Count low-power TV stations", loc.low_power, () => postOrSay("/tv/prefs", { low_power: low.checked ? "1" : "0" }, null, HOST_ONLY));
      const country = field(venue, "Country", el("select", ""));
      for (const [c, n] of [["US", "United States"], ["CA", "Canada"], ["AU", "Australia"], ["GB", "United Kingdom"], ["EU", "Europe (general)"], ["JP", "Japan"]])
        country.append(new Option(n, c));
      country.value = (s.country || {}).country || "US";
      country.addEventListener("change", () => postOrSay("/country", { country: country.value }, null, HOST_ONLY));
      const hd = checkbox(venue, "High Density coordination", loc.hd, () => postOrSay("/hd", { on: hd.checked ? "1" : "0" }, null, HOST_ONLY));
      hostOnly([unit, radius, low, country, hd], host, d);
      if (s.tv_available === false) el("p", "hint", d).textContent = "TV station data is not installed, so occupied TV channels are not checked.";
    });
  }

  function openLineCheck() {
    Sheet.open("Line check", (d) => {
      const intro = el("p", "hint", d);
      intro.textContent = "Ask each performer to speak. A microphone passes once it is heard with good RF and enough audio.";
      const minAudio = numberField(d, "Audio needed to pass (%)", 20, 1, 100, () => {});
      const row = el("div", "choices", d);
      const start = button(row, "Start", null, "btn primary");
      const stop = button(row, "Stop");
      const state = el("p", "", d);
      const lists = el("div", "linecheck", d);
      const draw = () => {
        const lc = (App.status || {}).linecheck || {};
        const name = (k) => App.cards.get(k)?.displayName || k;
        state.textContent = lc.active ? `Running · ${(lc.passed || []).length} passed, ${(lc.pending || []).length} to go`
          : lc.ended ? `Ended (${lc.ended.how === "auto" ? "every microphone passed" : "stopped"}) · ${(lc.passed || []).length} passed` : "Not running";
        lists.replaceChildren();
        for (const [title, keys, cls] of [["To go", lc.pending || [], "pending"], ["Passed", lc.passed || [], "passed"]]) {
          if (!keys.length) continue;
          el("h3", "", lists).textContent = title;
          const ul = el("ul", `hidden-list ${cls}`, lists);
          for (const k of keys) el("li", "", ul).textContent = `${cls === "passed" ? "✓ " : "… "}${name(k)}`;
        }
      };
      start.addEventListener("click", async () => {
        const r = await postOrSay("/linecheck/start", { min_audio: minAudio.value }, null, "The line check did not start.");
        if (r && App.status) { App.status.linecheck = r.linecheck; draw(); }
      });
      stop.addEventListener("click", async () => {
        const r = await postOrSay("/linecheck/stop", {}, null, "The line check did not stop.");
        if (r && App.status) { App.status.linecheck = r.linecheck; draw(); }
      });
      draw();
      const t = setInterval(() => (d.open ? draw() : clearInterval(t)), 1000);
    });
  }

  // The cards' events and the markers of the last 4 hours, newest first, kept current while
  // the sheet is open (a marker dropped on another phone shows within seconds).
  // The event log as the filters ask: one card, one kind of trouble, the last so many minutes.
  // Markers are the show's own lines: a kind leaves them out, a card keeps its own.
  const EVENT_KINDS = [["", "Every kind"], ["rf", "Low RF"], ["clip", "Clipping"], ["batt", "Low battery"],
    ["nodata", "No data"], ["offline", "Offline"], ["rfint", "RF interference"], ["tv", "TV channel"],
    ["crypt", "Encryption mismatch"], ["unreg", "Unregistered transmitter"], ["afloss", "Audio lost, RF fine"]];
  const EVENT_SPANS = [[10, "last 10 min"], [60, "last hour"], [240, "last 4 hours"], [1440, "last 24 hours"]];
  const eventQuery = (f) => ({ mins: f.mins, ...(f.card ? { card: f.card } : {}), ...(f.kind ? { kind: f.kind } : {}) });

  async function eventLogRows(f) {
    let log;
    try { log = await Api.get("/eventlog", eventQuery(f)); } catch (e) { log = { events: [] }; }
    const marks = f.kind ? [] : (await Markers.list(f.mins)).filter((m) => !f.card || m.key === f.card);
    const name = (k) => (k ? App.cards.get(k)?.displayName || k : "Show");
    const rows = (log.events || []).map((e) => ({ t: e.t, cls: e.kind === "bad" ? "bad" : "ok", who: e.name, msg: e.msg }))
      .concat(marks.map((m) => ({ t: m.t, cls: `marker ${m.kind}`, who: name(m.key), msg: m.text })));
    return rows.sort((a, b) => b.t - a.t);
  }

  async function openEventLog() {
    const f = { card: "", kind: "", mins: 240 };
    let rows = await eventLogRows(f);
    Sheet.open("Event log", (d) => {
      d.classList.add("wide");
      const tools = el("div", "row", d);
      button(tools, "Drop a marker", () => Markers.open(), "btn primary");
      const link = el("a", "btn", tools);
      link.textContent = "Download CSV";
      link.setAttribute("download", "Cuelark-events.csv");
      const filters = el("div", "settings-grid event-filters", d);
      const card = field(filters, "Card", el("select", ""));
      card.append(new Option("Every card", ""));
      for (const key of App.shown.concat([...App.cards.keys()].filter((k) => !App.shown.includes(k))))
        card.append(new Option(App.cards.get(key)?.displayName || key, key));
      const kind = field(filters, "Kind", el("select", ""));
      for (const [v, text] of EVENT_KINDS) kind.append(new Option(text, v));
      const span = field(filters, "Time", el("select", ""));
      for (const [v, text] of EVENT_SPANS) span.append(new Option(text, String(v)));
      span.value = String(f.mins);
      const list = el("ul", "events", d);
      const empty = el("p", "hint", d);
      const draw = () => {
        link.href = Api.url("/eventlog", { ...eventQuery(f), csv: "1", markers: "1" });
        list.replaceChildren();
        for (const r of rows) {
          const li = el("li", r.cls, list);
          el("span", "num", li).textContent = new Date(r.t * 1000).toLocaleTimeString();
          el("b", "", li).textContent = r.who;
          el("span", "", li).textContent = r.msg;
        }
        empty.hidden = rows.length > 0;
        empty.textContent = f.card || f.kind ? "Nothing of that kind in this time." : "Nothing happened yet.";
      };
      const refilter = async () => {
        Object.assign(f, { card: card.value, kind: kind.value, mins: Number(span.value) });
        rows = await eventLogRows(f);
        if (list.isConnected) draw();
      };
      for (const s of [card, kind, span]) s.addEventListener("change", refilter);
      draw();
      const t = setInterval(async () => {
        if (!d.open || !list.isConnected) { clearInterval(t); return; }
        rows = await eventLogRows(f);
        if (list.isConnected) draw();
      }, 4000);
    });
  }

  return { open, openLineCheck, openEventLog };
})();
