// A card's sheet: its values, its person (name, tape colour, group, photo), swap, identify,
// the timeline of the last minutes to hours, and clear-frequency suggestions (one applied as
// the planned frequency shows here).
const CardSheet = (() => {
  const TAPE_COLOURS = [
    ["#e53935", "red"], ["#fb8c00", "orange"], ["#fdd835", "yellow"], ["#43a047", "green"], ["#1e88e5", "blue"],
    ["#8e24aa", "purple"], ["#ec407a", "pink"], ["#ffffff", "white"], ["#9e9e9e", "grey"], ["#6d4c41", "brown"],
  ];

  // The photo as a small square JPEG: the centre of the picture, at most 480 px, made in the
  // browser so a phone uploads tens of kilobytes, not a camera original.
  async function squareJpeg(file, size = 480) {
    const bitmap = await createImageBitmap(file);
    const side = Math.min(bitmap.width, bitmap.height);
    const out = Math.min(size, side);
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = out;
    canvas.getContext("2d").drawImage(bitmap, (bitmap.width - side) / 2, (bitmap.height - side) / 2, side, side, 0, 0, out, out);
    return new Promise((resolve) => canvas.toBlob(resolve, "image/jpeg", 0.85));
  }

  // The value the host holds for this card now (the last status), which a field shows again
  // when its change was not kept.
  function stored(map, key) { return ((App.status || {})[map] || {})[key] || ""; }

  // The card's values, one row each; offline, the last readings are left out.
  function detailRows(d, card, s) {
    const key = card.key;
    const ch = card.ch || {};
    const dl = el("dl", "detail-rows", d);
    const rows = [["Card", key], ["Receiver", `${card.dev?.model || ""} · ch ${card.chNum}`], ["Frequency", ch.frequency],
      ["RF", Fmt.isNum(ch.rf_level) ? `${ch.rf_level}%${Fmt.isNum(ch.rf_dbm) ? ` (${ch.rf_dbm} dBm)` : ""}` : null],
      ["Audio", Fmt.isNum(ch.audio_level) ? `${ch.audio_level}%` : null],
      ["Battery", Fmt.isNum(ch.battery) || Fmt.isNum(ch.battery_percent)
        ? [Fmt.isNum(ch.battery) ? `${ch.battery} of 5` : "", Fmt.isNum(ch.battery_percent) ? `${ch.battery_percent}%` : "",
          ch.battery_type || "", Fmt.runtime(ch.battery_runtime)].filter((t) => t).join(" · ") : ch.battery],
      ["Transmitter", [ch.tx_model, ch.tx_rf_power ? `RF ${ch.tx_rf_power}` : "", ch.tx_muted ? "muted" : ""].filter((t) => t).join(" · ")],
      ["Band", ch.rf_band],
      ["Antennas", Card.antennaText(ch)],
      ["RF check", ch.rf ? `${ch.rf.risk} (margin ${ch.rf.margin_db ?? "?"} dB)` : null],
      ["Planned frequency", Rf.planned(key) ? `${Rf.planned(key)} MHz (on this screen)` : null],
      ["State", ch.online ? (Fmt.staleFor(ch) !== null ? `online · no data for ${Fmt.span(ch.stale_s)}` : "online")
        : Fmt.trouble(ch, card.dev, s.now) || "EMPTY BAY"]];
    // Offline, the last readings are not shown as if they were current.
    const absent = new Set(ch.online ? [] : ["RF", "Audio", "Battery", "Transmitter", "Antennas"]);
    if (Fmt.kind(ch) === "batt") absent.add("Frequency");
    for (const [k, v] of rows) {
      if (absent.has(k)) continue;
      if (v === null || v === undefined || v === "") continue;
      el("dt", "", dl).textContent = k;
      el("dd", "num", dl).textContent = String(v);
    }
  }

  // The name on the card; the sheet's title follows a kept one.
  function nameField(form, card, s) {
    const key = card.key;
    const ch = card.ch || {};
    const name = field(form, "Name on the card", el("input", "text"));
    name.maxLength = window.CUELARK_SERVER.limits.label;
    name.value = (s.labels || {})[key] || "";
    name.placeholder = ch.name || "";
    name.addEventListener("change", async () => {
      if (await postOrSay("/label", { key, name: name.value }, null, "The name could not be saved."))
        setText(document.getElementById("sheet-title"), name.value.trim() || ch.name || key);
      else name.value = stored("labels", key);
    });
  }

  // The tape colours, no tape, and a colour picker for any other.
  function tapePalette(form, card, s) {
    const key = card.key;
    el("label", "", form).textContent = "Tape colour";
    const palette = el("div", "choices palette", form);
    const current = (s.colors || {})[key] || "";
    for (const [hex, word] of [...TAPE_COLOURS, ["none", "no tape"]]) {
      const b = el("button", "swatch", palette);
      b.type = "button";
      b.style.background = hex === "none" ? "transparent" : hex;
      b.setAttribute("aria-label", word);
      b.setAttribute("aria-pressed", String(current.toLowerCase() === hex || (hex === "none" && !current)));
      // Either way the sheet opens again: with the new colour, or with the one the host kept.
      b.addEventListener("click", async () => { await postOrSay("/color", { key, c: hex }, null, "Not a colour."); open(card); });
    }
    const custom = el("input", "", palette);
    custom.type = "color";
    custom.setAttribute("aria-label", "Other colour");
    custom.value = /^#[0-9a-f]{6}$/i.test(current) ? current : "#f5b301";
    custom.addEventListener("change", async () => {
      if (!(await postOrSay("/color", { key, c: custom.value }, null, "Not a colour."))) open(card);
    });
  }

  // The group, with the groups already named to choose from.
  function groupField(form, key, s) {
    const group = field(form, "Group", el("input", "text"));
    group.maxLength = window.CUELARK_SERVER.limits.group;
    group.value = (s.groups || {})[key] || "";
    group.setAttribute("list", "group-names");
    const names = el("datalist", "", form);
    names.id = "group-names";
    for (const g of new Set(Object.values(s.groups || {}))) el("option", "", names).value = g;
    group.addEventListener("change", async () => {
      if (!(await postOrSay("/group", { key, g: group.value }, null, "The group could not be saved."))) group.value = stored("groups", key);
    });
  }

  // Take or choose a photo (sent as a small square), or remove it.
  function photoRow(form, key) {
    el("label", "", form).textContent = "Photo";
    const row = el("div", "choices", form);
    const take = el("label", "btn", row);
    take.textContent = "Take or choose a photo";
    const file = el("input", "", take);
    file.type = "file";
    file.accept = "image/*";
    file.setAttribute("capture", "user");
    file.hidden = true;
    file.addEventListener("change", async () => {
      if (!file.files[0]) return;
      const blob = await squareJpeg(file.files[0]);
      if (await postOrSay("/photo", { key }, blob, "The photo could not be uploaded.")) Toast.show("Photo saved");
    });
    button(row, "Remove photo", () => postOrSay("/photo", { key, clear: "1" }, null, "The photo could not be removed."));
  }

  // Swap the performer (name and photo) with another card.
  function swapRow(form, key) {
    el("label", "", form).textContent = "Swap the performer with";
    const row = el("div", "choices", form);
    const other = el("select", "", row);
    other.setAttribute("aria-label", "Card to swap with");
    other.append(new Option("Choose a card…", ""));
    for (const [k, c] of App.cards) if (k !== key) other.append(new Option(`${c.displayName} (${k})`, k));
    const swap = button(row, "Swap name and photo");
    swap.addEventListener("click", async () => {
      if (!other.value) return;
      const r = await postOrSay("/swap", { a: key, b: other.value }, null, "The swap did not work.");
      if (r && r.ok) { Toast.show("Swapped"); Sheet.close(); }
    });
  }

  // Zoom for touch screens, where a drag across the plot scrolls the sheet; a mouse drags
  // across the plot to zoom and double-clicks to see the whole span again.
  function zoomButtons(spans, chart) {
    for (const [text, factor] of [["Zoom in", 0.5], ["Zoom out", 2]]) {
      const b = button(spans, text);
      b.addEventListener("click", () => {
        const u = chart()?.get();
        if (!u) return;
        const { min, max } = u.scales.x;   // the newest moment stays in view
        u.setScale("x", { min: max - Math.max(10, (max - min) * factor), max });
      });
    }
  }

  // The timeline of the last 10 minutes to 24 hours, with the battery forecast above it.
  function timelinePanel(history, key) {
    el("label", "", history).textContent = "Timeline";
    const drawForecast = Markers.forecastLine(history, key);
    const spans = el("div", "choices", history);
    const timeline = el("div", "timeline", history);
    let chart = null;
    // The lines are the card's own limits, and follow a change of them while the sheet is open.
    const limits = () => Alerts.limitsFor(key, ((App.status || {}).groups || {})[key] || "", (App.status || {}).thresholds || {});
    Alerts.onOverrides(() => {
      if (!timeline.isConnected) return false;
      chart?.get()?.redraw(false, false);
      return true;
    });
    const show = async (mins) => {
      for (const b of spans.children) if (b.dataset.mins) b.setAttribute("aria-pressed", String(Number(b.dataset.mins) === mins));
      chart?.destroy();
      chart = null;
      drawForecast();
      try {
        const [points, marks] = await Promise.all([Api.get("/history", { mins }), Markers.list(mins)]);
        chart = Charts.timeline(timeline, points[key], mins, limits, Markers.forCard(marks, key));
      } catch (e) { timeline.textContent = "The history could not be read."; }
    };
    for (const [mins, text] of [[10, "10 min"], [60, "1 h"], [240, "4 h"], [1440, "24 h"]]) {
      const b = button(spans, text);
      b.dataset.mins = mins;
      b.addEventListener("click", () => show(mins));
    }
    zoomButtons(spans, () => chart);
    show(10);
  }

  // Identify, suggest a frequency, mark, the charger bays (for a bay) and hide.
  function actionRow(d, card) {
    const key = card.key;
    const actions = el("div", "row", d);
    const ident = button(actions, "Identify (flash)");
    ident.addEventListener("click", async () => {
      const r = await postOrSay("/identify", { key }, null, "The receiver did not answer.");
      Toast.show(r && r.ok ? "Flashing the receiver" : "This receiver cannot flash");
    });
    button(actions, "Suggest a frequency", () => Rf.openSuggest(card));
    button(actions, "Mark this card", () => Markers.open(card));
    if (Fmt.kind(card.ch || {}) === "batt") button(actions, "Every charger bay", () => Chargers.open());
    button(actions, "Hide card", () => { View.hide(key); Sheet.close(); });
  }

  function open(card) {
    const key = card.key;
    const s = App.status || {};
    Sheet.open(card.displayName, (d) => {
      d.classList.add("wide");
      d.dataset.card = key;   // the title follows a rename (render keeps it current)
      detailRows(d, card, s);
      // The timeline first: it is what a sheet is opened for during a show.
      const history = el("div", "history", d);
      const form = el("div", "edit", d);
      Alerts.sheetControls(form, key, (s.groups || {})[key] || "");
      nameField(form, card, s);
      tapePalette(form, card, s);
      groupField(form, key, s);
      photoRow(form, key);
      swapRow(form, key);
      Solo.editor(form, key);
      G3.cardButton(form, card);
      timelinePanel(history, key);
      actionRow(d, card);
    });
  }

  return { open };
})();
