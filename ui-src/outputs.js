// The host's way out: the MQTT broker its cards are published to (the stored password is never
// shown, only whether one is set), and the OSC target for control surfaces.
const Outputs = (() => {
  const words = { off: "Off", connecting: "Connecting…", connected: "Connected", sending: "Sending", error: "Could not open a socket" };

  function stateText(box, cfg) {
    const s = cfg.state || {};
    box.textContent = `Broker: ${words[s.mqtt] || "Off"}${s.mqtt_error ? ` (${s.mqtt_error})` : ""} · OSC: ${words[s.osc] || "Off"}`;
  }

  async function open() {
    const cfg = await Api.get("/outputs/config").catch(() => null);
    if (!cfg) {
      Toast.show("The output settings could not be read.");
      return;
    }
    Sheet.open("Broker and control surfaces", (d) => {
      d.classList.add("wide");
      const m = cfg.mqtt || {};
      el("h3", "", d).textContent = "MQTT broker";
      el("p", "hint", d).textContent = "Cards, meters, alerts and this host's health go to the broker under cuelark/<stage>/. Leave the address empty to publish nothing.";
      const form = el("div", "settings-grid", d);
      const host = field(form, "Broker address", el("input", ""));
      host.value = m.host || "";
      host.placeholder = "broker.local";
      const port = field(form, "Port", el("input", ""));
      port.value = m.port || 1883;
      port.inputMode = "numeric";
      const stage = field(form, "Stage name", el("input", ""));
      stage.value = m.stage || "stage";
      const rate = field(form, "Meters per second (0: none)", el("input", ""));
      rate.value = m.meter_hz ?? 2;
      rate.inputMode = "numeric";
      const user = field(form, "User", el("input", ""));
      user.value = m.user || "";
      user.autocomplete = "off";
      const pass = field(form, "Password", el("input", ""));
      pass.type = "password";
      pass.autocomplete = "new-password";
      const passHint = () => (cfg.mqtt && cfg.mqtt.has_pass ? "A password is stored; leave empty to keep it." : "No password stored.");
      pass.placeholder = passHint();
      const tls = checkbox(d, "TLS (the broker's certificate is checked)", !!m.tls, () => {});
      const overview = checkbox(d, "Festival overview: also listen to every stage (page at /overview)", !!m.overview, () => {});
      const kept = el("p", "hint", d);
      const keptText = () => {
        kept.textContent = (cfg.pass_kept === "session"
          ? "No system keyring answered: the password is kept only until the program ends."
          : "The password is kept in the system keyring, never in the settings file.") +
          " A new address or port needs the password typed again.";
      };
      keptText();

      const o = cfg.osc || {};
      el("h3", "", d).textContent = "OSC out";
      el("p", "hint", d).textContent = "Each card's name, battery, RF, audio, mute and alert go to /cuelark/card/<key>/… Leave the address empty to send nothing.";
      const osc = el("div", "settings-grid", d);
      const oscHost = field(osc, "Target address (IPv4)", el("input", ""));
      oscHost.value = o.host || "";
      oscHost.placeholder = "192.168.1.20";
      const oscPort = field(osc, "Target port", el("input", ""));
      oscPort.value = o.port || "";
      oscPort.inputMode = "numeric";

      const state = el("p", "console-state", d);
      stateText(state, cfg);
      const row = el("div", "choices", d);
      const save = el("button", "btn primary", row);
      save.type = "button";
      save.textContent = "Save and connect";
      save.addEventListener("click", async () => {
        const body = {
          mqtt: { host: host.value.trim(), port: port.value.trim(), stage: stage.value, meter_hz: rate.value.trim(), user: user.value.trim(), tls: tls.checked, overview: overview.checked },
          osc: { host: oscHost.value.trim(), port: oscPort.value.trim() },
        };
        if (pass.value) body.mqtt.pass = pass.value;
        const r = await postOrSay("/outputs/config", null, JSON.stringify(body), "Not saved.");
        pass.value = "";
        if (!r) return;
        if (!r.ok) {
          Toast.show(r.error || "Not saved.");
          return;
        }
        Object.assign(cfg, r);
        stage.value = cfg.mqtt.stage;
        pass.placeholder = passHint();
        keptText();
        stateText(state, cfg);
        Toast.show("Saved.");
      });
      const forget = el("button", "btn", row);
      forget.type = "button";
      forget.textContent = "Forget the password";
      forget.addEventListener("click", async () => {
        const r = await postOrSay("/outputs/config", null, JSON.stringify({ mqtt: { clear_pass: true } }), "Not saved.");
        if (r && r.ok) Object.assign(cfg, r);
        pass.placeholder = passHint();
      });
      const refresh = el("button", "btn", row);
      refresh.type = "button";
      refresh.textContent = "Check the connection";
      refresh.addEventListener("click", async () => {
        const fresh = await Api.get("/outputs/config").catch(() => null);
        if (fresh) Object.assign(cfg, fresh);
        stateText(state, cfg);
      });
    });
  }

  return { open };
})();
