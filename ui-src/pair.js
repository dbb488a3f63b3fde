// The host's "Pair a phone" sheet: the join QR code and, when the host has several networks,
// the choice of the network the gear and the phones are on.
const Pair = (() => {
  const dlg = () => document.getElementById("pair-dialog");

  function fill(select, adapters, chosen, withSame) {
    select.replaceChildren();
    if (withSame) select.append(new Option("Same network as the gear", "same"));
    else select.append(new Option("Choose…", ""));
    for (const a of adapters) select.append(new Option(`${a.name} — ${a.ip}${a.wired ? " (wired)" : ""}`, a.ip));
    select.value = chosen || (withSame ? "same" : "");
  }

  async function refresh() {
    const err = document.getElementById("pair-error");
    err.hidden = true;
    try {
      const net = await Api.get("/net");
      const qrIp = net.phone_ip || net.device_ip || net.gear_ip;
      document.getElementById("pair-qr").src = Api.url("/qr", { ip: qrIp, t: Date.now() });
      // The same link as the code, token included, for typing it in by hand.
      document.getElementById("pair-link").textContent = `http://${qrIp}:${net.port}/?k=${encodeURIComponent(net.token)}`;
      const several = net.adapters.length > 1;
      document.getElementById("pair-net").hidden = !several && !net.needs_choice;
      document.getElementById("pair-choice").hidden = !net.needs_choice;
      fill(document.getElementById("pair-device"), net.adapters, net.device_ip || (net.needs_choice ? "" : net.gear_ip), false);
      fill(document.getElementById("pair-phone"), net.adapters, net.phone_ip, true);
    } catch (e) {
      err.textContent = (e.body && e.body.error) || "The host did not answer. Try again.";
      err.hidden = false;
    }
  }

  async function save() {
    const device = document.getElementById("pair-device").value;
    const phone = document.getElementById("pair-phone").value;
    try {
      await Api.post("/net/setup", { device, phone });
    } catch (e) {
      const err = document.getElementById("pair-error");
      err.textContent = (e.body && e.body.error) || "Could not save the network choice.";
      err.hidden = false;
    }
    refresh();
  }

  function open() {
    refresh();
    if (!dlg().open) dlg().showModal();
  }

  document.getElementById("pair-device").addEventListener("change", save);
  document.getElementById("pair-phone").addEventListener("change", save);
  document.getElementById("pair-btn").addEventListener("click", open);
  return { open };
})();
