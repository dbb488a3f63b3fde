// The mic plot: who wears which pack in each scene, what the scene expects of it (live, muted,
// parked) and the words about a handover. On the host a grid of packs by scenes to type into;
// on a phone one scene at a time, to read. The cards show the next scene's handovers.
const Plot = (() => {
  const STATES = [["", "—"], ["live", "Live"], ["muted", "Muted"], ["parked", "Parked"]];
  const STATE_WORDS = { live: "live", muted: "muted", parked: "parked" };
  let cardLines = {};   // card key -> lines for the card ("next: to Ben")

  const cardNotes = (key) => cardLines[key] || [];

  async function pollCards() {
    const r = await Api.get("/plot/cards");
    cardLines = r.cards || {};
    for (const [key, card] of App.cards) card.setPlotNotes(cardNotes(key));
  }

  // The rig's cards in the grid's order, then any card a scene names that the rig lacks.
  function packs(scenes) {
    const rows = [...App.cards.keys()].map((key) => ({ key, pack: App.cards.get(key).ch?.name || key }));
    const seen = new Set(rows.map((r) => r.key));
    for (const s of scenes)
      for (const key of Object.keys(s.performers || {}).concat(Object.keys(s.plot || {})))
        if (!seen.has(key)) { seen.add(key); rows.push({ key, pack: key }); }
    return rows;
  }

  const sceneTitle = (s) => (s.n != null ? `${s.n} · ${s.name}` : s.name);

  async function open() {
    let data;
    try { data = await Api.get("/plot"); } catch (e) { Toast.show("The plot could not be read."); return; }
    const scenes = data.scenes || [];
    Sheet.open("Mic plot", (d) => {
      d.classList.add("wide", "plot-sheet");
      d.dataset.kind = "plot";
      if (!scenes.length) {
        el("p", "hint", d).textContent = "No scenes yet. Save a scene for each act first; the plot is kept with the scenes.";
        return;
      }
      if (data.editable) grid(d, scenes);
      else readOnly(d, scenes, data.current);
      const row = el("div", "choices", d);
      const print = el("a", "btn", row);
      print.href = Api.url("/plot/print");
      print.target = "_blank";
      print.textContent = "Print the plot (one page per scene)";
    });
  }

  // The host's grid: a row per pack, a column per scene; each cell holds the performer, the
  // state and the note. Enter moves down, Shift+Enter up; Up and Down move between rows from a
  // text field; Tab goes across.
  function grid(d, scenes) {
    el("p", "hint", d).textContent = "Type who wears each pack in each scene and what the scene expects of it. "
      + "Enter moves down a row, Tab moves across. Changes are kept at once.";
    const wrap = el("div", "plot-wrap", d);
    const table = el("table", "plot-grid", wrap);
    table.setAttribute("aria-label", "Mic plot: packs by scenes");
    const head = el("tr", "", el("thead", "", table));
    el("th", "", head).textContent = "Pack";
    for (const s of scenes) {
      const th = el("th", s.active ? "active" : "", head);
      th.scope = "col";
      th.textContent = sceneTitle(s) + (s.active ? " · active" : "");
    }
    const body = el("tbody", "", table);
    const rows = packs(scenes);
    rows.forEach((r, ri) => {
      const tr = el("tr", "", body);
      const th = el("th", "", tr);
      th.scope = "row";
      th.textContent = r.pack;
      th.title = r.key;
      scenes.forEach((s, si) => {
        const td = el("td", "", tr);
        const cell = (s.plot || {})[r.key] || {};
        const label = `${r.pack}, ${sceneTitle(s)}`;
        const who = input(td, "performer", s.performers?.[r.key] || "", `${label}: performer`, 60, ri, si);
        who.placeholder = "performer";
        const state = el("select", "plot-state", td);
        state.setAttribute("aria-label", `${label}: expected`);
        for (const [v, t] of STATES) state.append(new Option(t, v, false, v === (cell.state || "")));
        nav(state, ri, si, "state");
        state.addEventListener("change", () => save(s.name, r.key, { state: state.value }, state));
        const note = input(td, "note", cell.note || "", `${label}: handover note`, 120, ri, si);
        note.placeholder = "note";
        who.addEventListener("change", () => save(s.name, r.key, { performer: who.value }, who));
        note.addEventListener("change", () => save(s.name, r.key, { note: note.value }, note));
        const into = (s.handovers || []).find((h) => h.card === r.key);
        if (into) {
          const h = el("div", "plot-handover", td);
          h.textContent = `${into.from || "free"} → ${into.to || "free"}`;
        }
      });
    });
    table.addEventListener("keydown", (e) => {
      const f = e.target;
      if (!f.dataset || f.dataset.row == null) return;
      let dr = 0;
      if (e.key === "Enter") dr = e.shiftKey ? -1 : 1;
      else if (f.tagName === "INPUT" && e.key === "ArrowDown") dr = 1;
      else if (f.tagName === "INPUT" && e.key === "ArrowUp") dr = -1;
      if (!dr) return;
      const next = table.querySelector(`[data-row="${+f.dataset.row + dr}"][data-col="${f.dataset.col}"][data-field="${f.dataset.field}"]`);
      e.preventDefault();
      if (f.tagName === "INPUT") f.dispatchEvent(new Event("change"));   // Enter keeps what was typed
      if (next) next.focus();
    });
  }

  function nav(f, row, col, name) {
    f.dataset.row = row;
    f.dataset.col = col;
    f.dataset.field = name;
  }

  function input(parent, name, value, label, max, row, col) {
    const f = el("input", `plot-${name}`, parent);
    f.value = value;
    f.maxLength = max;
    f.setAttribute("aria-label", label);
    f.dataset.kept = value;
    nav(f, row, col, name);
    return f;
  }

  async function save(scene, key, change, field) {
    if (field.tagName === "INPUT") {
      if (field.value === field.dataset.kept) return;
      field.dataset.kept = field.value;
    }
    const r = await postOrSay("/plot/cell", { scene, key, ...change }, undefined, "The plot could not be changed.");
    if (r && r.ok === 0 && r.error) Toast.show(r.error);
    if (r && r.ok) pollCards().catch(() => {});
  }

  // A phone: one scene at a time, the active one first, to read.
  function readOnly(d, scenes, current) {
    const pick = el("select", "plot-scene", d);
    pick.setAttribute("aria-label", "Scene");
    for (const s of scenes) pick.append(new Option(sceneTitle(s) + (s.active ? " · active" : ""), s.name, false, s.name === current?.name));
    el("p", "hint", d).textContent = "The plot is edited on the host computer.";
    const list = el("ul", "plot-list", d);
    const draw = () => {
      const s = scenes.find((x) => x.name === pick.value) || scenes[0];
      const items = packs([s]).filter((r) => s.performers?.[r.key] || s.plot?.[r.key] || (s.handovers || []).some((h) => h.card === r.key));
      list.replaceChildren(...items.map((r) => {
        const li = el("li", "");
        const cell = (s.plot || {})[r.key] || {};
        el("span", "plot-pack", li).textContent = r.pack;
        el("span", "plot-who", li).textContent = s.performers?.[r.key] || "—";
        el("span", `plot-word ${cell.state || ""}`, li).textContent = STATE_WORDS[cell.state] || "";
        const into = (s.handovers || []).find((h) => h.card === r.key);
        const words = [into ? `${into.from || "free"} → ${into.to || "free"}` : "", cell.note || ""].filter(Boolean).join(" · ");
        if (words) el("span", "plot-note", li).textContent = words;
        return li;
      }));
      if (!items.length) list.replaceChildren(Object.assign(el("li", "hint"), { textContent: "Nothing planned for this scene." }));
    };
    pick.addEventListener("change", draw);
    draw();
  }

  Api.poll(pollCards, 4000, () => {}, 15000);
  return { open, cardNotes };
})();
