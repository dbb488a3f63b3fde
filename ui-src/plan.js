// The frequency plan: a coordinator's CSV file read in, the receivers that have left it listed
// (their cards say so too), one action that takes the plan's names onto the cards, and the
// plan and the rig written out as CSV.
const FreqPlan = (() => {
  async function open() {
    let data;
    try { data = await Api.get("/plan"); } catch (e) { Toast.show("The frequency plan could not be read."); return; }
    Sheet.open("Frequency plan", (d) => {
      d.classList.add("wide");
      d.dataset.kind = "plan";
      const rows = data.plan || [];
      el("p", "hint", d).textContent = rows.length
        ? `${rows.length} channel${rows.length === 1 ? "" : "s"} in the plan.`
        : "No plan yet. Import a CSV file with a header line naming its columns: Name, Frequency (MHz or kHz), Model or Band, Group.";

      const pick = field(d, "Import a plan (CSV file)", el("input", ""));
      pick.type = "file";
      pick.accept = ".csv,.txt,text/csv,text/plain";
      pick.addEventListener("change", async () => {
        const file = pick.files[0];
        if (!file) return;
        const r = await postOrSay("/plan", {}, await file.text(), "The plan could not be imported.");
        if (r && r.ok) { Toast.show(`Plan imported: ${(r.plan || []).length} channels.`); open(); }
      });

      const problems = (data.drift || []).concat(data.missing || []);
      if (rows.length) {
        el("h3", "", d).textContent = problems.length ? "Off the plan" : "The rig is on the plan.";
        const list = el("ul", "plan-drift", d);
        for (const text of problems) el("li", "", list).textContent = text;
      }

      const row = el("div", "choices", d);
      const apply = button(row, "Use the plan's names on the cards", async () => {
        const r = await postOrSay("/plan/apply", {}, undefined, "The names could not be taken.");
        if (r && r.ok) { Toast.show(`${r.applied} card${r.applied === 1 ? "" : "s"} took the plan's name.`); open(); }
      }, "btn primary");
      apply.disabled = !rows.length;
      for (const [text, path] of [["Download the plan (CSV)", "/plan.csv"], ["Export the rig (CSV)", "/plan/rig.csv"]]) {
        const a = el("a", "btn", row);
        a.href = Api.url(path);
        a.download = path.endsWith("rig.csv") ? "rig.csv" : "plan.csv";
        a.textContent = text;
      }
      button(row, "Clear the plan", async () => {
        if (confirm("Remove the frequency plan from this show?") && (await postOrSay("/plan", { clear: "1" }, undefined, "The plan could not be cleared."))) open();
      }).disabled = !rows.length;
    });
  }

  return { open };
})();
