// The sheet over the grid, one dialog element filled anew by each feature through Sheet.open,
// and the help sheets: documents, keyboard shortcuts and about.
const Sheet = (() => {
  const dlg = () => document.getElementById("sheet");

  function close() { if (dlg().open) dlg().close(); }

  function open(title, build) {
    const d = dlg();
    d.replaceChildren();
    d.className = "sheet";
    delete d.dataset.kind;   // what the sheet shows, for the parts that follow the status
    delete d.dataset.card;
    const h = el("h2", "", d);
    h.textContent = title;
    h.id = "sheet-title";
    d.setAttribute("aria-labelledby", "sheet-title");
    build(d);
    const row = el("form", "row", d);
    row.method = "dialog";
    const done = el("button", "btn primary", row);
    done.textContent = "Done";
    if (!d.open) d.showModal();
  }

  // The documents come with the page, rendered when the program was built; the host's plain
  // text is the fallback.
  async function openDoc(name) {
    const titles = { guide: "User Guide", privacy: "Privacy Policy", eula: "Licence (EULA)" };
    const rendered = document.getElementById(`doc-${name}`);
    if (rendered) {
      open(titles[name] || "Document", (d) => {
        d.classList.add("wide");
        el("div", "doc-html", d).append(rendered.content.cloneNode(true));
      });
      return;
    }
    let text;
    try {
      const res = await fetch(Api.url("/doc", { name }), { cache: "no-store" });
      text = res.ok ? await res.text() : "This document is not available.";
    } catch (e) {
      text = "The host did not answer.";
    }
    open(titles[name] || "Document", (d) => { const pre = el("div", "doc", d); pre.textContent = text; });
  }

  function docButtons(parent) {
    const links = el("div", "choices", parent);
    for (const [name, text] of [["guide", "User Guide"], ["privacy", "Privacy"], ["eula", "Licence"]]) {
      button(links, text, () => openDoc(name));
    }
    return links;
  }

  // "?": the guide, about, the licence and the keyboard shortcuts in one place.
  function openHelp() {
    open("Help", (d) => {
      const links = docButtons(d);
      button(links, "About Cuelark", openAbout);
      el("h3", "", d).textContent = "Keyboard shortcuts";
      keyList(d);
    });
  }

  function keyList(d) {
    const dl = el("dl", "keys", d);
    for (const [k, what] of [["S", "next sort order"], ["Z", "next card size"], ["V", "view choices"],
      ["H", "hidden cards"], ["?", "this help"], ["← ↑ → ↓", "move between cards"], ["Enter", "open the card"],
      ["Esc", "close a sheet"]]) {
      el("dt", "", dl).textContent = k;
      el("dd", "", dl).textContent = what;
    }
  }

  function openKeys() { open("Keyboard shortcuts", keyList); }

  function openAbout() {
    const s = App.status || {};
    open("About Cuelark", (d) => {
      const p = el("p", "", d);
      p.textContent = `Cuelark v${s.version || ""} (${s.codename || ""}) — wireless microphone and in-ear monitoring for live shows.`;
      docButtons(d);
    });
  }

  return { open, close, openDoc, openKeys, openHelp, openAbout };
})();
