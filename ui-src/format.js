// Display texts for channel values.
const Fmt = {
  isNum: (v) => typeof v === "number" && isFinite(v),
  runtime(min) {
    if (!Fmt.isNum(min)) return "";
    const h = Math.floor(min / 60), m = Math.round(min % 60);
    return h ? (m ? `${h} h ${m} m` : `${h} h`) : `${m} m`;
  },
  ago(seconds) {
    if (!Fmt.isNum(seconds) || seconds < 0) return "";
    if (seconds < 60) return `${Math.round(seconds)} s ago`;
    if (seconds < 3600) return `${Math.round(seconds / 60)} min ago`;
    return `${Math.round(seconds / 3600)} h ago`;
  },
  safeKey: (key) => key.replace(/[^\p{L}\p{N}]/gu, "_"),
  FLAG_TEXT: { rf: "LOW RF", clip: "CLIP", batt: "LOW BATT", rfint: "RF INTERFERENCE" },
  flagText(flag, ch) { return flag === "tv" ? `TV CH ${ch.tv_channel ?? ""}`.trim() : (Fmt.FLAG_TEXT[flag] || flag.toUpperCase()); },
  kind(ch) {
    if (ch.iem) return "iem";
    if ("charge_status" in ch || "charge_percent" in ch || ch.charger) return "batt";
    return "mic";
  },
};
