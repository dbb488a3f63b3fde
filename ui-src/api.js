// Talking to the host: every request carries the pairing token from the page address, and
// a poll that fails reports itself once so the page can show the connection state.
const Api = (() => {
  const params = new URLSearchParams(location.search);
  const token = params.get("k") || "";

  function url(path, query) {
    const q = new URLSearchParams(query || {});
    if (token) q.set("k", token);
    const s = q.toString();
    return s ? `${path}?${s}` : path;
  }

  // timeout in ms; 0 waits as long as the host takes (a file dialog open on the host).
  async function call(method, path, query, body, timeout = 5000) {
    const ctl = new AbortController();
    const timer = timeout ? setTimeout(() => ctl.abort(), timeout) : 0;
    try {
      const res = await fetch(url(path, query), {
        method, body, cache: "no-store", signal: ctl.signal,
        headers: typeof body === "string" ? { "Content-Type": "text/plain; charset=utf-8" } : undefined,
      });
      if (!res.ok) {
        const err = new Error(`${path}: HTTP ${res.status}`);
        err.status = res.status;
        try { err.body = await res.json(); } catch (_) { err.body = null; }
        // The host could not write the change (a full disk, a folder it may not write): it
        // kept the value it had, which the page then shows again.
        err.notKept = !!(err.body && err.body.not_kept);
        throw err;
      }
      return await res.json();
    } finally {
      clearTimeout(timer);
    }
  }

  // Runs fn every interval ms; after a failure waits longer (up to max ms) and tells onState
  // (true when it works again, or the error).
  function poll(fn, interval, onState, max = 5000) {
    let wait = interval;
    let failing = false;
    async function tick() {
      try {
        await fn();
        if (failing) { failing = false; onState(true); }
        wait = interval;
      } catch (e) {
        if (!failing) { failing = true; onState(e); }
        wait = Math.min(max, Math.max(wait * 2, 500));
      }
      setTimeout(tick, wait);
    }
    tick();
  }

  // The host's damaged files that were moved aside, as the host page is told when it connects.
  function setAsideText(files) {
    if (!files || !files.length) return "";
    const list = files.map((f) => `${f.file} (kept as ${f.kept_as})`).join(", ");
    return `${files.length === 1 ? "A damaged file was" : "Damaged files were"} set aside and started again empty: ${list}.`;
  }

  return {
    token,
    setAsideText,
    poll,
    url,
    get: (path, query) => call("GET", path, query),
    post: (path, query, body, opts) => call("POST", path, query, body, opts?.timeout ?? 5000),
  };
})();
