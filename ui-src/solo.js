// Solo: listen to one card's audio on this device. A card patched to a host input gets a
// headphone button; the player takes 16-bit PCM frames over the /audiows socket, plays them
// through Web Audio a little behind real time (a jitter buffer of about 80 ms), shows the
// level and a volume, and comes back by itself after the phone was locked or the network
// dropped.
const Solo = (() => {
  const JITTER = 0.08;        // seconds queued ahead of the play head when (re)starting
  const MAX_AHEAD = 0.35;     // more than this queued: the phone fell behind, drop frames
  const SILENT_AFTER = 2500;  // ms without a frame: the input gives nothing
  const VOLUME_KEY = "cuelark.solo.volume";

  let player = null;   // the one running solo, or null

  // A headphone drawn inline: emoji fonts are missing on some hosts.
  const HEADPHONES = '<svg viewBox="0 0 24 24" width="1.1em" height="1.1em" aria-hidden="true" fill="none" stroke="currentColor" ' +
    'stroke-width="2.2" stroke-linecap="round"><path d="M4 15v-3a8 8 0 0 1 16 0v3"/><rect x="3" y="14" width="5" height="7" rx="1.5" fill="currentColor"/>' +
    '<rect x="16" y="14" width="5" height="7" rx="1.5" fill="currentColor"/></svg>';
  function labelled(button, text) {
    button.innerHTML = HEADPHONES;
    button.append(` ${text}`);
  }

  // --- the button on a card ---
  function attach(card, parent) {
    const b = el("button", "btn solo-btn", parent);
    b.type = "button";
    b.hidden = true;
    labelled(b, "Solo");
    b.setAttribute("aria-pressed", "false");
    b.addEventListener("click", (e) => {
      e.stopPropagation();
      if (player && player.key === card.key) stop();
      else start(card.key, card.displayName);
    });
    b.addEventListener("dblclick", (e) => e.stopPropagation());
    b.addEventListener("keydown", (e) => { if (e.key === "Enter") e.stopPropagation(); });   // not the card's own Enter
    card.soloBtn = b;
  }

  function update(card) {
    const patched = !!((App.status || {}).patches || {})[card.key];
    const b = card.soloBtn;
    if (!b) return;
    if (b.hidden === patched) b.hidden = !patched;
    const on = !!player && player.key === card.key;
    if (b.getAttribute("aria-pressed") !== String(on)) b.setAttribute("aria-pressed", String(on));
    b.setAttribute("aria-label", `${on ? "Stop listening to" : "Listen to"} ${card.displayName}`);
  }

  function refreshButtons() { for (const card of App.cards.values()) update(card); }

  // --- the player ---
  function socketUrl() {
    const proto = location.protocol === "https:" ? "wss:" : "ws:";
    return `${proto}//${location.host}${Api.url("/audiows")}`;
  }

  function start(key, name) {
    stop();
    const AC = window.AudioContext || window.webkitAudioContext;
    if (!AC) { Toast.show("This browser cannot play audio."); return; }
    const ctx = new AC({ latencyHint: "interactive" });
    const gain = ctx.createGain();
    const analyser = ctx.createAnalyser();
    analyser.fftSize = 1024;
    const saved = Number(localStorage.getItem(VOLUME_KEY));
    gain.gain.value = Number.isFinite(saved) && saved > 0 ? saved : 0.8;
    analyser.connect(gain);   // the meter shows the channel, whatever the volume
    gain.connect(ctx.destination);
    player = { key, name, ctx, gain, analyser, ws: null, rate: 0, next: 0, lastFrame: 0, retries: 0,
               retryTimer: 0, stopped: false, state: "Connecting…", ui: buildUi(key, name), raf: 0 };
    player.ui.volume.value = String(Math.round(gain.gain.value * 100));
    ctx.resume().catch(() => {});
    connect(player);
    player.raf = requestAnimationFrame(() => drawMeter(player));
    refreshButtons();
  }

  function stop() {
    const p = player;
    if (!p) return;
    player = null;
    p.stopped = true;
    clearTimeout(p.retryTimer);
    cancelAnimationFrame(p.raf);
    if (p.ws) { p.ws.onclose = null; try { p.ws.close(1000); } catch (_) { /* already closed */ } }
    p.ctx.close().catch(() => {});
    p.ui.root.remove();
    document.body.classList.remove("soloing");
    refreshButtons();
  }

  function setState(p, text, bad = false) {
    p.state = text;
    setText(p.ui.state, text);
    toggle(p.ui.root, "bad", bad);
  }

  function connect(p) {
    if (p.stopped) return;
    const ws = p.ws = new WebSocket(socketUrl());
    ws.binaryType = "arraybuffer";
    ws.onopen = () => ws.send(JSON.stringify({ key: p.key }));
    ws.onmessage = (e) => {
      if (typeof e.data === "string") {
        let msg = {};
        try { msg = JSON.parse(e.data); } catch (_) { /* not ours */ }
        if (msg.error) { endWith(p, msg.error === "no patch" ? "This card is not patched to an input" : msg.error); return; }
        if (msg.rate) {
          p.rate = msg.rate;
          p.retries = 0;
          p.lastFrame = performance.now();
          setState(p, `Listening · ${(msg.rate / 1000).toFixed(msg.rate % 1000 ? 1 : 0)} kHz`);
        }
        return;
      }
      if (p.rate) play(p, new Int16Array(e.data));
    };
    ws.onclose = () => {
      if (p.stopped || p.ws !== ws) return;
      p.ws = null;
      retry(p);
    };
  }

  // The stream went away (the phone slept, the host restarted, Wi-Fi blinked): try again with
  // a growing pause while the player stays open.
  function retry(p) {
    clearTimeout(p.retryTimer);
    const wait = Math.min(5000, 500 * 2 ** p.retries++);
    setState(p, "Reconnecting…", true);
    p.retryTimer = setTimeout(() => connect(p), document.hidden ? Math.max(wait, 2000) : wait);
  }

  function endWith(p, text) {
    p.stopped = true;
    if (p.ws) { p.ws.onclose = null; p.ws.close(1000); p.ws = null; }
    setState(p, text, true);
  }

  function play(p, pcm) {
    if (!pcm.length) return;
    p.lastFrame = performance.now();
    const ctx = p.ctx;
    if (ctx.state !== "running") { ctx.resume().catch(() => {}); return; }   // nothing to hear yet: drop, do not pile up
    const now = ctx.currentTime;
    // Too much queued (a burst after the phone lagged, or its clock runs slow): drop frames
    // until the queue is back to size. Too little (a gap): build the buffer up again.
    if (p.next > now + MAX_AHEAD) return;
    if (p.next < now + 0.005) p.next = now + JITTER;
    const buf = ctx.createBuffer(1, pcm.length, p.rate);
    const out = buf.getChannelData(0);
    for (let i = 0; i < pcm.length; i++) out[i] = pcm[i] / 32768;
    const src = ctx.createBufferSource();
    src.buffer = buf;
    src.connect(p.analyser);
    src.start(p.next);
    p.next += buf.duration;
  }

  const samples = new Float32Array(1024);
  function drawMeter(p) {
    if (p.stopped && player !== p) return;
    p.raf = requestAnimationFrame(() => drawMeter(p));
    p.analyser.getFloatTimeDomainData(samples);
    let peak = 0;
    for (let i = 0; i < samples.length; i++) peak = Math.max(peak, Math.abs(samples[i]));
    const db = peak > 0 ? 20 * Math.log10(peak) : -Infinity;
    const pct = Math.max(0, Math.min(100, Math.round((db + 60) * 100 / 60)));   // -60 dBFS .. 0 dBFS
    if (pct !== p.shown) {
      p.shown = pct;
      p.ui.fill.style.transform = `scaleX(${pct / 100})`;
      p.ui.meter.setAttribute("aria-valuenow", String(pct));
      setText(p.ui.db, pct > 0 ? `${Math.round(db)} dB` : "—");
    }
    if (!p.stopped && p.rate && p.ws && performance.now() - p.lastFrame > SILENT_AFTER)
      setState(p, "No audio from the input", true);
    else if (!p.stopped && p.rate && p.ui.root.classList.contains("bad") && performance.now() - p.lastFrame < 500)
      setState(p, `Listening · ${(p.rate / 1000).toFixed(p.rate % 1000 ? 1 : 0)} kHz`);
  }

  function buildUi(key, name) {
    const root = el("section", "solo-player", document.body);
    document.body.classList.add("soloing");   // room below the last cards
    root.setAttribute("aria-label", "Solo player");
    const top = el("div", "solo-top", root);
    const title = el("div", "solo-title", top);
    el("span", "solo-icon", title).innerHTML = HEADPHONES;
    const label = el("span", "solo-name", title);
    label.textContent = name || key;
    const stopBtn = button(top, "Stop", stop, "btn primary solo-stop");
    const state = el("div", "solo-state", root);
    state.setAttribute("role", "status");
    const row = el("div", "meter solo-meter", root);
    row.setAttribute("role", "meter");
    row.setAttribute("aria-label", "Solo level");
    row.setAttribute("aria-valuemin", "0");
    row.setAttribute("aria-valuemax", "100");
    row.setAttribute("aria-valuenow", "0");
    setText(el("span", "", row), "Level");
    const track = el("div", "track", row);
    const fill = el("div", "fill", track);
    const db = el("span", "val num", row);
    db.textContent = "—";
    const volRow = el("label", "solo-volume", root);
    el("span", "", volRow).textContent = "Volume";
    const volume = el("input", "", volRow);
    volume.type = "range";
    volume.min = "0";
    volume.max = "150";
    volume.step = "1";
    volume.setAttribute("aria-label", "Solo volume");
    volume.addEventListener("input", () => {
      if (!player) return;
      const v = Number(volume.value) / 100;
      player.gain.gain.setTargetAtTime(v, player.ctx.currentTime, 0.02);
      localStorage.setItem(VOLUME_KEY, String(v || 0.01));
    });
    // A tap on the player wakes audio that the browser suspended.
    root.addEventListener("pointerdown", () => { if (player && player.ctx.state !== "running") player.ctx.resume().catch(() => {}); });
    return { root, state, meter: row, fill, db, volume, label };
  }

  // Back from the lock screen or another app: wake the audio and the socket.
  function wake() {
    const p = player;
    if (!p || document.hidden) return;
    if (p.ctx.state !== "running") p.ctx.resume().catch(() => {});
    if (p.stopped) return;
    // A socket that slept through the lock may look open and carry nothing: start a fresh one.
    const stale = p.ws && p.ws.readyState === WebSocket.OPEN && p.rate && performance.now() - p.lastFrame > SILENT_AFTER;
    if (stale) { p.ws.onclose = null; p.ws.close(); p.ws = null; }
    if (!p.ws || p.ws.readyState > WebSocket.OPEN) { p.retries = 0; clearTimeout(p.retryTimer); p.ws = null; connect(p); }
  }
  document.addEventListener("visibilitychange", wake);
  window.addEventListener("pageshow", wake);
  window.addEventListener("online", wake);

  // --- the patch editor on a card's sheet ---
  function editor(form, key) {
    el("label", "", form).textContent = "Solo input";
    const row = el("div", "choices solo-patch", form);
    const device = el("select", "", row);
    device.setAttribute("aria-label", "Solo input device");
    const channel = el("select", "", row);
    channel.setAttribute("aria-label", "Solo input channel");
    const listen = el("button", "btn", row);
    listen.type = "button";
    labelled(listen, "Listen");
    listen.addEventListener("click", () => { Sheet.close(); start(key, App.cards.get(key)?.displayName || key); });
    const patch = () => ((App.status || {}).patches || {})[key] || null;
    let inputs = [{ index: "tone", name: "Test tone (1 kHz)", channels: 1, rate: 24000 }];

    const fillChannels = (count, chosen) => {
      channel.replaceChildren();
      for (let c = 1; c <= Math.max(1, count); c++) channel.append(new Option(`Channel ${c}`, String(c)));
      channel.value = String(Math.min(Math.max(1, chosen || 1), Math.max(1, count)));
      channel.hidden = count <= 1;
    };
    const chosenInput = () => inputs.find((i) => String(i.index) === device.value.split("|")[0]);
    const fill = () => {
      const p = patch();
      device.replaceChildren(new Option("Not patched", "none"));
      for (const i of inputs) {
        const text = i.index === "tone" ? i.name : `${i.name} (${i.channels} ch)`;
        device.append(new Option(text, `${i.index}|${i.name}`));
      }
      let value = "none";
      if (p) {
        const byName = p.name && inputs.find((i) => i.index !== "tone" && i.name === p.name);
        const byIndex = inputs.find((i) => String(i.index) === String(p.device));
        const found = byName || byIndex;
        if (found) value = `${found.index}|${found.name}`;
        else {   // the device is not there now; keep showing what the card is patched to
          value = `${p.device}|${p.name || ""}`;
          device.append(new Option(`${p.name || `Input ${p.device}`} (not found)`, value));
        }
      }
      device.value = value;
      const input = chosenInput();
      fillChannels(input ? input.channels : (p ? p.channel : 1), p ? p.channel : 1);
      listen.hidden = !p;
    };
    const save = async () => {
      const [dev, ...rest] = device.value.split("|");
      const query = { key, device: dev };
      if (dev !== "none") { query.channel = channel.value || "1"; if (dev !== "tone") query.name = rest.join("|"); }
      const r = await postOrSay("/audio/patch", query, null, "The solo input could not be saved.");
      if (!r || !r.ok) return;
      // The next status carries the patch; show it here and on the card at once.
      const s = App.status || {};
      s.patches = { ...(s.patches || {}) };
      if (dev === "none") delete s.patches[key];
      else s.patches[key] = { device: dev === "tone" || !/^\d+$/.test(dev) ? dev : Number(dev), channel: Number(query.channel) };
      listen.hidden = dev === "none";
      if (dev === "none" && player && player.key === key) stop();
      refreshButtons();
    };
    device.addEventListener("change", () => {
      const input = chosenInput();
      fillChannels(input ? input.channels : 1, 1);
      save();
    });
    channel.addEventListener("change", save);
    fill();
    Api.get("/audio/devices").then((d) => {
      if (Array.isArray(d.inputs) && d.inputs.length) inputs = d.inputs;
      if (device.isConnected) fill();
    }).catch(() => {});
  }

  return { attach, update, start, stop, editor, get playing() { return player ? player.key : null; } };
})();
