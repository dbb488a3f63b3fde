// Alerts pushed to every page and phone: a banner naming the card (photo, name, reason) with a
// short beep and a buzz, acknowledged with one tap by anyone (every client then shows who and
// when); and the card sheet's own alert limits and snooze.
const Alerts = (() => {
  const open = new Map();   // alert id -> alert, as the host's stream tells it
  let overrides = { limits: { cards: {}, groups: {} }, snooze: { cards: {}, groups: {} } };
  let shownId = 0;          // the alert on the banner
  let lastAck = null;       // {alert, until}: an acknowledgement shown for a few seconds
  let lastClear = null;     // {alert, at, until}: the shown alert that recovered, shown briefly
  let source = null;
  let audio = null;
  let rings = 0;            // beeps played, for the page's own checks
  let started = false;
  const overrideListeners = new Set();
  const ACK_SHOWN_MS = 6000;
  const CLEAR_SHOWN_MS = 4000;
  const SETTLE_MS = 700;    // a banner that changed under a thumb takes no tap for this long
  const SOUND_KEY = "cuelark.alerts.sound";   // "on" or "off" once asked


  // ---- sound and buzz ----

  function soundWanted() { return localStorage.getItem(SOUND_KEY) === "on"; }

  // Browsers let a page make sound only after a tap on it: the context is made (or woken) from
  // one.
  function unlock() {
    if (!soundWanted()) return;
    try {
      if (!audio) audio = new (window.AudioContext || window.webkitAudioContext)();
      if (audio.state === "suspended") audio.resume();
    } catch (_) { audio = null; }
  }

  function beep() {
    if (!soundWanted() || !audio || audio.state !== "running") return false;
    const t = audio.currentTime;
    for (const [at, freq] of [[0, 880], [0.22, 1175]]) {
      const osc = audio.createOscillator();
      const gain = audio.createGain();
      osc.type = "square";
      osc.frequency.value = freq;
      gain.gain.setValueAtTime(0.0001, t + at);
      gain.gain.exponentialRampToValueAtTime(0.25, t + at + 0.02);
      gain.gain.exponentialRampToValueAtTime(0.0001, t + at + 0.18);
      osc.connect(gain).connect(audio.destination);
      osc.start(t + at);
      osc.stop(t + at + 0.2);
    }
    rings += 1;
    return true;
  }

  // "Not now" (or the switch off in Settings) keeps the device quiet and still: the question
  // asked for both.
  function ring() {
    if (!soundWanted()) return;
    beep();
    if (navigator.vibrate) { try { navigator.vibrate([200, 100, 200]); } catch (_) { /* not allowed */ } }
  }

  // Asked once per browser, on joining: the answer is the tap that allows sound.
  function askForSound() {
    if (localStorage.getItem(SOUND_KEY)) return;
    const box = el("section", "alert-ask");
    document.getElementById("grid").before(box);   // in the page's flow: it covers nothing
    box.id = "alert-ask";
    box.setAttribute("aria-label", "Alert sound");
    el("p", "", box).textContent = "Beep and buzz this device when a card needs attention?";
    const row = el("div", "row", box);
    button(row, "Not now", () => { localStorage.setItem(SOUND_KEY, "off"); box.remove(); }, "btn ghost");
    button(row, "Turn on alert sound", () => {
      localStorage.setItem(SOUND_KEY, "on");
      unlock();
      box.remove();
      if (audio) setTimeout(beep, 50);   // a short test, so the crew knows what to listen for
    }, "btn primary");
  }

  // ---- the stream ----

  // own: the page's alerts come on the alert stream of their own (else the page hands them in).
  function start(own = true) {
    if (started) return;
    started = true;
    askForSound();
    document.addEventListener("pointerdown", unlock, { capture: true });
    document.addEventListener("keydown", unlock, { capture: true });
    // Sheets open, close and refill from every part of the page: the banner follows at once.
    const follow = new MutationObserver(place);
    for (const id of HOLDS) {
      const d = document.getElementById(id);
      if (d) follow.observe(d, { attributes: true, attributeFilter: ["open"], childList: true });
    }
    setInterval(place, 300);   // and dialogs of their own
    if (own) listen(true);
  }

  // The alert stream of their own on or off (the page's push stream carries them while it works).
  function listen(yes) {
    if (!yes) { source?.close(); source = null; return; }
    if (source) return;
    source = new EventSource(Api.url("/alerts/events"));
    // The stream starts with the open alerts only: the limits come from the host, on every
    // (re)connection.
    source.onopen = refreshOverrides;
    source.onmessage = (m) => {
      let e;
      try { e = JSON.parse(m.data); } catch (_) { return; }
      handle(e);
    };
    // The browser reconnects by itself; the host then sends the alerts still open.
  }

  function handle(e) {
    if (e.type === "open_list") {
      const known = new Set(open.keys());
      open.clear();
      let fresh = false;
      for (const a of e.alerts || []) {
        open.set(a.id, a);
        if (!known.has(a.id) && !a.acked && !(a.count > 1)) fresh = true;
      }
      if (fresh) ring();
    } else if (e.type === "open") {
      // One that came back soon after clearing, or was acknowledged before a restart, is the
      // same alert: it rang once.
      const fresh = !open.has(e.alert.id) && !e.alert.acked && !(e.alert.count > 1);
      open.set(e.alert.id, e.alert);
      if (fresh) { shownId = e.alert.id; ring(); }
    } else if (e.type === "update") {
      // New words for an open alert (a forecast's time left, a renamed card): no ring.
      if (open.has(e.alert.id)) open.set(e.alert.id, e.alert);
    } else if (e.type === "ack") {
      open.set(e.alert.id, e.alert);
      lastAck = { alert: e.alert, until: Date.now() + ACK_SHOWN_MS };
      setTimeout(draw, ACK_SHOWN_MS + 50);
    } else if (e.type === "clear") {
      // The alert on the banner recovering by itself says so for a moment, rather than vanish
      // (one closed by a snooze does not: the snooze said so).
      const muted = snoozeFor(e.alert.card, (App.status?.groups || {})[e.alert.card] || "", App.status?.now);
      if (e.alert.id === shownId && bannerEl && !bannerEl.hidden && !open.get(e.alert.id)?.acked && !muted)
        lastClear = { alert: { ...(open.get(e.alert.id) || {}), ...e.alert }, at: Date.now() / 1000, until: Date.now() + CLEAR_SHOWN_MS };
      if (lastClear) lastAck = null;   // the newer news
      open.delete(e.alert.id);
      if (lastClear) setTimeout(draw, CLEAR_SHOWN_MS + 50);
    } else if (e.type === "overrides") {
      setOverrides(e.overrides);
      return;
    }
    draw();
  }

  function setOverrides(o) {
    if (!o) return;
    overrides = o;
    // A listener that answers false is done (its sheet has closed).
    for (const fn of overrideListeners) if (fn() === false) overrideListeners.delete(fn);
  }

  // A card's thresholds as the alert code applies them: the global ones, the group's over
  // them, the card's own over those. own says where the card's differ from ("card", "group" or
  // "" when it follows the global ones).
  function limitsFor(key, group, global) {
    const t = { ...global, own: "" };
    for (const [table, name, by] of [[overrides.limits.groups, group, "group"], [overrides.limits.cards, key, "card"]]) {
      const o = name ? table[name] : null;
      if (!o) continue;
      for (const k of ["rf", "batt"]) if (Fmt.isNum(o[k])) { t[k] = o[k]; t.own = by; }
    }
    return t;
  }

  // The snooze that mutes a card now (its own or its group's, {until, ends, group}), or null.
  // now is the host's clock, which a timed snooze runs on.
  function snoozeFor(key, group, now) {
    const running = (s) => s && (s.until !== "time" || !Fmt.isNum(now) || now < s.ends);
    const mine = overrides.snooze.cards[key];
    if (running(mine)) return mine;
    const theirs = group ? overrides.snooze.groups[group] : null;
    return running(theirs) ? { ...theirs, group } : null;
  }

  // ---- the count ----

  // "1 card · 1 alert", "3 cards · 5 alerts": every open alert, acknowledged or not, and the
  // cards they are on.
  function count() {
    const all = [...open.values()];
    const cards = new Set(all.map((a) => a.card)).size;
    const plural = (n, word) => `${n} ${word}${n === 1 ? "" : "s"}`;
    return { cards, alerts: all.length, words: all.length ? `${plural(cards, "card")} · ${plural(all.length, "alert")}` : "" };
  }

  // The open alerts by card, oldest first within a card: [{key, alerts: [...]}].
  function byCard() {
    const cards = new Map();
    for (const a of [...open.values()].sort((x, y) => x.id - y.id)) {
      if (!cards.has(a.card)) cards.set(a.card, { key: a.card, alerts: [] });
      cards.get(a.card).alerts.push(a);
    }
    return [...cards.values()];
  }

  // ---- the banner ----

  function pending() { return [...open.values()].filter((a) => !a.acked).sort((a, b) => b.id - a.id); }

  let bannerEl = null;   // kept here: a sheet that refills itself takes it out of the page
  function banner() {
    if (bannerEl) return bannerEl;
    const b = el("section", "alert-banner", document.body);
    b.id = "alert-banner";
    b.setAttribute("role", "alert");
    b.setAttribute("aria-live", "assertive");
    b.hidden = true;
    bannerEl = b;
    return b;
  }

  // The banner has a place of its own, where it covers nothing: in the page, the strip just
  // before the grid (CSS puts it under the bar on the host, above the bottom bar on a phone),
  // and the page becomes one screen high with the grid scrolling inside its room; in an open
  // sheet (a modal sheet makes the page behind it inert), the sheet's first line, collapsed.
  // A question asked in a dialog of its own (save first? switch modes?) is answered in a moment:
  // the banner waits behind it (the beep and buzz still come at once).
  const HOLDS = ["sheet", "pair-dialog"];
  function place() {
    const b = banner();
    const open = [...document.querySelectorAll("dialog[open]")];
    const sheet = open.find((d) => HOLDS.includes(d.id)) || null;
    const asking = open.some((d) => !HOLDS.includes(d.id));
    toggle(b, "behind", asking);
    const grid = document.getElementById("grid");
    if (sheet) { if (sheet.firstElementChild !== b) sheet.prepend(b); }
    else if (b.nextElementSibling !== grid) grid.before(b);
    const showing = !b.hidden;   // the page keeps its one-screen layout behind a sheet too
    const was = document.body.classList.contains("has-alert");
    if (showing !== was) {
      // The place in the cards moves between the window and the grid's own scroll.
      const y = was ? grid.scrollTop : window.scrollY;
      toggle(document.body, "has-alert", showing);
      if (showing) grid.scrollTop = y;
      else window.scrollTo(0, y);
    }
    if (showing) document.body.style.setProperty("--alert-h", `${Math.ceil(b.getBoundingClientRect().height)}px`);
  }

  // An alert's words, with how often it came back: "audio clipping · 14 times in 5 min".
  function alertWords(a) {
    return a.count > 1 ? `${a.text} · ${a.count} times in ${Fmt.span(Math.max(1, (a.last || a.opened) - a.opened))}` : a.text;
  }

  function when(ts) { return new Date(ts * 1000).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" }); }

  function photo(parent, a) {
    const stamp = (App.status?.photos || {})[Fmt.safeKey(a.card)];
    if (stamp) {
      const img = el("img", "photo", parent);
      img.alt = "";
      img.src = Api.url("/photo", { key: a.card, v: stamp });
    } else {
      el("span", "photo none", parent).textContent = (a.label || "?").slice(0, 1).toUpperCase();
    }
  }

  // What the banner shows: the alert asked about (pending, newest first, or the one the crew
  // moved to with Next), else for a few seconds an acknowledgement or a recovery.
  function shownState() {
    const list = pending();
    if (list.length) {
      const a = list.find((x) => x.id === shownId) || list[0];
      return { a, list, state: "open" };
    }
    const now = Date.now();
    if (lastClear && lastClear.until > now) return { a: lastClear.alert, list, state: "cleared" };
    if (lastAck && lastAck.until > now) return { a: lastAck.alert, list, state: "acked" };
    return null;
  }

  function draw() {
    if (typeof App !== "undefined" && App.drawCount) App.drawCount();
    const b = banner();
    const shown = shownState();
    if (!shown) { b.hidden = true; b.replaceChildren(); delete b.dataset.drawn; place(); return; }
    const { a, list, state } = shown;
    if (state === "open" && lastClear && lastClear.alert.id !== a.id) {
      // Another alert takes the place of one that recovered: say so where the eyes are.
      Toast.show(`${lastClear.alert.label || lastClear.alert.card}: ${lastClear.alert.text} cleared`);
      lastClear = null;
    }
    shownId = a.id;
    const key = `${a.id}|${state}|${list.length}|${list.indexOf(a)}|${a.label}|${alertWords(a)}|${count().words}`;
    const wasShowing = !b.hidden && b.dataset.alert;
    b.hidden = false;
    if (b.dataset.drawn === key) { place(); return; }
    // A different alert appearing under a thumb about to tap takes no tap for a moment.
    if (wasShowing && b.dataset.alert !== String(a.id) && !chosen) settle(b);
    chosen = false;
    b.dataset.drawn = key;
    b.dataset.alert = String(a.id);
    b.dataset.state = state;
    b.replaceChildren();
    toggle(b, "acked", state !== "open");

    const who = el("div", "who", b);
    photo(who, a);
    const words = el("div", "words", who);
    const name = el("strong", "name", words);
    name.textContent = a.label || App.cards.get(a.card)?.displayName || a.card;   // the host keeps an open alert's label current
    const reason = el("span", "reason", words);
    const more = el("span", "more", words);
    if (state === "acked") reason.textContent = `${alertWords(a)} · acknowledged by ${a.acked_by} at ${when(a.acked_at)}`;
    else if (state === "cleared") reason.textContent = `${alertWords(a)} · cleared at ${when(lastClear.at)}`;
    else {
      reason.textContent = alertWords(a);
      const place = list.length > 1 ? ` · ${list.indexOf(a) + 1} of ${list.length} to acknowledge` : "";
      more.textContent = `since ${when(a.opened)}${place} · ${count().words}`;
    }
    more.hidden = !more.textContent;

    const row = el("div", "actions", b);
    if (state !== "open") {
      button(row, "OK", () => { lastAck = null; lastClear = null; draw(); }, "btn");
      place();
      return;
    }
    const ackBtn = button(row, "Acknowledge", () => acknowledge(a), "btn primary big");
    ackBtn.setAttribute("aria-label", `Acknowledge: ${name.textContent}, ${a.text}`);
    const rest = el("div", "rest", row);
    button(rest, "Snooze 10\u00a0min", () => snooze("card", a.card, "10m"), "btn").setAttribute("aria-label", "Snooze for ten minutes");
    button(rest, "Open card", () => { const c = App.cards.get(a.card); if (c) CardSheet.open(c); }, "btn open-card");
    if (list.length > 1) button(rest, "Next", () => { shownId = list[(list.indexOf(a) + 1) % list.length].id; chosen = true; draw(); }, "btn");
    place();
  }

  let settleTimer = 0;
  let chosen = false;   // the crew moved on with Next: their own tap, nothing to guard
  function settle(b) {
    b.classList.add("settling");
    clearTimeout(settleTimer);
    settleTimer = setTimeout(() => b.classList.remove("settling"), SETTLE_MS);
  }

  // The name the crew knows this device by: the one it chats under (the host fills in its own).
  async function acknowledge(a) {
    const r = await postOrSay("/alerts/ack", { id: a.id, by: localStorage.getItem("cuelark.chat.from") || "" }, null,
      "The acknowledgement did not reach the host.");
    if (r && r.ok) handle({ type: "ack", alert: r.alert });
    else if (r) { Toast.show(r.error); open.delete(a.id); draw(); }
  }

  // ---- limits and snooze ----

  async function snooze(target, name, how) {
    const r = await postOrSay("/alerts/snooze", { [target]: name, for: how }, null, "The snooze did not reach the host.");
    if (r && r.ok) {
      setOverrides(r.overrides);
      Toast.show(how === "off" ? "Alerts back on" : "Snoozed");
    }
    return r;
  }

  async function refreshOverrides() {
    try { setOverrides((await Api.get("/alerts")).overrides); } catch (_) { /* the stream brings them */ }
  }

  function snoozeText(s) {
    if (!s) return "";
    if (s.until === "time") return `until ${when(s.ends)}`;
    return s.until === "scene" ? "until the next scene" : "until the end of the show";
  }

  // The card sheet's section: RF and battery limits for the card or its group (empty follows
  // the global value) and the snooze choices.
  function sheetControls(parent, key, group) {
    const box = el("section", "alert-limits", parent);
    el("h3", "", box).textContent = "Alerts for this card";
    let target = "card";
    let tCard = null, tGroup = null;
    if (group) {   // a card in a group may set the group's limits instead
      const targets = el("div", "choices", box);
      targets.setAttribute("role", "group");
      targets.setAttribute("aria-label", "Limits for");
      tCard = button(targets, "This card", () => { target = "card"; fill(); });
      tGroup = button(targets, `Group ${group}`, () => { target = "group"; fill(); });
    }
    const grid = el("div", "settings-grid", box);
    const rf = field(grid, "Low RF below (%)", el("input", "num"));
    const batt = field(grid, "Low battery at (bars)", el("input", "num"));
    for (const i of [rf, batt]) { i.type = "number"; i.min = 0; i.max = 100; i.inputMode = "numeric"; }
    const applies = el("p", "applies", box);
    el("p", "snooze-head", box).textContent = "Mute the alerts";
    const snoozeRow = el("div", "choices", box);
    snoozeRow.setAttribute("role", "group");
    snoozeRow.setAttribute("aria-label", "Snooze");
    const choices = [["10m", "Snooze 10 min"], ["scene", "Until next scene"], ["show", "Until end of show"], ["off", "Alerts on"]];
    const snoozeBtns = choices.map(([how, text]) => {
      const b = button(snoozeRow, text, () => snooze(target, target === "card" ? key : group, how));
      b.dataset.how = how;
      if (how === "10m") b.setAttribute("aria-label", "Snooze for ten minutes");   // apart from the timeline's "10 min"
      return b;
    });
    const state = el("p", "hint", box);

    const name = () => (target === "card" ? key : group);
    function fill() {
      if (!box.isConnected) { overrideListeners.delete(fill); return; }
      tCard?.setAttribute("aria-pressed", String(target === "card"));
      tGroup?.setAttribute("aria-pressed", String(target === "group"));
      const th = App.status?.thresholds || { rf: 25, batt: 2 };
      const table = target === "card" ? overrides.limits.cards : overrides.limits.groups;
      const own = table[name()] || {};
      // An empty field follows the value above it: the group's for a card in a group, else the global one.
      const above = (target === "card" && group && overrides.limits.groups[group]) || {};
      for (const [input, k] of [[rf, "rf"], [batt, "batt"]]) {
        if (document.activeElement !== input) input.value = own[k] ?? "";
        input.placeholder = Fmt.isNum(above[k]) ? `group ${above[k]}` : `global ${th[k]}`;
      }
      // What the alert code applies to this card now, and where each value comes from.
      const eff = limitsFor(key, group, th);
      const from = (k) => (Fmt.isNum(overrides.limits.cards[key]?.[k]) ? "this card" : group && Fmt.isNum(overrides.limits.groups[group]?.[k]) ? `group ${group}` : "global");
      setText(applies, `Alerts at low RF below ${eff.rf} % (${from("rf")}) and low battery at ${eff.batt} bars (${from("batt")}).`);
      const mine = (target === "card" ? overrides.snooze.cards : overrides.snooze.groups)[name()];
      const viaGroup = group && target === "card" ? overrides.snooze.groups[group] : null;
      const s = mine || viaGroup;
      state.textContent = s ? `Snoozed ${snoozeText(s)}${!mine ? ` (group ${group})` : ""}: no banner, sound or notice.` : "Alerts are on.";
      toggle(box, "snoozed", !!s);
      for (const b of snoozeBtns) {
        const on = mine && (b.dataset.how === (mine.until === "time" ? "10m" : mine.until));
        b.setAttribute("aria-pressed", String(!!on));
        b.hidden = b.dataset.how === "off" && !mine;
      }
    }
    async function save() {
      const r = await postOrSay("/alerts/limits", { [target]: name(), rf: rf.value.trim(), batt: batt.value.trim() }, null,
        "The limits could not be saved.");
      if (r) Toast.show(r.ok ? "Limits saved" : r.error);
      if (r) setOverrides(r.overrides);
    }
    rf.addEventListener("change", save);
    batt.addEventListener("change", save);
    overrideListeners.add(fill);
    fill();
    refreshOverrides();
  }

  // Settings: this device's own choice, apart from any card.
  function soundSwitch(parent) {
    checkbox(parent, "Beep and buzz this device on alerts", soundWanted(), (e) => {
      localStorage.setItem(SOUND_KEY, e.target.checked ? "on" : "off");
      unlock();
      if (e.target.checked && audio) setTimeout(beep, 50);
    });
  }

  return {
    start, listen, refreshOverrides, sheetControls, soundSwitch, handle, limitsFor, snoozeFor, snoozeText, count, byCard, words: alertWords,
    onOverrides: (fn) => overrideListeners.add(fn),
    open: () => [...open.values()],
    debug: () => ({ rings, sound: audio ? audio.state : "none", wanted: soundWanted() }),
  };
})();
