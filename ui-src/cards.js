// One card per channel. Elements are built once; updates touch only values that changed, and
// the meter bars move by transforms drawn in one animation frame for all cards.
class Card {
  constructor(key) {
    this.key = key;
    const root = this.root = el("article", "card");
    root.tabIndex = 0;
    root.dataset.key = key;
    this.tape = el("div", "tape", root);
    this.drag = el("button", "drag", root);
    this.drag.type = "button";
    this.drag.textContent = "⠿";
    this.drag.setAttribute("aria-label", "Drag to reorder");
    this.photo = el("img", "photo", root);
    this.photo.alt = "";
    this.photo.onerror = () => root.classList.remove("has-photo");
    const head = el("div", "head", root);
    this.name = el("div", "name", head);
    const sub = el("div", "sub", head);
    this.freq = el("span", "freq num", sub);
    this.model = el("span", "model", sub);
    this.group = el("span", "group", sub);
    // The card's own alert limits and a snooze that mutes it, small beside the group.
    this.own = el("span", "own-chip", sub);
    this.snoozed = el("span", "snooze-chip", sub);
    const body = el("div", "body", root);
    this.offline = el("div", "offline-note", body);
    this.badges = el("div", "badges", body);
    this.rf = Card.meter(body, "RF", "rf");
    this.af = Card.meter(body, "Audio", "af");
    this.facts = el("div", "facts", body);
    this.batt = el("span", "batt", this.facts);
    this.battBars = [];
    for (let i = 0; i < 5; i++) this.battBars.push(el("i", "", this.batt));
    this.battPct = el("span", "batt-pct num", this.facts);
    this.runtime = el("span", "num", this.facts);
    // Which antenna hears the pack, with a small level bar per antenna.
    this.ants = el("span", "ants", this.facts);
    this.antsLabel = el("span", "", this.ants);
    this.antsBars = el("span", "ant-bars", this.ants);
    this.extra = el("span", "", this.facts);
    this.air = el("span", "air", this.facts);
    this.forecast = el("div", "forecast", body);
    this.setForecast(Markers.cardForecast(key));   // a card that comes between two forecasts
    this.plotNote = el("div", "plot-note", body);   // the next scene's handover, the plan's drift
    this.setPlotNotes(Plot.cardNotes(key));
    Solo.attach(this, this.facts);
    this.photoUrl = "";
    this.badgeText = "";
    this.rfDbm = null;
    this.online = false;
  }

  update(ch, dev, chNum, ctx) {
    this.ch = ch;
    this.dev = dev;
    this.chNum = chNum;
    const online = this.online = ch.online === true;
    const kind = Fmt.kind(ch);
    const th = this.drawIdentity(ch, dev, chNum, ctx, kind);
    this.drawPhoto(ctx);
    const stale = this.drawState(ch, dev, ctx, online);
    this.drawBadges(ch, online, stale);
    this.drawMeters(ch, ctx, th, online, kind);
    this.drawBattery(ch, th, online, kind);
    setText(this.extra, online ? Card.extraFacts(ch, kind).join(" · ") : "");
    this.drawAir(ch, online, kind);
    Solo.update(this);
  }

  // Name, frequency, model, group, tape and own limits; the card's thresholds.
  drawIdentity(ch, dev, chNum, ctx, kind) {
    this.displayName = ctx.labels[this.key] || ch.name || this.key;
    setText(this.name, this.displayName);
    this.root.setAttribute("aria-label", this.displayName);
    // A charger has no carrier; its bays show no frequency.
    setText(this.freq, kind === "batt" ? "" : ch.frequency || "");
    this.freq.hidden = kind === "batt";
    setText(this.model, `${dev.model || ""} · ch ${chNum}`);
    const group = ctx.groups[this.key] || "";
    setText(this.group, group);
    this.group.hidden = !group;
    this.tape.style.background = ctx.colors[this.key] || "";
    const th = this.limits = Alerts.limitsFor(this.key, group, ctx.thresholds);
    this.drawOwn(th, Alerts.snoozeFor(this.key, group, ctx.now));
    return th;
  }

  drawPhoto(ctx) {
    const stamp = ctx.photos[Fmt.safeKey(this.key)];
    const url = stamp ? Api.url("/photo", { key: this.key, v: stamp }) : "";
    if (url === this.photoUrl) return;
    this.photoUrl = url;
    if (url) this.photo.src = url;
    toggle(this.root, "has-photo", !!url);
  }

  // Offline, an empty bay and a channel without fresh samples each say so in words; the
  // seconds without data (null while fresh).
  drawState(ch, dev, ctx, online) {
    const empty = !online && Fmt.emptyBay(ch, dev);
    const stale = Fmt.staleFor(ch);
    toggle(this.root, "offline", !online && !empty);
    toggle(this.root, "empty-bay", empty);
    toggle(this.root, "stale", stale !== null);
    const fault = Fmt.fault(dev);
    toggle(this.root, "fault", online && !!fault && stale === null);
    if (empty) setText(this.offline, "EMPTY BAY");
    else if (!online) setText(this.offline, Fmt.trouble(ch, dev, ctx.now));
    else if (stale !== null) setText(this.offline, `No data for ${Fmt.span(stale)}`);
    else setText(this.offline, fault);
    return stale;
  }

  drawBadges(ch, online, stale) {
    const flags = online ? (ch.flags || []) : [];
    // A mute is the show's choice, not a fault: its badge is its own colour, beside the alerts.
    const badges = flags.map((f) => [Fmt.flagText(f, ch), f === "batt" ? "badge warn" : `badge flag-${f}`]);
    if (online && ch.tx_muted === true) badges.push(["TX MUTED", "badge mute"]);
    if (online && ch.rx_muted === true) badges.push(["RX MUTED", "badge mute"]);
    const badgeText = badges.map(([t]) => t).join("|");
    if (badgeText !== this.badgeText) {
      this.badgeText = badgeText;
      this.badges.replaceChildren(...badges.map(([text, cls]) => {
        const b = el("span", cls);
        b.textContent = text;
        return b;
      }));
    }
    const hard = flags.some((f) => f !== "batt");
    toggle(this.root, "alert", hard);
    toggle(this.root, "warnonly", !hard && (flags.length > 0 || stale !== null));
  }

  drawMeters(ch, ctx, th, online, kind) {
    const meters = kind === "mic";
    this.rf.row.hidden = !meters;
    this.af.row.hidden = !meters;
    if (!meters) return;
    this.rf.mark.style.left = `${th.rf}%`;
    this.af.mark.style.left = `${ctx.thresholds.clip}%`;
    this.af.track.style.setProperty("--clip", `${ctx.thresholds.clip}%`);
    // Offline, the last values are not shown: nothing is known now.
    if (!online) this.setMeters(null, null, null);
    else if (!ctx.metersFresh) this.setMeters(ch.audio_level, ch.rf_level, ch.rf_dbm);
  }

  // Bars, percent and type, runtime and the antennas.
  drawBattery(ch, th, online, kind) {
    const bars = online && Fmt.isNum(ch.battery) ? ch.battery : null;
    this.batt.hidden = bars === null;
    if (bars !== null) {
      this.battBars.forEach((b, i) => toggle(b, "on", i < bars));
      toggle(this.batt, "low", bars <= th.batt);
      this.batt.setAttribute("aria-label", `battery ${bars} of 5 bars`);
    }
    const pct = online && kind !== "batt" && Fmt.isNum(ch.battery_percent) ? `${ch.battery_percent}%` : "";
    setText(this.battPct, [pct, online && kind !== "batt" ? ch.battery_type || "" : ""].filter((t) => t).join(" "));
    this.battPct.hidden = !this.battPct.textContent;
    setText(this.runtime, !online ? (kind === "mic" ? "Battery —" : "") : Fmt.runtime(ch.battery_runtime));
    this.drawAntennas(online ? ch : {});
  }

  // An in-ear transmitter's ON AIR or RF MUTED.
  drawAir(ch, online, kind) {
    this.air.hidden = kind !== "iem" || !online;
    if (kind !== "iem") return;
    setText(this.air, ch.on_air === false ? "RF MUTED" : "ON AIR");
    toggle(this.air, "on", ch.on_air !== false);
    toggle(this.air, "off", ch.on_air === false);
  }

  // "own limits" when the card or its group sets its thresholds; "snoozed" while its alerts are
  // muted. The words say it, the title says what.
  drawOwn(th, snooze) {
    this.own.hidden = !th.own;
    if (th.own) {
      setText(this.own, "own limits");
      const what = `${th.own === "group" ? "The group's limits" : "Own limits"}: low RF below ${th.rf} %, low battery at ${th.batt} bars`;
      if (this.own.title !== what) this.own.title = what;
    }
    this.snoozed.hidden = !snooze;
    if (snooze) {
      setText(this.snoozed, "snoozed");
      const what = `Alerts snoozed ${Alerts.snoozeText(snooze)}${snooze.group ? ` (group ${snooze.group})` : ""}`;
      if (this.snoozed.title !== what) this.snoozed.title = what;
    }
  }

  // The battery forecast: a line only for a pack that will not last to the show's end.
  setForecast(f) {
    const text = f && f.lasts === false ? `⚠ ${f.text}` : "";
    setText(this.forecast, text);
    this.forecast.hidden = !text;
  }

  // What the show's plans say about the card: the next scene's handover, a drift from the plan.
  setPlotNotes(lines) {
    const text = (lines || []).join(" · ");
    setText(this.plotNote, text);
    this.plotNote.hidden = !text;
  }

  // One meter row: label, track with its fill and threshold mark (and the audio peak), value.
  static meter(parent, label, cls) {
    const row = el("div", `meter ${cls}`, parent);
    row.setAttribute("role", "meter");
    row.setAttribute("aria-label", label);
    row.setAttribute("aria-valuemin", "0");
    row.setAttribute("aria-valuemax", "100");
    setText(el("span", "", row), label);
    const track = el("div", "track", row);
    const fill = el("div", "fill", track);
    const mark = el("div", "mark", track);
    const peak = cls === "af" ? el("div", "peak", track) : null;
    const val = el("span", "val num", row);
    return { row, track, fill, mark, peak, val, level: null, shown: -1, peakLevel: 0, peakAt: 0 };
  }

  // "ANT B" and one small bar per antenna, the active one lit; hidden when nothing is known.
  drawAntennas(ch) {
    const levels = Array.isArray(ch.antenna_levels) ? ch.antenna_levels.filter(Fmt.isNum) : [];
    const active = Fmt.isNum(ch.active_antenna) ? ch.active_antenna : null;
    this.ants.hidden = !levels.length && active === null;
    if (this.ants.hidden) return;
    setText(this.antsLabel, active === null ? "ANT —" : `ANT ${Card.antennaLetter(active)}`);
    const shown = `${levels.join(",")}|${active}`;
    if (this.antsBars.dataset.shown === shown) return;
    this.antsBars.dataset.shown = shown;
    this.antsBars.replaceChildren(...levels.map((v, i) => {
      const bar = el("i", i + 1 === active ? "on" : "");
      bar.style.setProperty("--level", `${Math.max(0, Math.min(100, v))}%`);
      return bar;
    }));
    this.ants.setAttribute("aria-label", `antenna ${active === null ? "unknown" : Card.antennaLetter(active)}; levels ${levels.map((v, i) => `${Card.antennaLetter(i + 1)} ${v}%`).join(", ")}`);
  }

  static antennaLetter(n) { return "ABCD"[n - 1] || String(n); }

  // The sheet's words for the antennas: "B active · A 40% · B 60%".
  static antennaText(ch) {
    const levels = Array.isArray(ch.antenna_levels) ? ch.antenna_levels : [];
    const parts = Fmt.isNum(ch.active_antenna) ? [`${Card.antennaLetter(ch.active_antenna)} active`] : [];
    levels.forEach((v, i) => { if (Fmt.isNum(v)) parts.push(`${Card.antennaLetter(i + 1)} ${v}%`); });
    return parts.join(" · ");
  }

  // Quality, antenna, ShowLink, TX power and the charge state, as far as reported.
  static extraFacts(ch, kind) {
    const extra = [];
    if (Fmt.isNum(ch.q_level)) extra.push(`Q ${ch.q_level}`);
    // The antenna word, unless the antennas are drawn with their levels.
    if (ch.antenna && !Fmt.isNum(ch.active_antenna)) extra.push(ch.antenna === "XX" ? "ANT —" : `ANT ${ch.antenna.replace(/X/g, "")}`);
    if (Fmt.isNum(ch.showlink)) extra.push(`LINK ${ch.showlink}`);
    if (kind === "iem" && ch.tx_power) extra.push(ch.tx_power);
    if (kind === "batt") {
      if (Fmt.isNum(ch.charge_percent)) extra.push(`${ch.charge_percent}%`);
      if (ch.charge_status) extra.push(ch.charge_status);
      if (Fmt.isNum(ch.time_to_full) && ch.time_to_full > 0) extra.push(`full in ${Fmt.runtime(ch.time_to_full)}`);
    }
    return extra;
  }

  // A value that is not a number shows as absent ("—"), never as 0 or "undefined".
  setMeters(af, rf, dbm) {
    this.af.level = Fmt.isNum(af) ? af : null;
    this.rf.level = Fmt.isNum(rf) ? rf : null;
    this.rfDbm = Fmt.isNum(dbm) ? dbm : null;
  }

  // Called once per animation frame.
  draw(now) {
    for (const m of [this.rf, this.af]) {
      if (m.row.hidden) continue;
      const shown = m === this.rf ? `${m.level}|${this.rfDbm}` : m.level;
      if (shown !== m.shown) {
        m.shown = shown;
        const absent = m.level === null;
        const pct = absent ? 0 : Math.max(0, Math.min(100, m.level));
        // Audio zones stay put on the track; a cover slides off them as the level rises.
        m.fill.style.transform = m === this.af ? `translateX(${pct}%)` : `scaleX(${pct / 100})`;
        toggle(m.row, "absent", absent);
        m.row.setAttribute("aria-valuenow", String(pct));
        if (absent) m.row.setAttribute("aria-valuetext", "no reading");
        else m.row.removeAttribute("aria-valuetext");
        setText(m.val, absent ? "—" : m === this.rf && this.rfDbm !== null ? `${this.rfDbm} dBm` : `${m.level}%`);
      }
      if (m.peak) {
        // The peak mark holds for a second, then falls back to the level.
        const level = m.level ?? 0;
        if (level >= m.peakLevel || now - m.peakAt > 1000) { m.peakLevel = level; m.peakAt = now; }
        m.peak.style.transform = `translateX(${Math.min(100, m.peakLevel)}%)`;
      }
    }
  }
}
