// Demo or live data. The host switches in its top bar; phones and tablets switch in Settings,
// after a question, because one tap there changes every screen. Every screen shows a banner for
// ten seconds after a switch, naming who made it.
const Mode = (() => {
  const BANNER_MS = 10000;
  let known = null;      // the mode of the last status
  let mineAt = null;     // the server's time of this screen's last switch
  let pending = null;    // this screen's switch while it is on its way
  let bannerTimer = 0;

  // Sends the switch; the name this screen goes by in the chat travels with it. Returns
  // whether it worked.
  async function set(demo) {
    const by = (localStorage.getItem("cuelark.chat.from") || "").trim();
    const query = by ? { demo: demo ? "1" : "0", by } : { demo: demo ? "1" : "0" };
    pending = (async () => {
      await Api.post("/toggle", query);
      App.statusFloor = App.statusSeq + 1;   // polls already on their way carry the old mode
      try { mineAt = (await Api.get("/mode")).at; } catch (e) { mineAt = null; }
    })();
    try {
      await pending;
      App.status = null;   // the next poll is a full one
      await App.pollStatus();
      return true;
    } catch (err) {
      Toast.show((err.body && err.body.error) || "Could not switch between demo and live.");
      return false;
    } finally {
      pending = null;
    }
  }

  function who(m) {
    if (m.host) return m.by ? `${m.by} on the host computer` : "the host computer";
    return `${m.by || "a phone"} (${m.from})`;
  }

  async function banner(demo) {
    if (pending) await pending.catch(() => {});
    let how = "switched by another screen", at = Date.now() / 1000;
    try {
      const m = await Api.get("/mode");
      if (!Fmt.isNum(m.at)) how = "the host started again in this mode";   // no switch since its start
      else how = m.at === mineAt ? "switched on this screen" : `switched by ${who(m)}`;
      if (Fmt.isNum(m.at)) at = m.at;
    } catch (e) { /* the host did not answer: who stays unknown */ }
    const box = document.getElementById("mode-banner");
    box.className = `mode-banner ${demo ? "demo" : "live"}`;
    const time = new Date(at * 1000).toLocaleTimeString([], { hour: "2-digit", minute: "2-digit", second: "2-digit" });
    box.textContent = `${demo ? "DEMO cards" : "LIVE receivers"} on every screen · ${how} at ${time}`;
    box.hidden = false;
    clearTimeout(bannerTimer);
    bannerTimer = setTimeout(() => { box.hidden = true; }, BANNER_MS);
  }

  function onStatus(s) {
    const demo = !!s.demo;
    if (known !== null && demo !== known) banner(demo);
    known = demo;
  }

  // A question in a dark sheet of its own (a browser dialog would flash white).
  function ask(question, yes) {
    return new Promise((resolve) => {
      let d = document.getElementById("confirm");
      if (!d) {
        d = el("dialog", "sheet confirm", document.body);
        d.id = "confirm";
        d.setAttribute("aria-labelledby", "confirm-text");
      }
      d.replaceChildren();
      const p = el("p", "confirm-text", d);
      p.id = "confirm-text";
      p.textContent = question;
      const row = el("div", "row", d);
      const no = button(row, "Cancel");
      const ok = button(row, yes, null, "btn primary");
      const done = (answer) => { d.onclose = null; if (d.open) d.close(); resolve(answer); };
      no.addEventListener("click", () => done(false));
      ok.addEventListener("click", () => done(true));
      d.onclose = () => resolve(false);
      d.showModal();
      no.focus();
    });
  }

  // The switch in Settings, on every screen.
  function addSwitch(d) {
    const s = App.status || {};
    el("h3", "", d).textContent = "Cards";
    const box = checkbox(d, "Demo cards on every screen (instead of the live receivers)", s.demo);
    box.addEventListener("change", async () => {
      const demo = box.checked;
      const sure = await ask(demo ? "Show demo cards on every screen?" : "Show the live receivers on every screen?",
        demo ? "Show demo cards" : "Show live receivers");
      if (!sure || !(await set(demo))) box.checked = !demo;
    });
  }

  return { set, onStatus, addSwitch, ask, switching: () => pending !== null };
})();
