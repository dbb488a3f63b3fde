// The host's way out: the MQTT broker its cards are published to (the stored password is never
// shown, only whether one is set), and the OSC target for control surfaces.
const Outputs = (() => {
  const words = { off: "Off", connecting: "Connecting…", connected: "Connected", sending: "Sending", error: "Could not open a socket" };

  function stateText(box, cfg) {
    const s = cfg.state || {};
    box.textContent = `Broker: ${words[s.mqtt] || "Off"}${s.mqtt_error ? ` (${s.mqtt_error})` : ""} · OSC: ${words[s.osc] || "Off"}`;
  }

  const passHint = (cfg) => (cfg.mqtt && cfg.mqtt.has_pass ? "A password is stored; leave empty to keep it." : "No password stored.");

  function keptText(kept, cfg) {
    kept.textContent = (cfg.pass_kept === "session"
      ? "No system keyring answered: the password is kept only until the program ends."
      : "The password is kept in the system keyring, never in the settings file.") +
      " A new address or port needs the password typed again.";
  }

  // The broker's settings, filled from cfg; returns the controls by name.
  function brokerForm(d, cfg) {
    const m = cfg.mqtt || {};
    el("h3", "", d).textContent = "MQTT broker";
    el("p", "hint", d).textContent = "Cards, meters, alerts and this host's health go to the broker under cuelark/<stage>/. Leave the address empty to publish nothing.";
    const form = el("div", "settings-grid", d);
    const f = {};
    f.host = field(form, "Broker address", el("input", ""));
    f.host.value = m.host || "";
    f.host.placeholder = "broker.local";
    f.port = field(form, "Port", el("input", ""));
    f.port.value = m.port || 1883;
    f.port.inputMode = "numeric";
    f.stage = field(form, "Stage name", el("input", ""));
    f.stage.value = m.stage || "stage";
    f.rate = field(form, "Meters per second (0: none)", el("input", ""));
    f.rate.value = m.meter_hz ?? 2;
    f.rate.inputMode = "numeric";
    f.user = field(form, "User", el("input", ""));
    f.user.value = m.user || "";
    f.user.autocomplete = "off";
    f.pass = field(form, "Password", el("input", ""));
    f.pass.type = "password";
    f.pass.autocomplete = "new-password";
    f.pass.placeholder = passHint(cfg);
    f.tls = checkbox(d, "TLS (the broker's certificate is checked)", !!m.tls, () => {});
    f.overview = checkbox(d, "Festival overview: also listen to every stage (page at /overview)", !!m.overview, () => {});
    f.kept = el("p", "hint", d);
    keptText(f.kept, cfg);
    return f;
  }

  // The OSC target's settings, filled from cfg.
  function oscForm(d, cfg) {
    const o = cfg.osc || {};
    el("h3", "", d).textContent = "OSC out";
    el("p", "hint", d).textContent = "Each card's name, battery, RF, audio, mute and alert go to /cuelark/card/<key>/… Leave the address empty to send nothing.";
    const osc = el("div", "settings-grid", d);
    const host = field(osc, "Target address (IPv4)", el("input", ""));
    host.value = o.host || "";
    host.placeholder = "192.168.1.20";
    const port = field(osc, "Target port", el("input", ""));
    port.value = o.port || "";
    port.inputMode = "numeric";
    return { host, port };
  }

  // Save and connect: sends both forms (the password only when typed) and shows what the host kept.
  function saveButton(row, cfg, broker, osc, state) {
    const save = el("button", "btn primary", row);
    save.type = "button";
    save.textContent = "Save and connect";
    save.addEventListener("click", async () => {
      const body = {
        mqtt: { host: broker.host.value.trim(), port: broker.port.value.trim(), stage: broker.stage.value, meter_hz: broker.rate.value.trim(),
          user: broker.user.value.trim(), tls: broker.tls.checked, overview: broker.overview.checked },
        osc: { host: osc.host.value.trim(), port: osc.port.value.trim() },
      };
      if (broker.pass.value) body.mqtt.pass = broker.pass.value;
      const r = await postOrSay("/outputs/config", null, JSON.stringify(body), "Not saved.");
      broker.pass.value = "";
      if (!r) return;
      if (!r.ok) {
        Toast.show(r.error || "Not saved.");
        return;
      }
      Object.assign(cfg, r);
      broker.stage.value = cfg.mqtt.stage;
      broker.pass.placeholder = passHint(cfg);
      keptText(broker.kept, cfg);
      stateText(state, cfg);
      Toast.show("Saved.");
    });
  }

  // Forget the password, and check the connection again.
  function passwordAndCheckButtons(row, cfg, broker, state) {
    const forget = el("button", "btn", row);
    forget.type = "button";
    forget.textContent = "Forget the password";
    forget.addEventListener("click", async () => {
      const r = await postOrSay("/outputs/config", null, JSON.stringify({ mqtt: { clear_pass: true } }), "Not saved.");
      if (r && r.ok) Object.assign(cfg, r);
      broker.pass.placeholder = passHint(cfg);
    });
    const refresh = el("button", "btn", row);
    refresh.type = "button";
    refresh.textContent = "Check the connection";
    refresh.addEventListener("click", async () => {
      const fresh = await Api.get("/outputs/config").catch(() => null);
      if (fresh) Object.assign(cfg, fresh);
      stateText(state, cfg);
    });
  }

  async function open() {
    const cfg = await Api.get("/outputs/config").catch(() => null);
    if (!cfg) {
      Toast.show("The output settings could not be read.");
      return;
    }
    Sheet.open("Broker and control surfaces", (d) => {
      d.classList.add("wide");
      const broker = brokerForm(d, cfg);
      const osc = oscForm(d, cfg);
      const state = el("p", "console-state", d);
      stateText(state, cfg);
      const row = el("div", "choices", d);
      saveButton(row, cfg, broker, osc, state);
      passwordAndCheckButtons(row, cfg, broker, state);
    });
  }

  return { open };
})();
