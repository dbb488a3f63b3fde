// Shared pieces of the browser tests: the real program on a free port with a temp data
// folder, and Debian's Chromium driven by Playwright's library.
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, linkSync, copyFileSync, symlinkSync, existsSync, readFileSync } from "node:fs";
import { before, after } from "node:test";
import { createServer } from "node:net";
import { networkInterfaces, tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const HERE = path.dirname(fileURLToPath(import.meta.url));   // Node 18 has no import.meta.dirname
export const BUILD = process.env.CUELARK_BUILD_DIR || path.resolve(HERE, "../../build");
export const SHOTS = path.join(BUILD, "e2e");

export const tempDir = () => mkdtempSync(path.join(tmpdir(), "cuelark-e2e-"));

// Inside the test's private network namespace (loopback is its only interface): the only place
// where a test may add addresses of its own for phones.
export const privateNamespace = Object.keys(networkInterfaces()).length === 1;

// A port below the kernel's ephemeral range (no client connection of a parallel test can hold
// it), chosen at random and checked by a bind on all interfaces, as the server binds.
export async function freePort() {
  for (let attempt = 0; attempt < 200; attempt++) {
    const port = 20000 + Math.floor(Math.random() * 12000);
    const ok = await new Promise((resolve) => {
      const s = createServer();
      s.once("error", () => resolve(false));
      s.listen(port, "0.0.0.0", () => s.close(() => resolve(true)));
    });
    if (ok) return port;
  }
  throw new Error("no free port");
}

// The program in a fresh folder of its own inside the data folder (a hard link or copy, with
// links to its resources), so nothing it writes lands in the build tree; without "tvdata"
// when the test wants a host without TV station data.
function programFolder(dataDir, { noTvData = false } = {}) {
  mkdirSync(dataDir, { recursive: true });
  const dir = mkdtempSync(path.join(dataDir, "program-"));
  const exe = path.join(dir, "cuelark");
  try { linkSync(path.join(BUILD, "cuelark"), exe); } catch { copyFileSync(path.join(BUILD, "cuelark"), exe); }
  for (const name of ["ui", "USER_GUIDE.md", "PRIVACY.md", "EULA.md", "demo_faces", "tvdata"]) {
    if (name === "tvdata" && noTvData) continue;
    if (existsSync(path.join(BUILD, name))) symlinkSync(path.join(BUILD, name), path.join(dir, name));
  }
  return exe;
}

// Starts the program with --demo and waits (bounded) until it answers. options.env is added
// to the environment; options.noTvData leaves the TV station data out.
export async function startServer(port, dataDir, options = {}) {
  const exe = programFolder(dataDir, options);
  const proc = spawn(exe, ["--demo"], {
    env: { ...process.env, TALLYDECK_PORT: String(port), CUELARK_DATA_DIR: dataDir, ...(options.env || {}) },
    stdio: "ignore",
  });
  for (let i = 0; i < 200; i++) {
    try { await fetch(`http://127.0.0.1:${port}/favicon.svg`); return proc; } catch { await new Promise((r) => setTimeout(r, 25)); }
  }
  proc.kill("SIGKILL");
  throw new Error("the server did not start");
}

function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  return execFileSync("sh", ["-c", "command -v chromium || command -v chromium-browser"]).toString().trim();
}

// The page runs on the host's push stream; CUELARK_E2E_TRANSPORT=poll runs every test on the
// polling it falls back to.
export const POLLING = process.env.CUELARK_E2E_TRANSPORT === "poll";

// extraArgs: further Chromium switches for one test file (for example the autoplay policy).
export async function launchBrowser(extraArgs = []) {
  const browser = await chromium.launch({
    executablePath: chromiumPath(),
    args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", ...extraArgs],
  });
  if (POLLING) {
    const newContext = browser.newContext.bind(browser);
    browser.newContext = async (...args) => {
      const ctx = await newContext(...args);
      await ctx.addInitScript(() => localStorage.setItem("cuelark.poll", "1"));
      return ctx;
    };
  }
  return browser;
}

// The test sends the page its alerts itself: neither the alert stream nor the push stream (which
// carries them too) reaches the page, which then polls for the rest.
export async function ownAlerts(page) {
  await page.route((u) => u.pathname === "/alerts/events" || u.pathname === "/stream", (r) => r.abort());
}

// One demo server and one browser for a test file: started before its tests, gone after
// (options as for startServer, and options.browserArgs for launchBrowser).
// options.phones: addresses put on lo for phones on the show network; then nothing starts
// outside the private namespace (the tests skip there), and demo.token is the pairing token.
// options.quiet: every card snoozed for the show before the tests, so no alert banner shows.
// options.started: an async step of the test file's own once the server and browser are up.
// openGrid opens the page in a new context and waits for the eight demo cards.
export function useDemo(options = {}) {
  const demo = { server: null, port: 0, dataDir: "", browser: null, token: "" };
  before(async () => {
    if (options.phones) {
      if (!privateNamespace) return;
      for (const ip of options.phones) execFileSync("ip", ["addr", "replace", `${ip}/32`, "dev", "lo"]);
    }
    mkdirSync(SHOTS, { recursive: true });
    demo.root = tempDir();
    demo.dataDir = path.join(demo.root, "data");
    demo.port = await freePort();
    demo.server = await startServer(demo.port, demo.dataDir, options);
    if (options.phones) demo.token = JSON.parse(readFileSync(path.join(demo.dataDir, "remote_token.json"), "utf8")).token;
    demo.browser = await launchBrowser(options.browserArgs);
    if (options.quiet) await snoozeEveryCard(demo.port);
    await options.started?.();
  });
  after(async () => {
    await demo.browser?.close();
    demo.server?.kill("SIGKILL");
    if (demo.root) rmSync(demo.root, { recursive: true, force: true });
  });
  demo.url = () => `http://127.0.0.1:${demo.port}/`;
  demo.openGrid = async (viewport = { width: 1400, height: 900 }) => {
    const ctx = await demo.browser.newContext({ viewport });
    const page = await ctx.newPage();
    await page.goto(demo.url());
    await page.locator("#grid .card").nth(7).waitFor({ timeout: 10000 });
    return { ctx, page };
  };
  return demo;
}

// Every card snoozed for the show (useDemo's quiet): no alert banner comes up at the foot of a
// phone's screen over what a test taps there.
async function snoozeEveryCard(port) {
  const base = `http://127.0.0.1:${port}`;
  const status = await (await fetch(`${base}/status`)).json();
  for (const [ip, device] of Object.entries(status.devices))
    for (const n of Object.keys(device.channels || {})) {
      const r = await fetch(`${base}/alerts/snooze?card=${ip}:${n}&for=show`, { method: "POST" });
      if (r.status !== 200) throw new Error(`snoozing ${ip}:${n}: ${r.status}`);
    }
}

// Rewrites every /status answer the page gets before the page sees it: fn(status) changes it
// in place. For states the demo cannot produce (a stale channel, a charger, a phone's view).
// The push stream is kept from the page, so that it polls /status.
export async function patchStatus(page, fn) {
  await page.route((u) => u.pathname === "/stream", (r) => r.abort());
  await page.route((u) => u.pathname === "/status", async (route) => {
    // A poll still in flight when the test closes its page has nobody left to answer.
    try {
      const res = await route.fetch();
      const body = await res.json();
      fn(body);
      await route.fulfill({ response: res, json: body });
    } catch { /* the page is gone */ }
  });
}

// Horizontal overflow of the page and of every element that should fit the viewport.
export async function overflowReport(page) {
  return page.evaluate(() => {
    const vw = document.documentElement.clientWidth;
    const out = [];
    if (document.documentElement.scrollWidth > vw) out.push(`page is ${document.documentElement.scrollWidth}px wide`);
    for (const e of document.querySelectorAll("header *, #tabs *, dialog[open] *")) {
      const r = e.getBoundingClientRect();
      if (!r.width || getComputedStyle(e).visibility === "hidden") continue;
      if (r.right > vw + 0.5 || r.left < -0.5) out.push(`${e.tagName}#${e.id}.${e.className} spans ${Math.round(r.left)}..${Math.round(r.right)}`);
    }
    return out;
  });
}


// The visible buttons under `selector` smaller than a thumb's 44 × 44 px target.
export async function smallTargets(page, selector) {
  return page.evaluate((sel) => [...document.querySelectorAll(`${sel} button, ${sel} a.btn, ${sel} label.btn`)]
    .filter((b) => b.getClientRects().length && getComputedStyle(b).visibility !== "hidden")
    .map((b) => ({ b, r: b.getBoundingClientRect() }))
    .filter(({ r }) => r.width < 43.5 || r.height < 43.5)
    .map(({ b, r }) => `${(b.getAttribute("aria-label") || b.textContent).trim()} is ${Math.round(r.width)}×${Math.round(r.height)}`), selector);
}
