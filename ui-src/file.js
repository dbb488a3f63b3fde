// The show file on the host: new, open, save, save as; exports; the printable channel sheet;
// and "Report a problem" with the diagnostics text.
const ShowFile = (() => {
  async function op(path) {
    try {
      const r = await Api.post(path);
      if (r.cancelled) return;
      if (!r.ok) Toast.show(r.error || "That did not work.");
      else Toast.show(path === "/show/open" ? "Show opened" : `Saved ${r.path || ""}`);
      App.status = null;   // a full refresh
    } catch (e) {
      Toast.show((e.body && e.body.error) || "That did not work.");
    }
  }

  async function fileNew() {
    const s = App.status || {};
    const warn = s.dirty ? "The current show has unsaved changes. " : "";
    if (!confirm(`${warn}Start a new show? Names, faces, colours, groups and scenes are cleared.`)) return;
    try {
      await Api.post("/show/new");
      App.status = null;
      Toast.show("New show");
    } catch (e) {
      Toast.show((e.body && e.body.error) || "A new show could not be started.");
    }
  }

  async function exportCsv() {
    try {
      const r = await Api.post("/export/csv", { mins: "1440" });
      if (!r.cancelled) Toast.show(r.ok ? `Saved ${r.path}` : r.error || "Not saved.");
    } catch (e) {
      Toast.show((e.body && e.body.error) || "Export runs on the host computer");
    }
  }

  function printSheet() {
    const s = App.status || {};
    const rows = [];
    for (const [ip, dev] of Object.entries(s.devices || {}))
      for (const [n, ch] of Object.entries(dev.channels || {})) {
        const key = `${ip}:${n}`;
        rows.push([(s.labels || {})[key] || ch.name || key, (s.groups || {})[key] || "", (s.colors || {})[key] || "", ch.frequency || "", `${dev.model} · ch ${n}`, key]);
      }
    const esc = (t) => String(t).replace(/[&<>"]/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;" })[c]);
    const w = window.open("", "_blank");
    if (!w) return;
    w.document.write(`<!DOCTYPE html><title>Channel sheet</title><style>body{font:14px system-ui;margin:24px}table{border-collapse:collapse;width:100%}
      td,th{border:1px solid #999;padding:6px 8px;text-align:left}i{display:inline-block;width:14px;height:14px;border:1px solid #555;vertical-align:middle}</style>
      <h1>Channel sheet</h1><p>${esc(s.current_file || "Untitled show")} · ${new Date().toLocaleString()}</p>
      <table><tr><th>Name</th><th>Group</th><th>Tape</th><th>Frequency</th><th>Receiver</th><th>Card</th></tr>
      ${rows.map((r) => `<tr><td>${esc(r[0])}</td><td>${esc(r[1])}</td><td>${r[2] ? `<i style="background:${esc(r[2])}"></i> ${esc(r[2])}` : ""}</td><td>${esc(r[3])}</td><td>${esc(r[4])}</td><td>${esc(r[5])}</td></tr>`).join("")}
      </table>`);
    w.document.close();
    w.focus();
    w.print();
  }

  async function report() {
    let text;
    try { text = (await Api.get("/diag/report")).text || ""; } catch (e) { text = "The report is made on the host computer."; }
    Sheet.open("Report a problem", (d) => {
      el("p", "hint", d).textContent = "Copy this text into your message to support. It holds no names, photos or pairing code.";
      const pre = el("div", "doc", d);
      pre.textContent = text;
      const copy = el("button", "btn", d);
      copy.type = "button";
      copy.textContent = "Copy";
      copy.addEventListener("click", async () => {
        try { await navigator.clipboard.writeText(text); Toast.show("Copied"); }
        catch (e) { const r = document.createRange(); r.selectNodeContents(pre); getSelection().removeAllRanges(); getSelection().addRange(r); }
      });
    });
  }

  function openMenu() {
    Sheet.open("File", (d) => {
      const s = App.status || {};
      el("p", "hint", d).textContent = `${s.current_file || "Untitled show"}${s.dirty ? " · unsaved changes" : ""}`;
      const row = el("div", "choices", d);
      for (const [text, fn] of [["New show", fileNew], ["Open…", () => op("/show/open")], ["Save", () => op("/show/save")],
        ["Save As…", () => op("/show/saveas")], ["Export timeline (CSV)…", exportCsv], ["Print channel sheet…", printSheet],
        ["Report a problem", report]]) {
        const b = el("button", "btn", row);
        b.type = "button";
        b.textContent = text;
        b.addEventListener("click", () => { Sheet.close(); fn(); });
      }
    });
  }

  return { fileNew, fileOp: op, exportCsv, printSheet, report, openMenu };
})();
