// The show file on the host: new, open, save, save as; exports; the printable channel sheet;
// and "Report a problem" with the diagnostics text.
const ShowFile = (() => {
  let waiting = "";   // the file dialog open on the host now, in words

  function waitBanner(text) {
    let b = document.getElementById("file-wait");
    if (!b) { b = el("div", "file-wait", document.body); b.id = "file-wait"; b.setAttribute("role", "status"); }
    b.textContent = text;
    b.hidden = !text;
  }

  // No dialog on the host (no display, no dialog program): the reason as the host words it,
  // and the download in its place where there is one.
  function noDialog(reason, download) {
    Sheet.open("No file dialog", (d) => {
      el("p", "error", d).textContent = reason;
      if (!download) { el("p", "hint", d).textContent = "Opening a show needs the file dialog on the host computer."; return; }
      el("p", "hint", d).textContent = download.hint;
      const a = el("a", "btn primary", d);
      a.href = Api.url(download.path, download.query);
      a.download = "";
      a.textContent = download.text;
    });
  }

  // One host dialog at a time: a second click while one is open is refused here, and the host
  // refuses a second from another screen. The answer is waited for as long as the dialog is open.
  async function dialogOp(path, query, what, done, download) {
    if (waiting) { Toast.show(`The ${waiting} dialog is still open on the host computer: finish or cancel it there first.`); return null; }
    waiting = what;
    waitBanner(`The ${what} dialog is open on the host computer — choose a file there, or cancel it.`);
    try {
      const r = await Api.post(path, query, null, { timeout: 0 });
      if (r.cancelled) return r;
      if (r.no_dialog) noDialog(r.error, download);
      else if (!r.ok) Toast.show(r.error || `${what}: that did not work.`);
      else Toast.show(done(r));
      return r;
    } catch (e) {
      Toast.show((e.body && e.body.error) || (e.name === "AbortError" ? "The host did not answer." : `${what}: the host did not answer.`));
      return null;
    } finally {
      waiting = "";
      waitBanner("");
      App.status = null;   // a full refresh
    }
  }

  const SHOW_DOWNLOAD = { path: "/show/download", text: "Download the show file", hint: "Download a copy of the show instead and keep it safe. The show stays marked unsaved on this computer." };

  function op(path) {
    if (path === "/show/open") return openShow();
    const r = dialogOp(path, {}, path === "/show/save" ? "Save" : "Save As", (a) => `Saved ${a.path || ""}`, SHOW_DOWNLOAD);
    return r;
  }

  // Save, Don't save, Cancel before the current show is replaced; resolves to "save",
  // "discard" or "cancel".
  function askUnsaved(action) {
    let d = document.getElementById("ask-dialog");
    if (!d) { d = el("dialog", "sheet ask", document.body); d.id = "ask-dialog"; d.setAttribute("aria-labelledby", "ask-title"); }
    d.replaceChildren();
    const h = el("h2", "", d);
    h.id = "ask-title";
    h.textContent = "Unsaved changes";
    el("p", "", d).textContent = `The current show has unsaved changes. Save them before you ${action}?`;
    const row = el("div", "row", d);
    return new Promise((resolve) => {
      for (const [text, value, cls] of [["Cancel", "cancel", "btn"], ["Don't save", "discard", "btn"], ["Save", "save", "btn primary"]]) {
        button(row, text, () => { d.close(value); }, cls);
      }
      d.addEventListener("close", () => resolve(d.returnValue || "cancel"), { once: true });
      d.returnValue = "";
      d.showModal();
    });
  }

  // True when the current show may be replaced: clean, saved now, or the user let it go.
  async function mayReplace(action) {
    if (!(App.status || {}).dirty) return true;
    const answer = await askUnsaved(action);
    if (answer === "cancel") return false;
    if (answer === "discard") return true;
    const r = await dialogOp("/show/save", {}, "Save", (a) => `Saved ${a.path || ""}`, SHOW_DOWNLOAD);
    return !!(r && r.ok);
  }

  async function openShow() {
    if (!(await mayReplace("open another show"))) return;
    await dialogOp("/show/open", {}, "Open", () => "Show opened", null);
  }

  async function fileNew() {
    const s = App.status || {};
    if (s.dirty) { if (!(await mayReplace("start a new show"))) return; }
    else if (!confirm("Start a new show? Names, faces, colours, groups and scenes are cleared.")) return;
    try {
      await Api.post("/show/new");
      App.status = null;
      Toast.show("New show");
    } catch (e) {
      Toast.show((e.body && e.body.error) || "A new show could not be started.");
    }
  }

  function exportCsv() {
    return dialogOp("/export/csv", { mins: "1440" }, "Export", (a) => `Saved ${a.path}`,
      { path: "/history.csv", query: { mins: "1440" }, text: "Download the timeline (CSV)", hint: "Download the last 24 hours of the timeline instead." });
  }

  function exportEvents(mins = 240) {
    return dialogOp("/export/events", { mins: String(mins), markers: "1" }, "Export", (a) => `Saved ${a.path}`,
      { path: "/eventlog", query: { csv: "1", mins: String(mins), markers: "1" }, text: "Download the event log (CSV)", hint: "Download the event log instead." });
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
      const copy = button(d, "Copy");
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
      for (const [text, fn] of [["New show", fileNew], ["Open…", openShow], ["Save", () => op("/show/save")],
        ["Save As…", () => op("/show/saveas")], ["Export timeline (CSV)…", exportCsv], ["Print channel sheet…", printSheet],
        ["Report a problem", report]]) {
        button(row, text, () => { Sheet.close(); fn(); });
      }
    });
  }

  return { fileNew, fileOp: op, openShow, exportCsv, exportEvents, printSheet, report, openMenu };
})();
