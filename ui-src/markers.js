// Timeline markers and the battery forecast: a marker with a note dropped from any client (the
// Mark button, then a note: two taps from the grid), markers on each card's timeline and in
// the event log, every pack's forecast against the show's end (a line on the card and on its
// sheet) and, on the host, the show's end itself.
const Markers = (() => {
  const QUICK = ["Walk test starts", "Walk test done", "Doors open", "Show starts", "Interval", "Show ends"];
  let forecast = { cards: {} };

  const who = () => localStorage.getItem("cuelark.chat.from") || "";

  async function drop(note, key) {
    const r = await postOrSay("/markers/add", { note, key: key || "", by: who() }, null, "The marker could not be stored.");
    if (r && r.ok) {
      Toast.show(`Marked ${new Date(r.marker.t * 1000).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" })} · ${r.marker.text}`);
      Sheet.close();
    }
    return r;
  }

  // The Mark sheet: one tap on a ready note drops it; or a note of one's own.
  function open(card) {
    Sheet.open(card ? `Mark · ${card.displayName}` : "Drop a marker", (d) => {
      el("p", "hint", d).textContent = card ? "A marker on this card's timeline, now." : "A marker on every timeline and in the event log, now.";
      const quick = el("div", "marker-quick", d);
      for (const text of QUICK) button(quick, text, () => drop(text, card?.key), "btn big");
      const form = el("form", "marker-form", d);
      const note = field(form, "Your own note", el("input", "text"));
      note.maxLength = 200;
      note.placeholder = "walk test starts";
      note.enterKeyHint = "send";
      const go = el("button", "btn primary big", form);
      go.type = "submit";
      go.textContent = "Drop marker";
      form.addEventListener("submit", (e) => { e.preventDefault(); drop(note.value, card?.key); });
    });
  }

  async function list(mins) {
    try { return (await Api.get("/markers", { mins })).markers || []; } catch (e) { return []; }
  }

  // The markers a card's timeline shows: the whole show's and its own.
  const forCard = (markers, key) => markers.filter((m) => !m.key || m.key === key);

  // ---- forecast

  async function pollForecast() {
    forecast = await Api.get("/forecast");
    for (const [key, card] of App.cards) card.setForecast(forecast.cards[key]);
  }

  const cardForecast = (key) => forecast.cards?.[key] || null;

  // The sheet's line beside the battery timeline.
  function forecastLine(parent, key) {
    const p = el("p", "forecast-line", parent);
    const draw = () => {
      const f = cardForecast(key);
      p.hidden = !f;
      if (!f) return;
      setText(p, `Battery forecast: ${f.text}${forecast.demo ? " (demo show)" : ""}`);
      toggle(p, "bad", f.lasts === false);
    };
    draw();
    return draw;
  }

  // Settings (host): when the show ends, as a clock time or the running time left.
  function endSettings(parent, isHost) {
    el("h3", "", parent).textContent = "Show end (battery forecast)";
    const now = el("p", "hint", parent);
    const say = (f) => {
      const at = f.end_at ? new Date(f.end_at * 1000).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" }) : null;
      now.textContent = !at ? "No end set: packs are not forecast." : `${f.demo ? "Demo show" : "The show"} ends at ${at}${Fmt.isNum(f.ends_in_min) ? ` (in ${f.ends_in_min} min)` : " (over)"}.`;
    };
    say(forecast);
    const grid = el("div", "settings-grid", parent);
    const at = field(grid, "Ends at (time of day)", el("input", "num"));
    at.type = "time";
    if (forecast.end?.kind === "time") at.value = forecast.end.clock;
    const mins = field(grid, "or running time left (min)", el("input", "num"));
    mins.type = "number";
    mins.min = 1;
    mins.max = 1440;
    mins.inputMode = "numeric";
    const set = async (query) => {
      const r = await postOrSay("/show/end", query, null, "The show end could not be saved.");
      if (r && r.ok) { forecast = r.forecast; say(forecast); for (const [key, card] of App.cards) card.setForecast(forecast.cards[key]); }
    };
    at.addEventListener("change", () => at.value && set({ at: at.value }));
    mins.addEventListener("change", () => mins.value && set({ minutes: mins.value }));
    const clear = button(parent, "No end", () => { at.value = ""; mins.value = ""; set({ clear: "1" }); });
    if (!isHost) {
      for (const i of [at, mins, clear]) i.disabled = true;
      el("p", "hint", parent).textContent = "Set on the host computer";
    }
  }

  function start() {
    document.getElementById("mark-btn").addEventListener("click", () => open());
    Api.poll(pollForecast, 5000, () => {}, 20000);
  }

  document.addEventListener("DOMContentLoaded", start);
  return { open, drop, list, forCard, cardForecast, forecastLine, endSettings };
})();
