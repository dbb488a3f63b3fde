// The page: polls the status about once a second (keeping the slow-changing keys it already
// has) and the meters several times a second, and keeps one card per channel.
const App = {
  status: null,       // the last full status, static keys merged in
  cards: new Map(),   // card key -> Card
  metersAt: 0,
};

const $ = (id) => document.getElementById(id);

// ok is true when the host answers again, or the error of the first failed poll.
function setConnected(ok) {
  const unpaired = ok !== true && ok && ok.status === 403;
  $("unpaired").hidden = !unpaired;
  $("grid").hidden = unpaired;
  for (const id of ["demo-switch", "mode", "alert-count"]) if (unpaired) $(id).hidden = true;
  $("conn").hidden = ok === true || unpaired;
  document.body.classList.toggle("disconnected", ok !== true);
}

async function pollStatus() {
  const prev = App.status;
  const query = prev ? { rev: prev.static_rev } : {};
  const s = await Api.get("/status", query);
  if (s.static_same && prev) {
    for (const key of ["labels", "colors", "groups", "photos", "backups", "patches", "location", "tv_occupied", "tv_available"])
      s[key] = prev[key];
  }
  App.status = s;
  render(s);
}

async function pollMeters() {
  const m = await Api.get("/meters");
  App.metersAt = performance.now();
  for (const [key, [af, rf, dbm]] of Object.entries(m)) {
    const card = App.cards.get(key);
    if (card) card.setMeters(af, rf, dbm);
  }
}

function render(s) {
  const ctx = {
    labels: s.labels || {}, colors: s.colors || {}, groups: s.groups || {}, photos: s.photos || {},
    thresholds: s.thresholds || { rf: 25, clip: 95, batt: 2 }, now: s.now,
    metersFresh: performance.now() - App.metersAt < 1500,
  };
  const grid = $("grid");
  const seen = new Set();
  let alerts = 0;
  let index = 0;
  for (const [ip, dev] of Object.entries(s.devices || {})) {
    for (const [chNum, ch] of Object.entries(dev.channels || {})) {
      const key = `${ip}:${chNum}`;
      seen.add(key);
      let card = App.cards.get(key);
      if (!card) {
        card = new Card(key);
        App.cards.set(key, card);
      }
      card.update(ch, dev, chNum, ctx);
      if (grid.children[index] !== card.root) grid.insertBefore(card.root, grid.children[index] || null);
      index++;
      if (ch.online && (ch.flags || []).length) alerts++;
    }
  }
  for (const [key, card] of App.cards)
    if (!seen.has(key)) { card.root.remove(); App.cards.delete(key); }
  $("empty").hidden = seen.size > 0;

  const count = $("alert-count");
  count.hidden = alerts === 0;
  count.textContent = `${alerts} ALERT${alerts === 1 ? "" : "S"}`;
  const mode = $("mode");
  mode.textContent = s.demo ? "DEMO" : "LIVE";
  mode.className = `mode ${s.demo ? "demo" : "live"}`;
  $("demo-box").checked = !!s.demo;
  $("pair-btn").hidden = !s.host;
  $("demo-switch").hidden = false;
  $("mode").hidden = false;
  const file = s.current_file ? s.current_file.split(/[\\/]/).pop() : "Untitled show";
  const showKey = `${s.dirty}|${file}`;
  if (showKey !== App.showKey) {
    App.showKey = showKey;
    const box = $("show-name");
    box.replaceChildren();
    if (s.dirty) { const star = el("span", "unsaved", box); star.textContent = "● "; star.title = "Unsaved changes"; }
    box.append(file);
  }
  document.title = `${s.dirty ? "* " : ""}Cuelark${alerts ? ` (${alerts})` : ""}`;
}

function frame(now) {
  for (const card of App.cards.values()) card.draw(now);
  requestAnimationFrame(frame);
}

$("demo-box").addEventListener("change", async (e) => {
  try {
    await Api.post("/toggle", { demo: e.target.checked ? "1" : "0" });
    App.status = null;   // the next poll is a full one
    await pollStatus();
  } catch (err) {
    e.target.checked = !e.target.checked;
  }
});

poll(pollStatus, 1000, setConnected);
poll(pollMeters, 150, () => {});
requestAnimationFrame(frame);
if (location.hash === "#pair") Pair.open();
