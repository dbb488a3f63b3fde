// Sennheiser SSC receivers: the addresses to read, the SSC v2 login (the stored password is
// never shown, only whether one is set), what the backend found, and the diagnostics probe.
const Sennheiser = (() => {
  const list = (a) => (Array.isArray(a) ? a : []);

  function health(box, cfg) {
    box.replaceChildren();
    const b = list(cfg.backends).find((x) => x && x.name === "Sennheiser");
    if (!b) {
      el("p", "hint", box).textContent = "Receivers are read in live mode; the settings are kept for then.";
      return;
    }
    if (b.error) {
      el("p", "warn", box).textContent = `The Sennheiser backend failed: ${b.error}`;
      return;
    }
    el("p", "console-state", box).textContent =
      `${b.devices || 0} receiver(s) · ${b.connected || 0} connected · found: ${list(b.found).join(", ") || "none yet"}`;
    if (list(b.needs_pass).length)
      el("p", "warn", box).textContent = `Needs the SSC v2 password: ${list(b.needs_pass).join(", ")}`;
    if (list(b.bad_pass).length)
      el("p", "warn", box).textContent = `Wrong user name or password: ${list(b.bad_pass).join(", ")}`;
    for (const c of list(b.cert_changed)) {
      const p = el("div", "warn", box);
      el("p", "", p).textContent = `Certificate changed at ${c.ip}: no login is sent to it. ` +
        "Trust the new one only if this receiver was reset or replaced.";
      el("p", "num", p).textContent = `Trusted: ${c.trusted}`;
      el("p", "num", p).textContent = `Now: ${c.presented}`;
      const trust = el("button", "btn", p);
      trust.type = "button";
      trust.textContent = "Trust the new certificate";
      trust.addEventListener("click", async () => {
        const r = await postOrSay("/sennheiser/trust", null, JSON.stringify({ ip: c.ip }), "Not trusted.");
        if (r && r.ok) health(box, r);
      });
    }
  }

  function probes(box, r) {
    box.replaceChildren();
    if (!r) return;
    if (!list(r.reports).length) el("p", "hint", box).textContent = "No receiver to probe: add an address or wait until one is found.";
    for (const rep of list(r.reports)) {
      el("h4", "", box).textContent = `${rep.ip}${rep.tls ? ` · ${rep.tls}` : ""}`;
      if (rep.error) el("p", "warn", box).textContent = rep.error;
      const ul = el("ul", "console-seen num", box);
      for (const x of list(rep.results))
        el("li", "", ul).textContent = x.error ? `${x.path}: ${x.error}` : `${x.path} → ${x.status} ${x.body || ""}`;
    }
  }

  async function open() {
    const cfg = await Api.get("/sennheiser/config").catch(() => null);
    if (!cfg) {
      Toast.show("The Sennheiser settings could not be read.");
      return;
    }
    Sheet.open("Sennheiser receivers", (d) => {
      d.classList.add("wide");
      const form = el("div", "settings-grid", d);
      const ips = field(form, "Receiver addresses (comma-separated; others are found by mDNS)", el("input", ""));
      ips.value = list(cfg.ips).join(", ");
      ips.placeholder = "192.168.1.60, 192.168.1.61";
      const user = field(form, "SSC v2 user", el("input", ""));
      user.value = cfg.v2_user || "api";
      const pass = field(form, "SSC v2 password", el("input", ""));
      pass.type = "password";
      pass.autocomplete = "new-password";
      const passHint = () => (cfg.has_pass ? "A password is stored; leave empty to keep it." : "No password stored.");
      pass.placeholder = passHint();
      const kept = el("p", "hint", d);
      const keptText = () => {
        kept.textContent = cfg.pass_kept === "session"
          ? "No system keyring answered: the password is kept only until the program ends."
          : "The password is kept in the system keyring, never in the settings file.";
      };
      keptText();
      const status = el("div", "console-status", d);
      health(status, cfg);
      const row = el("div", "choices", d);
      const save = el("button", "btn primary", row);
      save.type = "button";
      save.textContent = "Save and reconnect";
      save.addEventListener("click", async () => {
        const body = { ips: ips.value, v2_user: user.value.trim() };
        if (pass.value) body.v2_pass = pass.value;
        const r = await postOrSay("/sennheiser/config", null, JSON.stringify(body), "Not saved.");
        pass.value = "";
        if (!r) return;
        Toast.show(r.ok ? "Saved." : "Saved, but the Sennheiser backend could not start.");
        const fresh = await Api.get("/sennheiser/config").catch(() => null);
        if (fresh) Object.assign(cfg, fresh);
        pass.placeholder = passHint();
        keptText();
        health(status, cfg);
      });
      const probe = el("button", "btn", row);
      probe.type = "button";
      probe.textContent = "Probe SSC v2 receivers";
      const out = el("div", "", d);
      probe.addEventListener("click", async () => {
        probe.disabled = true;
        probe.textContent = "Probing…";
        const r = await Api.post("/sennheiser/diag", null, "{}", { timeout: 120000 }).catch(() => null);
        probe.disabled = false;
        probe.textContent = "Probe SSC v2 receivers";
        if (!r) Toast.show("The probe failed.");
        probes(out, r);
      });
    });
  }

  return { open };
})();
