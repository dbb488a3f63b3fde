// The page: takes the status and the meters from the host's push stream (the whole status once,
// then what changed; the meters of the cards on screen), or, while the stream cannot be had,
// polls the status about once a second (keeping the slow-changing keys it already has) and the
// meters several times a second. It keeps one card per channel in the order and size of the
// shared view, and starts once the whole page is parsed, so every feature it wires is there
// whatever order the files come in.
const App = (() => {
  const app = {
    status: null,       // the last full status, static keys merged in
    cards: new Map(),   // card key -> Card
    shown: [],          // card keys on the grid, in order
    statusSeq: 0,       // polls sent
    statusFloor: 0,     // answers to polls sent before this one are old news
  };
  let metersAt = 0;
  let drawnLayout = null;   // the grid's cards and group headers, as last laid out
  let drawnShow = null;     // the show name box, as last drawn
  const headers = new Map();   // group name -> its header element

  const $ = (id) => document.getElementById(id);
  const STATIC_KEYS = window.CUELARK_SERVER.static_keys;   // written into the page by the server

  // ok is true when the host answers again, or the error of the first failed poll.
  function setConnected(ok) {
    const unpaired = ok !== true && ok && ok.status === 403;
    $("unpaired").hidden = !unpaired;
    $("grid").hidden = unpaired;
    for (const id of ["demo-switch", "mode", "alert-count", "tabs"]) if (unpaired) $(id).hidden = true;
    $("conn").hidden = ok === true || unpaired;
    if (unpaired) $("transport").hidden = true;
    document.body.classList.toggle("disconnected", ok !== true);
  }

  async function pollStatus() {
    const seq = ++app.statusSeq;
    const prev = app.status;
    const s = await Api.get("/status", prev ? { rev: prev.static_rev } : {});
    // An answer overtaken by a newer one, or sent before this screen switched modes, is dropped:
    // it would flip the mode back for a moment.
    if (seq < app.statusFloor) return;
    app.statusFloor = seq;
    if (s.static_same && prev) for (const key of STATIC_KEYS) s[key] = prev[key];
    app.status = s;
    View.set(s.view);
    render(s);
  }

  async function pollMeters() {
    const m = await Api.get("/meters");
    for (const [key, [af, rf, dbm]] of Object.entries(m)) setMeters(key, af, rf, dbm);
  }

  // One card's meters, on its card and, on the stream (whose deltas leave the meters out), in
  // the held status (for the orders and the card's next drawing), where the status has them.
  function setMeters(key, af, rf, dbm) {
    metersAt = performance.now();
    const card = app.cards.get(key);
    if (card && card.online) card.setMeters(af, rf, dbm);
    if (polling) return;   // each poll's status brings its own
    const cut = key.lastIndexOf(":");
    const ch = app.status?.devices?.[key.slice(0, cut)]?.channels?.[key.slice(cut + 1)];
    if (!ch) return;
    if (typeof ch.audio_level === "number") ch.audio_level = af;
    if (typeof ch.rf_level === "number") ch.rf_level = rf;
    if ("rf_dbm" in ch) ch.rf_dbm = dbm;
  }

  // ---- the push stream ----

  function streamStatus(s) {
    const first = !app.status;
    app.status = s;
    View.set(s.view);
    render(s);
    if (first) firstStatus();
  }

  // Members that are objects on both sides merge; anything else is replaced.
  function merge(into, patch) {
    for (const [k, v] of Object.entries(patch)) {
      const both = v && typeof v === "object" && !Array.isArray(v) && into[k] && typeof into[k] === "object" && !Array.isArray(into[k]);
      if (both) merge(into[k], v);
      else into[k] = v;
    }
  }

  function streamDelta(d) {
    const s = app.status;
    // None held (a part of the page asked for a full one), or one fetched since that already
    // has this change.
    if (!s) { refetch(); return; }
    if (typeof d.now === "number" && typeof s.now === "number" && d.now < s.now) return;
    if (d.s) merge(s, d.s);
    for (const path of d.d || []) {
      let at = s;
      for (const k of path.slice(0, -1)) at = at && at[k];
      if (at && typeof at === "object") delete at[path[path.length - 1]];
    }
    if (typeof d.now === "number") s.now = d.now;
    if (!d.s && !d.d) return;
    View.set(s.view);
    render(s);
  }

  // A whole status fetched once, whoever asks while it is on its way.
  let fetching = null;
  function refetch() {
    fetching ||= pollStatus().catch(() => {}).finally(() => { fetching = null; });
    return fetching;
  }

  // Alerts that came before the first status wait for it, as the alerts start with it.
  const earlyAlerts = [];
  function streamAlert(e) {
    if (alertsStarted) Alerts.handle(e);
    else earlyAlerts.push(e);
  }

  // The stream works (live) or not: while not, the page polls and says so.
  let polling = false;
  function streamLive(live, why) {
    polling = !live;
    const note = $("transport");
    note.hidden = live || !$("unpaired").hidden;
    note.textContent = why === "off" ? "Updating by polling (the live stream is off)" : "Live stream lost: updating by polling";
    if (alertsStarted) {
      Alerts.listen(!live);
      if (live) Alerts.refreshOverrides();
    }
  }

  // What the page shows: the cards in the window (a phone's single column holds a few), or only
  // the card of an open sheet, and nothing while the page is hidden. The stream sends meters
  // ten times a second for those only.
  const onscreen = new Set();
  const seen = new IntersectionObserver((entries) => {
    for (const e of entries) {
      if (e.isIntersecting) onscreen.add(e.target.dataset.key);
      else onscreen.delete(e.target.dataset.key);
    }
    tellShown();
  });

  function watchShown() {
    seen.disconnect();
    onscreen.clear();
    for (const key of app.shown) { const c = app.cards.get(key); if (c) seen.observe(c.root); }
    tellShown();
  }

  function tellShown() {
    if (document.hidden) { Stream.show([]); return; }
    const sheet = $("sheet");
    if (document.querySelector("dialog[open]")) {
      Stream.show(sheet.open && sheet.dataset.card ? [sheet.dataset.card] : []);
      return;
    }
    Stream.show(app.shown.filter((k) => onscreen.has(k)));
  }

  function render(s) {
    if (!s) return;
    const ctx = {
      labels: s.labels || {}, colors: s.colors || {}, groups: s.groups || {}, photos: s.photos || {},
      thresholds: s.thresholds || { rf: 25, clip: 95, batt: 2 }, now: s.now,
      metersFresh: performance.now() - metersAt < 1500,
    };
    const entries = [];
    for (const [ip, dev] of Object.entries(s.devices || {})) {
      for (const [chNum, ch] of Object.entries(dev.channels || {})) {
        const key = `${ip}:${chNum}`;
        let card = app.cards.get(key);
        if (!card) { card = new Card(key); app.cards.set(key, card); }
        card.update(ch, dev, chNum, ctx);
        entries.push({ key, ch, name: card.displayName, index: entries.length });
      }
    }
    const present = new Set(entries.map((e) => e.key));
    for (const [key, card] of app.cards) if (!present.has(key)) { card.root.remove(); app.cards.delete(key); }

    const view = View.get();
    const shown = View.sortEntries(View.visible(entries, view), view).map((e) => e.key);
    const layout = groupLayout(shown, ctx.groups, view.sortMode);
    const grid = $("grid");
    const layoutKey = layout.map((i) => (typeof i === "string" ? i : `#${i.group}`)).join("\n");
    if (layoutKey !== drawnLayout) {
      const nodes = layout.map((i) => (typeof i === "string" ? app.cards.get(i).root : groupHeader(i.group)));
      grid.replaceChildren(...nodes);
      drawnLayout = layoutKey;
      app.shown = layout.filter((i) => typeof i === "string");
      watchShown();
    }
    app.shown = layout.filter((i) => typeof i === "string");
    grid.className = `grid size-${view.size || "m"}${view.sortMode === "custom" ? " custom" : ""}`;
    if (view.size === "a") View.autoFit(grid, shown.length);
    else View.endFit(grid);
    $("empty").hidden = entries.length > 0;
    $("hidden-note").hidden = !(view.hidden || []).length;
    $("hidden-note").textContent = `${(view.hidden || []).length} hidden`;

    drawCount();
    const mode = $("mode");
    mode.hidden = false;
    mode.textContent = s.demo ? "DEMO" : "LIVE";
    mode.className = `mode ${s.demo ? "demo" : "live"}`;
    if (!Mode.switching()) $("demo-box").checked = !!s.demo;
    $("demo-switch").hidden = !s.host;   // phones and tablets switch in Settings, after a question
    Mode.onStatus(s);
    $("view-btn").hidden = false;
    $("tabs").hidden = false;
    $("pair-btn").hidden = !s.host;
    $("file-btn").hidden = !s.host;
    Chat.onStatus(s);
    const sheet = $("sheet");
    if (sheet.open && sheet.dataset.card && app.cards.has(sheet.dataset.card))
      setText($("sheet-title"), app.cards.get(sheet.dataset.card).displayName);
    const file = s.current_file ? s.current_file.split(/[\\/]/).pop() : "Untitled show";
    const showKey = `${s.dirty}|${file}`;
    if (showKey !== drawnShow) {
      drawnShow = showKey;
      const box = $("show-name");
      box.replaceChildren();
      if (s.dirty) { const star = el("span", "unsaved", box); star.textContent = "● "; star.title = "Unsaved changes"; }
      box.append(file);
      box.title = file;
    }
    const scene = (s.current_scene || {}).name;
    $("scene-chip").hidden = !scene;
    if (scene) {
      setText($("scene-chip"), `Scene ${(s.current_scene || {}).n ?? ""} · ${scene}`);
      $("scene-chip").title = $("scene-chip").textContent;
    }
    drawTitle();
  }

  // The one count of what needs attention, the host's open alerts and the cards they are on:
  // the same words in the badge, the banner and the trouble list. Drawn with every status and
  // every alert event.
  function drawCount() {
    const { alerts, words } = Alerts.count();
    const count = $("alert-count");
    count.hidden = alerts === 0;
    setText(count, words);
    count.setAttribute("aria-label", alerts ? `${words}: show the list` : "");
    Trouble.refresh();
    Chargers.refresh();
    drawTitle();
  }

  function drawTitle() {
    const s = app.status;
    if (!s) return;
    const { alerts } = Alerts.count();
    const title = `${s.dirty ? "* " : ""}Cuelark${alerts ? ` (${alerts})` : ""}`;
    if (document.title !== title) document.title = title;
  }

  // In the calm sort orders, cards of a group sit together under its header (groups in the
  // order their first card comes, cards without a group last). Triage orders keep their order.
  function groupLayout(keys, groups, sortMode) {
    const grouped = ["custom", "name", "device"].includes(sortMode) && keys.some((k) => groups[k]);
    if (!grouped) return keys;
    const byGroup = new Map();
    for (const k of keys) {
      const g = groups[k] || "";
      if (!byGroup.has(g)) byGroup.set(g, []);
      byGroup.get(g).push(k);
    }
    const out = [];
    const names = [...byGroup.keys()].filter((g) => g).concat(byGroup.has("") ? [""] : []);
    for (const g of names) out.push({ group: g || "No group" }, ...byGroup.get(g));
    return out;
  }

  function groupHeader(name) {
    if (!headers.has(name)) {
      const h = el("h2", "group-head");
      h.textContent = name;
      h.dataset.group = name;
      headers.set(name, h);
    }
    return headers.get(name);
  }

  function frame(now) {
    for (const key of app.shown) app.cards.get(key)?.draw(now);
    requestAnimationFrame(frame);
  }

  // Scrolls a card into view and marks it for a few seconds ("focus" from a phone or surface).
  function focusCard(key) {
    const card = app.cards.get(key);
    if (!card || !card.root.isConnected) return false;
    card.root.scrollIntoView({ block: "center", behavior: matchMedia("(prefers-reduced-motion: reduce)").matches ? "auto" : "smooth" });
    card.root.classList.add("focused");
    card.root.focus({ preventScroll: true });
    setTimeout(() => card.root.classList.remove("focused"), 4000);
    return true;
  }

  // Drag and drop in any sort order: the grid's order as shown becomes the custom order.
  function setupDrag(grid) {
    let drag = null;
    grid.addEventListener("pointerdown", (e) => {
      const handle = e.target.closest(".drag");
      if (!handle) return;
      const card = handle.closest(".card");
      drag = { card, id: e.pointerId };
      handle.setPointerCapture(e.pointerId);
      card.classList.add("dragging");
      e.preventDefault();
    });
    grid.addEventListener("pointermove", (e) => {
      if (!drag || e.pointerId !== drag.id) return;
      const over = document.elementFromPoint(e.clientX, e.clientY)?.closest(".card");
      if (!over || over === drag.card) return;
      const r = over.getBoundingClientRect();
      const after = e.clientY > r.top + r.height / 2 || (e.clientY > r.top && e.clientX > r.left + r.width / 2);
      grid.insertBefore(drag.card, after ? over.nextSibling : over);
    });
    const drop = () => {
      if (!drag) return;
      drag.card.classList.remove("dragging");
      drag = null;
      const order = [...grid.children].map((c) => c.dataset.key).filter((k) => k);
      const rest = (View.get().order || []).filter((k) => !order.includes(k));
      app.shown = order;
      View.patch({ order: [...order, ...rest], sortMode: "custom" });
    };
    grid.addEventListener("pointerup", drop);
    grid.addEventListener("pointercancel", drop);
  }

  function moveFocus(dx, dy) {
    const cards = app.shown.map((k) => app.cards.get(k).root);
    const i = cards.indexOf(document.activeElement);
    if (i < 0) { cards[0]?.focus(); return; }
    const cols = Math.max(1, Math.round($("grid").clientWidth / cards[i].getBoundingClientRect().width));
    const next = cards[Math.min(cards.length - 1, Math.max(0, i + dx + dy * cols))];
    next?.focus();
  }

  function wireKeys() {
    document.addEventListener("keydown", (e) => {
      if (e.ctrlKey || e.metaKey || e.altKey || e.target.closest("input, select, textarea")) return;
      if (document.querySelector("dialog[open]")) return;
      const k = e.key;
      const act = {
        s: View.nextSort, S: View.nextSort, z: View.nextSize, Z: View.nextSize, v: View.open, V: View.open,
        h: View.openHidden, H: View.openHidden, "?": Sheet.openHelp,
        ArrowRight: () => moveFocus(1, 0), ArrowLeft: () => moveFocus(-1, 0),
        ArrowDown: () => moveFocus(0, 1), ArrowUp: () => moveFocus(0, -1),
        Enter: () => { const c = e.target.closest(".card"); if (c) CardSheet.open(app.cards.get(c.dataset.key)); },
      }[k];
      if (act) { act(); e.preventDefault(); }
    });
  }

  function wireClicks() {
    // A click or tap on a card's name opens its sheet, and so does a double-click anywhere on it.
    $("grid").addEventListener("click", (e) => {
      const name = e.target.closest(".card .name");
      if (name) CardSheet.open(app.cards.get(name.closest(".card").dataset.key));
    });
    $("grid").addEventListener("dblclick", (e) => {
      const c = e.target.closest(".card");
      if (c && !e.target.closest(".drag, .name")) CardSheet.open(app.cards.get(c.dataset.key));
    });

    $("demo-box").addEventListener("change", async (e) => {
      if (!(await Mode.set(e.target.checked))) e.target.checked = !e.target.checked;
    });
    $("alert-count").addEventListener("click", Trouble.open);
    $("view-btn").addEventListener("click", View.open);
    $("rf-btn").addEventListener("click", Rf.openView);
    $("settings-btn").addEventListener("click", Settings.open);
    $("chat-btn").addEventListener("click", Chat.open);
    $("scenes-btn").addEventListener("click", Scenes.open);
    $("file-btn").addEventListener("click", ShowFile.openMenu);
    $("help-btn").addEventListener("click", Sheet.openHelp);
    $("hidden-note").addEventListener("click", View.openHidden);
    View.onChange(() => render(app.status));
    Alerts.onOverrides(() => render(app.status));   // a card's own limits and snooze show at once
  }

  // The host's own pages follow commands posted by phones and surfaces.
  function listenForCommands() {
    const source = new EventSource("/events");
    source.onmessage = (m) => {
      try {
        const cmd = JSON.parse(m.data);
        if (cmd.action === "focus") focusCard(cmd.card);
        else if (cmd.action === "set_aside" && cmd.files?.length) Toast.show(Api.setAsideText(cmd.files));
      } catch (_) { /* not a command */ }
    };
  }

  // What the desktop window's native menu calls.
  function exposeMenu() {
    Object.assign(window, {
      setSort: (code) => View.setSort(code),
      setSize: (code) => View.setSize(code),
      openHidden: () => View.openHidden(),
      openDoc: (name) => Sheet.openDoc(name),
      openKeys: () => Sheet.openKeys(),
      openAbout: () => Sheet.openAbout(),
      openEventLog: () => Settings.openEventLog(),
      fileNew: () => ShowFile.fileNew(),
      fileOp: (path) => ShowFile.fileOp(path),
      exportCsv: () => ShowFile.exportCsv(),
      printSheet: () => ShowFile.printSheet(),
      menuState: () => JSON.stringify({
        sort: View.get().sortMode, size: View.get().size,
        file: app.status?.current_file || "", dirty: !!app.status?.dirty,
      }),
    });
  }

  // Once the page has its first status: the host's commands and the alerts.
  let listening = false, alertsStarted = false;
  function firstStatus() {
    if (app.status.host && !listening) { listening = true; listenForCommands(); }
    if (alertsStarted) return;
    alertsStarted = true;
    Alerts.start(polling);
    if (!polling) Alerts.refreshOverrides();
    for (const e of earlyAlerts.splice(0)) Alerts.handle(e);
  }

  // The push stream, and the polls that stand in while it cannot be had.
  function startFeeds() {
    Stream.start({ status: streamStatus, delta: streamDelta, meters: setMeters, alert: streamAlert, live: streamLive });
    Api.poll(async () => {
      // On the stream, only a status a part of the page dropped (for a full one) is fetched.
      if (!polling && (app.status || !alertsStarted)) return;
      const first = !app.status;
      await pollStatus();
      if (first) firstStatus();
    }, 1000, setConnected);
    Api.poll(async () => { if (polling) await pollMeters(); }, 150, () => {});
    document.addEventListener("visibilitychange", tellShown);
    const sheets = new MutationObserver(tellShown);
    for (const d of document.querySelectorAll("dialog")) sheets.observe(d, { attributes: true, attributeFilter: ["open"] });
  }

  // The page's keys, clicks and feeds, wired once everything is loaded.
  function start() {
    wireKeys();
    wireClicks();
    exposeMenu();
    if (new URLSearchParams(location.search).get("shell") === "1") document.body.classList.add("shell");
    if (localStorage.getItem("cuelark.dim") === "1") document.body.classList.add("dim");
    setupDrag($("grid"));
    startFeeds();
    requestAnimationFrame(frame);
    if (location.hash === "#pair") Pair.open();
  }

  document.addEventListener("DOMContentLoaded", start);
  return Object.assign(app, { pollStatus, focusCard, drawCount });
})();
