// The start-up offer on the host: when the program starts and finds a show (a file, scenes,
// names or an autosave), one dialog offers to carry on with it, open another or start anew,
// and can be switched off for later starts. Phones never see it.
const Startup = (() => {
  let asked = false;

  function detail(p) {
    const parts = [];
    parts.push(p.scenes === 1 ? "1 scene" : `${p.scenes} scenes`);
    parts.push(p.labels === 1 ? "1 name" : `${p.labels} names`);
    if (p.when) parts.push(`autosaved ${p.when}`);
    return parts.join(" · ");
  }

  function show(p) {
    const d = el("dialog", "sheet", document.body);
    d.id = "startup-dialog";
    d.setAttribute("aria-labelledby", "startup-title");
    const h = el("h2", "", d);
    h.id = "startup-title";
    h.textContent = "Continue the last show?";
    const name = el("p", "startup-name", d);
    name.textContent = p.name + (p.dirty ? " (unsaved changes)" : "");
    const info = el("p", "hint", d);
    info.textContent = detail(p);

    const box = checkbox(d, "Offer the last show when Cuelark starts", p.enabled, null, "startup-again");
    box.addEventListener("change", async () => {
      try {
        const r = await Api.post("/startup/prompt", { on: box.checked ? "1" : "0" });
        box.checked = !!r.enabled;
      } catch (_) {
        Toast.show("The start-up setting could not be saved.");
      }
    });

    const row = el("div", "row", d);
    const act = (text, cls, fn) => button(row, text, () => { d.close(); d.remove(); if (fn) fn(); }, cls);
    act("New show", "btn", () => ShowFile.fileNew());
    act("Open another…", "btn", () => ShowFile.openShow());
    const go = act("Continue", "btn primary", null);
    d.addEventListener("cancel", () => d.remove());
    d.showModal();
    go.focus();
  }

  // Asked once, after the first status says this page runs on the host.
  async function check() {
    if (asked) return;
    if (!App.status) { setTimeout(check, 300); return; }
    asked = true;
    if (!App.status.host) return;
    try {
      const p = await Api.get("/startup", { consume: "1" });
      if (p.pending) show(p);
    } catch (_) { /* no offer this time */ }
  }

  setTimeout(check, 300);
  return { check, show };
})();
