// Every bay of every charger in one sheet: empty, charging with the minutes to full, full, or in
// error with the charger's code; each pack's health and cycles, a worn pack flagged before the
// show. It follows the status while it is open.
const Chargers = (() => {
  const dlg = () => document.getElementById("sheet");
  const isOpen = () => dlg().open && dlg().dataset.kind === "chargers";

  // What a bay is doing: {state: "empty" | "error" | "full" | "charging" | "offline", text}.
  // An error is never shown as minutes, whatever time the charger gives.
  function bayState(ch, dev) {
    if (Fmt.emptyBay(ch, dev)) return { state: "empty", text: "Empty" };
    if (ch.online !== true) return { state: "offline", text: "Offline" };
    const status = String(ch.charge_status || "").toUpperCase();
    if (status === "ERROR" || ch.battery_error) {
      return { state: "error", text: ch.battery_error ? `Error ${ch.battery_error}` : "Error" };
    }
    if (status === "FULL" || status === "CHARGED") return { state: "full", text: "Full" };
    const pct = Fmt.isNum(ch.charge_percent) ? `${ch.charge_percent}%` : "";
    if (Fmt.isNum(ch.time_to_full) && ch.time_to_full > 0) {
      return { state: "charging", text: [pct, `full in ${Fmt.runtime(ch.time_to_full)}`].filter((t) => t).join(" · ") };
    }
    return { state: "charging", text: [pct, status === "CALCULATING" ? "calculating" : "charging"].filter((t) => t).join(" · ") };
  }

  // "health 84 % · 362 cycles", and whether the pack is worn (under the threshold).
  function packWords(ch, threshold) {
    const worn = Fmt.isNum(ch.battery_health) && ch.battery_health < threshold;
    const parts = [];
    if (Fmt.isNum(ch.battery_health)) parts.push(`health ${ch.battery_health}%${worn ? " — replace" : ""}`);
    if (Fmt.isNum(ch.battery_cycles)) parts.push(`${ch.battery_cycles} cycles`);
    return { worn, text: parts.join(" · ") };
  }

  function rows() {
    const s = App.status || {};
    const threshold = (s.thresholds || {}).health ?? 80;
    const out = [];
    for (const [ip, dev] of Object.entries(s.devices || {})) {
      for (const [n, ch] of Object.entries(dev.channels || {})) {
        if (Fmt.kind(ch) !== "batt") continue;
        out.push({ key: `${ip}:${n}`, charger: dev.device_id || dev.model || ip, bay: n, ...bayState(ch, dev), pack: packWords(ch, threshold) });
      }
    }
    return out;
  }

  function fill(list) {
    const items = rows();
    const nodes = items.map((r) => {
      const li = el("li", `bay bay-${r.state}${r.pack.worn ? " worn" : ""}`);
      li.dataset.key = r.key;
      el("b", "", li).textContent = `${r.charger} · bay ${r.bay}`;
      el("span", "bay-state", li).textContent = r.text;
      const pack = el("span", "bay-pack", li);
      pack.textContent = r.pack.text;
      pack.hidden = !r.pack.text;
      return li;
    });
    if (!nodes.length) {
      const none = el("li", "hint");
      none.textContent = "No chargers found.";
      nodes.push(none);
    }
    const text = nodes.map((n) => n.textContent + n.className).join("|");
    if (list.dataset.shown !== text) {
      list.dataset.shown = text;
      list.replaceChildren(...nodes);
    }
  }

  function open() {
    Sheet.open("Chargers", (d) => {
      d.dataset.kind = "chargers";
      const threshold = ((App.status || {}).thresholds || {}).health ?? 80;
      el("p", "hint", d).textContent = `A pack under ${threshold}% health is flagged (Settings).`;
      fill(el("ul", "charger-list", d));
    });
  }

  function refresh() {
    if (!isOpen()) return;
    const list = dlg().querySelector(".charger-list");
    if (list) fill(list);
  }

  return { open, refresh, bayState, packWords };
})();
