// The mixing console: which console the cards follow, how it is reached, what it was last
// heard saying, and the messages it sends (for setting up a new console).
const Console = (() => {
  const FAMILIES = [["", "Automatic (X32 style when polling)"], ["x32", "Behringer X32 / M32"], ["wing", "WING"],
    ["digico", "OSC console (listens)"], ["yamaha", "Yamaha"], ["ah", "Allen & Heath"]];
  const TCP = new Set(["yamaha", "ah"]);
  let timer = null;

  const ago = (s) => (s === null || s === undefined ? "never" : s < 90 ? `${Math.round(s)} s ago` : `${Math.round(s / 60)} min ago`);

  function describe(last) {
    if (!last || last.result === null || last.result === undefined) return "Nothing reported yet.";
    const n = last.n !== null && last.n !== undefined ? `scene ${last.n}` : "";
    const words = { recalled: `Recalled ${n}`, created: `Created ${n}`, "create failed": `Could not create ${n}` };
    return words[last.result] || String(last.result);
  }

  function render(box, a) {
    box.replaceChildren();
    const family = a.family;
    const offset = Number(a.offset) || 0;
    const state = el("p", "console-state", box);
    state.textContent = !a.osc ? "Not following a console." : a.last && a.last.unresolved
      ? `Looking for "${a.name}" on the network…` : `Following ${a.last && a.last.target ? a.last.target : "the console"} · heard ${ago(a.heard_age)}`;
    // OSC consoles count scenes from 0; Yamaha and Allen & Heath report them as they show them.
    const first = TCP.has(family) ? 1 : 0;
    el("p", "hint", box).textContent = `${describe(a.last)} · console scene ${first} → scene ${first + offset}`;
    if (a.osc && !a.allow_remote)
      el("p", "warn", box).textContent = "Remote recall is off: the console is heard but no scene is recalled. Turn it on in Scenes.";
    if (a.seen && a.seen.length) {
      el("h4", "", box).textContent = "Heard from the console";
      const list = el("ul", "console-seen num", box);
      for (const m of a.seen.slice().reverse()) {
        const li = el("li", "", list);
        li.textContent = `${m.addr}${m.val !== null && m.val !== undefined ? ` = ${m.val}` : ""}`;
      }
    }
  }

  // The settings' controls, filled from the answer a; returns them by name.
  function form(d, a) {
    const box = el("div", "settings-grid", d);
    const f = {};
    f.on = checkbox(box, "Follow the console's scenes", a.osc);
    f.family = field(box, "Console", el("select", ""));
    for (const [code, text] of FAMILIES) f.family.append(new Option(text, code));
    f.family.value = FAMILIES.some(([c]) => c === a.family) ? a.family : "";
    f.mode = field(box, "How", el("select", ""));
    f.mode.append(new Option("Ask the console (poll)", "poll"), new Option("The console sends to this host (listen)", "listen"));
    f.mode.value = a.mode;
    f.addr = field(box, "Address (IP or IP:port)", el("input", ""));
    f.addr.value = a.addr;
    f.addr.placeholder = "192.168.1.50";
    f.name = field(box, "or its name (found on the network)", el("input", ""));
    f.name.value = a.name;
    f.port = field(box, "Listen port", el("input", "num"));
    f.port.type = "number";
    f.port.value = a.port;
    f.offset = field(box, "Scene offset", el("input", "num"));
    f.offset.type = "number";
    f.offset.value = a.offset;
    // A Yamaha TF or DM3 keeps its scenes in banks; the follower takes the one named here.
    f.bank = field(box, "Scene bank (Yamaha TF, DM3)", el("select", ""));
    f.bank.append(new Option("A", "A"), new Option("B", "B"));
    f.bank.value = a.bank === "B" ? "B" : "A";
    f.store = checkbox(box, "Lockstep: a console scene with no card scene yet is made from the cards", a.store);
    return f;
  }

  // Only the controls the chosen family and way of reaching it use can be changed.
  function enableFor(f) {
    const tcp = TCP.has(f.family.value);
    f.mode.disabled = tcp;
    f.name.disabled = tcp || f.mode.value === "listen";
    f.port.disabled = tcp || f.mode.value !== "listen";
    f.bank.disabled = f.family.value !== "yamaha";
  }

  // Saves on every change; the host's answer shows in status.
  function saveOnChange(f, status) {
    // The offset is sent only once typed: untouched, each console family keeps its own default.
    let offsetTyped = false;
    f.offset.addEventListener("input", () => { offsetTyped = true; });
    const save = async () => {
      enableFor(f);
      const q = { osc: f.on.checked ? "1" : "0", family: f.family.value, mode: f.mode.value, addr: f.addr.value.trim(),
        name: f.name.value.trim(), port: f.port.value, bank: f.bank.value, store: f.store.checked ? "1" : "0" };
      if (offsetTyped) q.offset = f.offset.value;
      const r = await postOrSay("/console/config", q, null, "Not saved.");
      if (r) {
        f.offset.value = r.offset;
        f.port.value = r.port;
        render(status, r);
      }
    };
    for (const input of [f.on, f.family, f.mode, f.addr, f.name, f.port, f.offset, f.bank, f.store]) input.addEventListener("change", save);
    return save;
  }

  // Find consoles (a tap on one found follows it) and Clear heard list.
  function searchRow(d, f, status, save) {
    const row = el("div", "choices", d);
    const find = button(row, "Find consoles");
    const forget = button(row, "Clear heard list");
    forget.addEventListener("click", async () => {
      const r = await postOrSay("/console/config", { forget: "1" }, null, "Not cleared.");
      if (r) render(status, r);
    });
    const found = el("ul", "choice-list", d);
    find.addEventListener("click", async () => {
      find.disabled = true;
      find.textContent = "Looking…";
      const r = await postOrSay("/console/discover", { family: f.family.value }, null, "The search failed.");
      find.disabled = false;
      find.textContent = "Find consoles";
      found.replaceChildren();
      const consoles = (r && r.consoles) || [];
      if (!consoles.length) el("li", "hint", found).textContent = "No console answered. Is it on the same network as this host?";
      for (const c of consoles) {
        const b = button(el("li", "", found), `${c.name || c.ip} · ${c.model} · ${c.ip}`);
        b.addEventListener("click", () => {
          f.addr.value = c.ip;
          f.name.value = c.name;
          f.on.checked = true;
          save();
        });
      }
    });
  }

  // What the console was last heard saying, asked for every two seconds while the sheet is open.
  function followStatus(status) {
    clearInterval(timer);
    timer = setInterval(async () => {
      if (!document.body.contains(status)) return clearInterval(timer);
      try { render(status, await Api.post("/console/config", {})); } catch { /* shown on the next tick */ }
    }, 2000);
  }

  async function open() {
    const a = await postOrSay("/console/config", {}, null, "The console settings could not be read.");
    if (!a) return;
    Sheet.open("Mixing console", (d) => {
      d.classList.add("wide");
      const f = form(d, a);
      const status = el("div", "console-status", d);
      render(status, a);
      enableFor(f);
      const save = saveOnChange(f, status);
      searchRow(d, f, status, save);
      followStatus(status);
    });
  }

  return { open };
})();
