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

  async function open() {
    const a = await postOrSay("/console/config", {}, null, "The console settings could not be read.");
    if (!a) return;
    Sheet.open("Mixing console", (d) => {
      d.classList.add("wide");
      const form = el("div", "settings-grid", d);
      const on = checkbox(form, "Follow the console's scenes", a.osc);
      const family = field(form, "Console", el("select", ""));
      for (const [code, text] of FAMILIES) family.append(new Option(text, code));
      family.value = FAMILIES.some(([c]) => c === a.family) ? a.family : "";
      const mode = field(form, "How", el("select", ""));
      mode.append(new Option("Ask the console (poll)", "poll"), new Option("The console sends to this host (listen)", "listen"));
      mode.value = a.mode;
      const addr = field(form, "Address (IP or IP:port)", el("input", ""));
      addr.value = a.addr;
      addr.placeholder = "192.168.1.50";
      const name = field(form, "or its name (found on the network)", el("input", ""));
      name.value = a.name;
      const port = field(form, "Listen port", el("input", "num"));
      port.type = "number";
      port.value = a.port;
      const offset = field(form, "Scene offset", el("input", "num"));
      offset.type = "number";
      offset.value = a.offset;
      // A Yamaha TF or DM3 keeps its scenes in banks; the follower takes the one named here.
      const bank = field(form, "Scene bank (Yamaha TF, DM3)", el("select", ""));
      bank.append(new Option("A", "A"), new Option("B", "B"));
      bank.value = a.bank === "B" ? "B" : "A";
      const store = checkbox(form, "Lockstep: a console scene with no card scene yet is made from the cards", a.store);
      const status = el("div", "console-status", d);
      render(status, a);

      const shown = () => {
        const tcp = TCP.has(family.value);
        mode.disabled = tcp;
        name.disabled = tcp || mode.value === "listen";
        port.disabled = tcp || mode.value !== "listen";
        bank.disabled = family.value !== "yamaha";
      };
      shown();
      // The offset is sent only once typed: untouched, each console family keeps its own default.
      let offsetTyped = false;
      offset.addEventListener("input", () => { offsetTyped = true; });
      const save = async () => {
        shown();
        const q = { osc: on.checked ? "1" : "0", family: family.value, mode: mode.value, addr: addr.value.trim(),
          name: name.value.trim(), port: port.value, bank: bank.value, store: store.checked ? "1" : "0" };
        if (offsetTyped) q.offset = offset.value;
        const r = await postOrSay("/console/config", q, null, "Not saved.");
        if (r) {
          offset.value = r.offset;
          port.value = r.port;
          render(status, r);
        }
      };
      for (const input of [on, family, mode, addr, name, port, offset, bank, store]) input.addEventListener("change", save);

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
        const r = await postOrSay("/console/discover", { family: family.value }, null, "The search failed.");
        find.disabled = false;
        find.textContent = "Find consoles";
        found.replaceChildren();
        const consoles = (r && r.consoles) || [];
        if (!consoles.length) el("li", "hint", found).textContent = "No console answered. Is it on the same network as this host?";
        for (const c of consoles) {
          const b = button(el("li", "", found), `${c.name || c.ip} · ${c.model} · ${c.ip}`);
          b.addEventListener("click", () => {
            addr.value = c.ip;
            name.value = c.name;
            on.checked = true;
            save();
          });
        }
      });

      clearInterval(timer);
      timer = setInterval(async () => {
        if (!document.body.contains(status)) return clearInterval(timer);
        try { render(status, await Api.post("/console/config", {})); } catch { /* shown on the next tick */ }
      }, 2000);
    });
  }

  return { open };
})();
