// The shared card view: size, sort, type filter, custom order and hidden cards, and the sheets
// that change them. The server keeps it, so every change goes through POST /view and every
// client follows /status.
const View = (() => {
  const SORTS = [
    ["custom", "Custom (drag)"], ["alert", "Alerts first"], ["name", "Name"],
    ["device", "Device"], ["rf", "RF low→high"], ["batt", "Battery low→high"],
  ];
  const SIZES = [["s", "Small"], ["m", "Medium"], ["l", "Large"], ["a", "Auto-fit (fill screen)"]];
  const TYPES = [["mic", "Microphones"], ["iem", "In-ear"], ["batt", "Chargers"]];
  let current = { hidden: [], order: [], size: "m", sortMode: "custom", type: [] };
  let onChange = () => {};

  const num = (v, missing) => (Fmt.isNum(v) ? v : missing);
  const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });

  // Entries are {key, ch, name, index}; index is the device-map order.
  function sortEntries(entries, view) {
    const by = {
      custom: (() => {
        const pos = new Map((view.order || []).map((k, i) => [k, i]));
        return (a, b) => (pos.get(a.key) ?? 1e9 + a.index) - (pos.get(b.key) ?? 1e9 + b.index);
      })(),
      alert: (a, b) => {
        const rank = (e) => (e.ch.online ? ((e.ch.flags || []).length ? 0 : 2) : 1);
        return rank(a) - rank(b) || a.index - b.index;
      },
      name: (a, b) => collator.compare(a.name, b.name) || a.index - b.index,
      device: (a, b) => a.index - b.index,
      rf: (a, b) => num(a.ch.rf_level, 1e9) - num(b.ch.rf_level, 1e9) || a.index - b.index,
      batt: (a, b) => num(a.ch.battery, 1e9) - num(b.ch.battery, 1e9) || a.index - b.index,
    }[view.sortMode] || ((a, b) => a.index - b.index);
    return entries.slice().sort(by);
  }

  function visible(entries, view) {
    const hidden = new Set(view.hidden || []);
    const types = view.type || [];
    return entries.filter((e) => !hidden.has(e.key) && (!types.length || types.includes(Fmt.kind(e.ch))));
  }

  async function patch(p) {
    try {
      const r = await Api.post("/view", {}, JSON.stringify(p));
      set(r.view);
    } catch (e) {
      Toast.show((e.body && e.body.error) || "The view could not be changed.");
    }
  }

  function set(view) {
    if (!view) return;
    const changed = JSON.stringify(view) !== JSON.stringify(current);
    current = view;
    if (changed) onChange(view);
  }

  function cycle(list, value) {
    const codes = list.map(([c]) => c);
    return codes[(codes.indexOf(value) + 1) % codes.length];
  }

  // Fits every visible card into the grid's room. The page gives the grid all the height the
  // bar, a notice above it and the banner or phone's bar below leave (body.fit), so the room is
  // the grid's own box, and a watch on that box fits again whenever something takes or gives
  // back room. Tries each column count and keeps the one that lets the cards be largest, then
  // finds by halving the largest scale at which the cards as they really are (a badge, a photo
  // or a long name makes a row taller than a usual card, a wrapped line jumps) end above the
  // room's foot. Cards are laid out in em, so the scale is a font size.
  const BASE_W = 300, BASE_H = 176, MIN_SCALE = 0.45, MAX_SCALE = 2.2, STEP = 1.01;
  let fitted = { grid: null, count: 0 };
  let roomWatch = null;

  function autoFit(grid, count) {
    document.body.classList.add("fit");
    fitted = { grid, count };
    if (!roomWatch) {
      roomWatch = new ResizeObserver(() => { if (fitted.grid) fit(fitted.grid, fitted.count); });
      roomWatch.observe(grid);
    }
    fit(grid, count);
  }

  function endFit(grid) {
    document.body.classList.remove("fit");
    grid.style.removeProperty("--scale");
    fitted = { grid: null, count: 0 };
  }

  function fit(grid, count) {
    const cs = getComputedStyle(grid);
    const gap = parseFloat(cs.rowGap) || 0;
    const W = grid.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
    const H = grid.clientHeight - parseFloat(cs.paddingTop) - parseFloat(cs.paddingBottom);
    let best = { scale: 0, cols: 1, widest: 0 };
    for (let cols = 1; cols <= Math.max(1, count); cols++) {
      const rows = Math.ceil(count / cols);
      const cw = (W - gap * (cols - 1)) / cols, ch = (H - gap * (rows - 1)) / rows;
      const scale = Math.min(cw / BASE_W, ch / BASE_H);
      if (scale > best.scale) best = { scale, cols, widest: cw / BASE_W };
    }
    const top = Math.max(MIN_SCALE, Math.min(MAX_SCALE, best.widest));   // wider cards are cut
    const cols = String(best.cols);
    const now = parseFloat(grid.style.getPropertyValue("--scale"));
    const same = grid.style.getPropertyValue("--cols") === cols && now >= MIN_SCALE && now <= top;
    grid.style.setProperty("--cols", cols);
    const fits = (scale) => {
      grid.style.setProperty("--scale", scale.toFixed(3));
      return usedHeight(grid) <= H + 0.5;
    };
    // A steady room: the scale already set still fits, and a step more would not.
    if (same && fits(now) && (now * STEP > top || !fits(now * STEP))) { fits(now); return; }
    if (fits(top)) return;
    let lo = MIN_SCALE, hi = top;
    const guess = same ? now : Math.max(MIN_SCALE, Math.min(top, best.scale));
    if (guess > lo && guess < hi) { if (fits(guess)) lo = guess; else hi = guess; }
    while (hi > lo * STEP) {
      const mid = (lo + hi) / 2;
      if (fits(mid)) lo = mid; else hi = mid;
    }
    fits(lo);   // at the least scale, a room too small for every card scrolls
  }

  // From the top of the first card (or group header) to the foot of the lowest one.
  function usedHeight(grid) {
    const items = grid.children;
    if (!items.length) return 0;
    const top = items[0].getBoundingClientRect().top;
    let bottom = top;
    for (const item of items) bottom = Math.max(bottom, item.getBoundingClientRect().bottom);
    return bottom - top;
  }

  function choices(parent, label, list, current, pick) {
    const l = el("label", "", parent);
    l.textContent = label;
    const box = el("div", "choices", parent);
    box.setAttribute("role", "group");
    box.setAttribute("aria-label", label);
    for (const [code, text] of list) {
      const b = button(box, text);
      b.setAttribute("aria-pressed", String(current(code)));
      b.addEventListener("click", () => pick(code));
    }
  }

  function hiddenList(d) {
    const view = View.get();
    const list = el("ul", "hidden-list", d);
    if (!(view.hidden || []).length) {
      const p = el("p", "hint", d);
      p.textContent = "No hidden cards.";
      return;
    }
    for (const key of view.hidden) {
      const li = el("li", "", list);
      const card = App.cards.get(key);
      const name = el("span", "", li);
      name.textContent = card ? `${card.displayName} (${key})` : key;
      button(li, "Show", async () => { await View.unhide(key); openHidden(); });
    }
  }

  function openHidden() { Sheet.open("Hidden cards", hiddenList); }

  // The view sheet: sort, size, card types, dimming, and the hidden cards behind it.
  function open() {
    Sheet.open("View", (d) => {
      const v = View.get();
      choices(d, "Sort", View.SORTS, (c) => v.sortMode === c, async (c) => { await View.setSort(c); open(); });
      choices(d, "Card size", View.SIZES, (c) => v.size === c, async (c) => { await View.setSize(c); open(); });
      const types = v.type || [];
      choices(d, "Show", [["all", "All cards"], ...View.TYPES], (c) => (c === "all" ? !types.length : types.includes(c)),
        async (c) => {
          const next = c === "all" ? [] : types.includes(c) ? types.filter((t) => t !== c) : [...types, c];
          await View.setTypes(next);
          open();
        });
      const dim = checkbox(d, "Dim this screen (for a dark booth)", document.body.classList.contains("dim"));
      dim.addEventListener("change", () => {
        document.body.classList.toggle("dim", dim.checked);
        localStorage.setItem("cuelark.dim", dim.checked ? "1" : "0");
      });
      const hidden = (v.hidden || []).length;
      button(d, `Hidden cards (${hidden})…`, openHidden);
    });
  }

  return {
    SORTS, SIZES, TYPES, sortEntries, visible, patch, set, autoFit, endFit, open, openHidden,
    get: () => current,
    onChange: (fn) => { onChange = fn; },
    setSort: (code) => patch({ sortMode: code }),
    setSize: (code) => patch({ size: code }),
    nextSort: () => patch({ sortMode: cycle(SORTS, current.sortMode) }),
    nextSize: () => patch({ size: cycle(SIZES, current.size) }),
    hide: (key) => patch({ hidden: [...new Set([...(current.hidden || []), key])] }),
    unhide: (key) => patch({ hidden: (current.hidden || []).filter((k) => k !== key) }),
    setTypes: (types) => patch({ type: types.length ? types : "all" }),
  };
})();
