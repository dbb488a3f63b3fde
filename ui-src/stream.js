// The push stream: the host's state as deltas from what the page holds, the meters of the cards
// on screen, and the alerts, all over one event stream. While the stream cannot be had the page
// polls instead (and says so); `?poll=1` in the address, or "cuelark.poll" = "1" in the
// browser's storage, keeps it on polling.
const Stream = (() => {
  const RETRY_MS = 30000;   // a stream the host refused is tried again this much later
  const REPORT_MS = 150;    // what is on screen is told at most this often
  let source = null;
  let id = "";              // this stream's, from its hello
  let places = [];          // card keys by their place in the meter frames
  let live = false;
  let on = {};              // status(s), delta(d), meters(key, af, rf, dbm), alert(e), live(bool, why)
  let shown = [];           // the card keys on screen now
  let toldShown = "";       // as last told to this stream
  let reportTimer = 0;

  function forced() {
    return new URLSearchParams(location.search).get("poll") === "1" || localStorage.getItem("cuelark.poll") === "1";
  }

  function setLive(yes, why) {
    if (live === yes && !why) return;
    live = yes;
    on.live?.(yes, why);
  }

  function connect() {
    source = new EventSource(Api.url("/stream"));
    source.addEventListener("hello", (m) => {
      id = JSON.parse(m.data).id;
      toldShown = "";
      setLive(true);
      report();
    });
    source.addEventListener("status", (m) => on.status(JSON.parse(m.data)));
    source.addEventListener("delta", (m) => on.delta(JSON.parse(m.data)));
    source.addEventListener("cards", (m) => { places = JSON.parse(m.data); });
    source.addEventListener("m", (m) => meters(m.data));
    source.addEventListener("mr", (m) => meters(m.data));
    source.addEventListener("alert", (m) => on.alert(JSON.parse(m.data)));
    source.onerror = () => {
      id = "";
      setLive(false, "lost");
      // A stream that will not come back by itself (refused, not a stream) is asked for again later.
      if (source.readyState === EventSource.CLOSED) setTimeout(connect, RETRY_MS);
    };
  }

  // A frame: the age of its oldest value and when it was made (two bytes each), then per card its
  // place (two bytes), audio, RF and minus the dBm (255: none).
  function meters(data) {
    const b = atob(data);
    const at = (i) => b.charCodeAt(i);
    for (let i = 4; i + 4 < b.length; i += 5) {
      const key = places[(at(i) << 8) | at(i + 1)];
      if (key !== undefined) on.meters(key, at(i + 2), at(i + 3), at(i + 4) === 255 ? null : -at(i + 4));
    }
  }

  async function report() {
    clearTimeout(reportTimer);
    reportTimer = 0;
    const text = JSON.stringify({ cards: shown });
    // A new stream sends no meters until told, so an empty list is news only after a full one.
    if (!id || text === toldShown || (!toldShown && !shown.length)) return;
    toldShown = text;
    try { await Api.post("/stream/cards", { id }, text); } catch (_) { toldShown = ""; }
  }

  // The cards the page shows now; told to the host soon, once however often it changes.
  function show(keys) {
    shown = keys;
    if (!reportTimer) reportTimer = setTimeout(report, REPORT_MS);
  }

  function start(handlers) {
    on = handlers;
    if (forced()) { setLive(false, "off"); return; }
    connect();
  }

  return { start, show, live: () => live };
})();
