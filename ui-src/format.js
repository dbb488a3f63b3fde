// Display texts for channel values.
const Fmt = {
  isNum: (v) => typeof v === "number" && isFinite(v),
  runtime(min) {
    if (!Fmt.isNum(min)) return "";
    const h = Math.floor(min / 60), m = Math.round(min % 60);
    return h ? (m ? `${h} h ${m} m` : `${h} h`) : `${m} m`;
  },
  // "8 s", "3 min", "2 h": how long something has lasted.
  span(seconds) {
    if (!Fmt.isNum(seconds) || seconds < 0) return "";
    if (seconds < 60) return `${Math.round(seconds)} s`;
    if (seconds < 3600) return `${Math.round(seconds / 60)} min`;
    return `${Math.round(seconds / 3600)} h`;
  },
  ago(seconds) { const s = Fmt.span(seconds); return s && `${s} ago`; },
  safeKey: (key) => key.replace(/[^\p{L}\p{N}]/gu, "_"),
  FLAG_TEXT: { rf: "LOW RF", clip: "CLIP", batt: "LOW BATT", rfint: "RF INTERFERENCE", nodata: "NO DATA",
    crypt: "ENCRYPTION", unreg: "UNREGISTERED", afloss: "AUDIO LOST, RF FINE" },
  // At or below this the receiver hears no transmitter (the host's rule for "RF lost").
  TX_FLOOR_DBM: -90,
  // Low RF from a receiver at its floor: the pack is gone, not weak.
  rfLost: (ch) => Fmt.isNum(ch.rf_level) && (Fmt.isNum(ch.rf_dbm) ? ch.rf_dbm <= Fmt.TX_FLOOR_DBM : ch.rf_level === 0),
  flagText(flag, ch) {
    if (flag === "tv") return `TV CH ${ch.tv_channel ?? ""}`.trim();
    if (flag === "rf" && Fmt.rfLost(ch)) return "RF LOST";
    return Fmt.FLAG_TEXT[flag] || flag.toUpperCase();
  },
  // An online channel whose unit has sent nothing for it lately (seconds, or null): the host
  // says so, by its own silence setting.
  staleFor: (ch) => (ch.online === true && Fmt.isNum(ch.stale_s) ? ch.stale_s : null),
  // A charger bay with no battery in it: not an offline microphone. A charger that cannot be
  // reached shows its bays offline.
  emptyBay: (ch, dev) => Fmt.kind(ch) === "batt" && (dev || {}).online !== false &&
    (String(ch.detected || "").toUpperCase() === "NO" || ch.charge_status === "Empty"),
  // What is wrong with a channel, in words, for the alert count and the trouble list; null
  // when it is fine. An empty charger bay is fine.
  trouble(ch, dev, now) {
    const fault = Fmt.fault(dev);
    if (ch.online !== true) {
      if (Fmt.emptyBay(ch, dev)) return null;
      const seen = Fmt.isNum(ch.last_seen) && Fmt.isNum(now) ? Fmt.ago(now - ch.last_seen) : "";
      return `${seen ? `OFFLINE · seen ${seen}` : "OFFLINE · not seen since start"}${fault ? ` · ${fault}` : ""}`;
    }
    if (fault) return fault;
    const stale = Fmt.staleFor(ch);
    const flags = (ch.flags || []).filter((f) => stale === null || f !== "nodata").map((f) => Fmt.flagText(f, ch));
    if (stale !== null) flags.unshift(`No data for ${Fmt.span(stale)}`);
    return flags.length ? flags.join(" · ") : null;
  },
  // Why the unit cannot be read, with what to do ("certificate changed: trust the new
  // certificate in Settings"), or "".
  fault: (dev) => ((dev || {}).fault && dev.fault.text ? `${dev.fault.text}: ${dev.fault.action}` : ""),
  kind(ch) {
    if (ch.iem) return "iem";
    if ("charge_status" in ch || "charge_percent" in ch || ch.charger) return "batt";
    return "mic";
  },
};
