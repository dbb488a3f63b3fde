// G3 meter calibration: the raw RF and audio values that count as 100 percent on every
// evolution wireless G3 card, set from the largest values seen so far or typed in.
const G3 = (() => {
  const MODEL = "Sennheiser EM G3";

  function health() {
    return ((App.status || {}).backends || []).find((b) => b && b.name === "SennheiserG3") || null;
  }

  function describe(p, h) {
    const cal = h && h.cal ? h.cal : {};
    const peaks = h && h.peaks ? h.peaks : {};
    p.textContent = `In force: RF 100% at ${cal.rf_max ?? "?"}, audio 100% at ${cal.af_max ?? "?"}. ` +
      `Largest seen with a transmitter on: RF ${peaks.rf ?? 0}, audio ${peaks.af ?? 0}.`;
  }

  function open() {
    Sheet.open("G3 calibration", (d) => {
      el("p", "hint", d).textContent = "G3 receivers report raw meter steps. Play the loudest expected signal with the " +
        "transmitter close, then take the largest values seen as 100 percent, or type the points yourself.";
      const now = el("p", "", d);
      now.setAttribute("aria-live", "polite");
      const h = health();
      describe(now, h);
      const after = (r) => {
        if (!r) return;
        if (!r.ok) { Toast.show(r.error || "The calibration could not be saved."); return; }
        describe(now, r);
        rf.value = r.cal.rf_max ?? "";
        af.value = r.cal.af_max ?? "";
        Toast.show("Calibration saved");
      };
      const row = el("div", "choices", d);
      const peaks = el("button", "btn", row);
      peaks.type = "button";
      peaks.textContent = "Use the largest values seen";
      peaks.addEventListener("click", async () => after(await postOrSay("/g3/calibrate", { use_peaks: "1" }, null, "The calibration could not be saved.")));
      const grid = el("div", "settings-grid", d);
      const rf = field(grid, "RF 100% at (raw)", el("input", "num"));
      const af = field(grid, "Audio 100% at (raw)", el("input", "num"));
      for (const [input, key] of [[rf, "rf_max"], [af, "af_max"]]) {
        input.type = "number";
        input.min = 1;
        input.inputMode = "numeric";
        input.value = h && h.cal ? h.cal[key] ?? "" : "";
      }
      const save = el("button", "btn", el("div", "choices", d));
      save.type = "button";
      save.textContent = "Save typed values";
      save.addEventListener("click", async () => {
        // An empty field keeps the saved point.
        const q = {};
        if (rf.value.trim()) q.rf_max = rf.value.trim();
        if (af.value.trim()) q.af_max = af.value.trim();
        after(await postOrSay("/g3/calibrate", q, null, "The calibration could not be saved."));
      });
      if (!h) el("p", "hint", d).textContent = "No G3 backend is running (demo mode, or its port is taken).";
    });
  }

  // A "G3 calibration…" button on the sheet of a G3 card.
  function cardButton(parent, card) {
    if (!card || !card.dev || card.dev.model !== MODEL) return;
    const b = el("button", "btn", el("div", "choices", parent));
    b.type = "button";
    b.textContent = "G3 calibration…";
    b.addEventListener("click", open);
  }

  return { open, cardButton };
})();
