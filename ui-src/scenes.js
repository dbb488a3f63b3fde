// Scenes: saved line-ups of the cards (names, faces, colours, groups and layout) for each act,
// recalled from here, from a phone or from the mixing console.
const Scenes = (() => {
  const OWNER_TEXT = {
    console: "The mixing console owns the scenes: create, recall, reorder and delete them on the console.",
    streamdeck: "Remote recall is on: phones and control surfaces can recall scenes.",
    manual: "Scenes are recalled here, by hand.",
  };

  async function act(path, query, body) {
    const r = await postOrSay(path, query, body, "The scene could not be changed.");
    if (r && r.ok === 0 && r.error) Toast.show(r.error);
    return r;
  }

  async function open() {
    let data;
    try { data = await Api.get("/snapshots"); } catch (e) { Toast.show("The scenes could not be read."); return; }
    // The scene routes keep their older name, "snapshots", in their paths and answer.
    const scenes = Object.entries(data.snapshots || {}).sort((a, b) => (a[1].n ?? 1e9) - (b[1].n ?? 1e9));
    const owner = data.owner || "manual";
    const locked = owner === "console";
    const current = (data.current || {}).name;
    Sheet.open("Scenes", (d) => {
      d.classList.add("wide");
      el("p", "hint", d).textContent = OWNER_TEXT[owner] || "";
      const allow = checkbox(d, "Allow remote recall (phones, control surfaces, the console)", data.allow_remote, async () => { await act("/remote/allow", { on: allow.checked ? "1" : "0" }); open(); });

      const saveRow = el("div", "choices", d);
      const name = el("input", "", saveRow);
      name.placeholder = "New scene name";
      name.maxLength = window.CUELARK_SERVER.limits.scene_name;
      name.setAttribute("aria-label", "New scene name");
      const save = button(saveRow, "Save scene", null, "btn primary");
      save.disabled = locked;
      if (locked) save.title = "The console creates scenes";
      save.addEventListener("click", async () => { if (name.value.trim() && (await act("/snapshots/save", { name: name.value }))) open(); });
      name.addEventListener("keydown", (e) => { if (e.key === "Enter" && !save.disabled) { e.preventDefault(); save.click(); } });

      const list = el("ol", "scene-list", d);
      for (const [sceneName, scene] of scenes) {
        const li = el("li", sceneName === current ? "active" : "", list);
        li.dataset.name = sceneName;
        const handle = button(li, "⠿", null, "drag-scene");
        handle.setAttribute("aria-label", `Move ${sceneName}`);
        handle.disabled = locked;
        el("span", "num scene-n", li).textContent = scene.n ?? "";
        const label = el("span", "scene-name", li);
        label.textContent = sceneName + (sceneName === current ? " · active" : "");
        const buttons = el("span", "scene-actions", li);
        for (const [text, fn, disabled] of [
          ["Recall", async () => { if (await act("/snapshots/load", { name: sceneName })) { Sheet.close(); App.status = null; } }, locked],
          ["Re-capture", async () => { if (confirm(`Replace "${sceneName}" with the cards as they are now?`)) { await act("/snapshots/update", { name: sceneName }); open(); } }, false],
          ["Rename", async () => { const to = prompt("New name", sceneName); if (to) { await act("/snapshots/rename", { name: sceneName, to }); open(); } }, false],
          ["Delete", async () => { if (confirm(`Delete the scene "${sceneName}"?`)) { await act("/snapshots/delete", { name: sceneName }); open(); } }, locked],
        ]) {
          const b = button(buttons, text);
          b.disabled = disabled;
          if (disabled) b.title = "The console owns the scene set";
          b.addEventListener("click", fn);
        }
      }
      if (!scenes.length) el("p", "hint", d).textContent = "No scenes yet. Arrange the cards for an act, then save a scene.";
      setupSceneDrag(list, locked);

      const row = el("div", "choices", d);
      button(row, "Mic plot", () => Plot.open(), "btn primary");
      button(row, "Frequency plan", () => FreqPlan.open());
      const report = el("a", "btn", row);
      report.href = Api.url("/report");
      report.target = "_blank";
      report.textContent = "After-show report";
      button(row, "Archive all scenes", async () => { if (confirm("Move every scene to the archive and start an empty set?")) { await act("/snapshots/archive"); open(); } });
      const popout = el("a", "btn", row);
      popout.href = Api.url("/scenes");
      popout.target = "_blank";
      popout.textContent = "Open the scene list in its own window";
    });
  }

  // Renumbering by drag: the new order of names goes to the server, which numbers them 1, 2, 3…
  function setupSceneDrag(list, locked) {
    if (locked) return;
    let drag = null;
    list.addEventListener("pointerdown", (e) => {
      const h = e.target.closest(".drag-scene");
      if (!h) return;
      drag = h.closest("li");
      h.setPointerCapture(e.pointerId);
      drag.classList.add("dragging");
      e.preventDefault();
    });
    list.addEventListener("pointermove", (e) => {
      if (!drag) return;
      const over = document.elementFromPoint(e.clientX, e.clientY)?.closest("li");
      if (!over || over === drag || over.parentNode !== list) return;
      const r = over.getBoundingClientRect();
      list.insertBefore(drag, e.clientY > r.top + r.height / 2 ? over.nextSibling : over);
    });
    const drop = async () => {
      if (!drag) return;
      drag.classList.remove("dragging");
      drag = null;
      const order = [...list.children].map((li) => li.dataset.name);
      await act("/snapshots/reorder", {}, JSON.stringify({ order }));
      open();
    };
    list.addEventListener("pointerup", drop);
    list.addEventListener("pointercancel", drop);
  }

  return { open };
})();
