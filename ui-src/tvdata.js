// The TV station data under the RF view: how old it is, and its refresh from the FCC with a
// progress bar (jurisdiction n of 56). The refresh needs the host to be online.
const TvData = (() => {
  const YEAR_MS = 365 * 24 * 3600 * 1000;

  function dataLine(meta) {
    if (!meta || !meta.build_date) return "TV station data: date unknown.";
    const old = Date.now() - new Date(`${meta.build_date}T00:00:00`).getTime() > YEAR_MS;
    return `TV station data of ${meta.build_date}${meta.source ? `, from ${meta.source}` : ""}${old ? ": more than a year old, refresh it while the host is online." : "."}`;
  }

  function updateLine(u) {
    if (!u) return "";
    if (u.running) return u.total ? `Refreshing: ${u.state || "…"}, ${u.done} of ${u.total}` : "Refreshing: starting…";
    if (u.state === "error") return `The refresh failed: ${u.error || "no answer"}. The data in use is unchanged.`;
    if (u.state === "done" && u.finished) return `Refreshed: ${u.finished.rows} stations.`;
    return "";
  }

  // Adds the block to parent; its refresh() reads /tv/status again.
  function block(parent) {
    const box = el("div", "tvdata", parent);
    const line = el("p", "hint", box);
    const bar = el("progress", "", box);
    bar.max = 56;
    bar.hidden = true;
    const state = el("p", "hint num", box);
    state.setAttribute("aria-live", "polite");
    const go = button(box, "Refresh TV data from the FCC");
    let polling = null;
    const refresh = async () => {
      let s;
      try { s = await Api.get("/tv/status"); } catch { return; }
      line.textContent = s.available ? dataLine(s.meta) : "No TV station data on the host.";
      const u = s.update || {};
      bar.hidden = !u.running;
      bar.max = u.total || 56;
      bar.value = u.done || 0;
      state.textContent = updateLine(u);
      go.disabled = !!u.running;
      clearTimeout(polling);
      if (u.running && box.isConnected) polling = setTimeout(refresh, 1000);
    };
    go.addEventListener("click", async () => {
      go.disabled = true;
      await postOrSay("/tv/update", {}, null, "The refresh could not be started.");
      refresh();
    });
    refresh();
    return { refresh };
  }

  return { block, dataLine };
})();
