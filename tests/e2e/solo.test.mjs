// Solo in headless Chromium against the real demo program: a card patched to the test tone
// gets a headphone button, the player plays the tone through Web Audio and its level moves,
// and it comes back after the host went away or the page was frozen as a locked phone's is.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { useDemo, startServer, SHOTS } from "./harness.mjs";

const demo = useDemo({ browserArgs: ["--autoplay-policy=no-user-gesture-required"] });
const CARD = "Vox 1";

// The tone sits at -12 dBFS: the meter (-60..0 dB) shows about 80.
const hearsTone = (page, timeout = 8000) => page.waitForFunction(() => {
  const m = document.querySelector(".solo-player [role=meter]");
  return m && Number(m.getAttribute("aria-valuenow")) > 60;
}, null, { timeout });

// The loudest frequency the player's analyser hears, in Hz: the page's analysers are noted as
// they are made.
const NOTE_ANALYSERS = () => {
  const make = AudioContext.prototype.createAnalyser;
  window.__analysers = [];
  AudioContext.prototype.createAnalyser = function () { const a = make.call(this); window.__analysers.push(a); return a; };
};
const loudestHz = (page) => page.evaluate(() => {
  const a = window.__analysers.at(-1);
  const bins = new Float32Array(a.frequencyBinCount);
  a.getFloatFrequencyData(bins);
  let best = 0;
  for (let i = 1; i < bins.length; i++) if (bins[i] > bins[best]) best = i;
  return best * a.context.sampleRate / a.fftSize;
});

test("a card patched to the test tone plays it and the level moves", async () => {
  const ctx = await demo.browser.newContext({ viewport: { width: 1400, height: 900 } });
  await ctx.addInitScript(NOTE_ANALYSERS);
  const page = await ctx.newPage();
  await page.goto(demo.url());
  await page.locator("#grid .card").nth(7).waitFor({ timeout: 10000 });
  const card = page.locator("#grid .card", { hasText: CARD });
  const solo = card.getByRole("button", { name: `Listen to ${CARD}` });
  assert.equal(await solo.isVisible(), false, "no button before a patch");

  await card.dblclick();
  const input = page.getByLabel("Solo input device");
  await page.waitForFunction(() => [...document.querySelectorAll(".solo-patch select option")].some((o) => o.textContent === "Test tone (1 kHz)"));
  await input.selectOption({ label: "Test tone (1 kHz)" });
  await page.waitForFunction(async () => {
    const s = await (await fetch("/status")).json();
    return s.patches["10.10.21.10:1"]?.device === "tone";
  }, null, { timeout: 5000 });
  await page.getByLabel("Solo input device").scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(SHOTS, "solo-patch.png") });
  await page.keyboard.press("Escape");

  await solo.focus();
  await page.keyboard.press("Enter");   // the button, not the card's sheet
  await hearsTone(page);
  assert.equal(await page.locator("#sheet[open]").count(), 0);
  const hz = await loudestHz(page);
  assert.ok(Math.abs(hz - 1000) < 60, `a 1-kHz tone, heard at ${hz} Hz`);
  assert.match(await page.locator(".solo-player .solo-state").textContent(), /Listening · 24 kHz/);
  assert.equal(await card.getByRole("button", { name: `Stop listening to ${CARD}` }).getAttribute("aria-pressed"), "true");
  await page.screenshot({ path: path.join(SHOTS, "solo-desktop.png") });

  // Volume does not move the meter (it shows the channel), and it is kept for next time.
  await page.getByLabel("Solo volume").fill("30");
  assert.equal(await page.evaluate(() => localStorage.getItem("cuelark.solo.volume")), "0.3");

  await page.locator(".solo-player").getByRole("button", { name: "Stop" }).click();
  assert.equal(await page.locator(".solo-player").count(), 0);
  assert.equal(await solo.getAttribute("aria-pressed"), "false");
  await ctx.close();
});

test("on a phone the player survives a frozen page and a host restart", async () => {
  const { ctx, page } = await demo.openGrid({ width: 390, height: 844 });
  await fetch(`http://127.0.0.1:${demo.port}/audio/patch?key=10.10.21.10:1&device=tone`, { method: "POST" });
  const solo = page.locator("#grid .card", { hasText: CARD }).getByRole("button", { name: `Listen to ${CARD}` });
  await solo.waitFor({ timeout: 8000 });
  await solo.click();
  await hearsTone(page);
  await page.screenshot({ path: path.join(SHOTS, "solo-phone.png") });
  const box = await page.locator(".solo-player").boundingBox();
  assert.ok(box.x >= 0 && box.x + box.width <= 390, "the player fits the phone's width");
  for (const name of ["Stop"]) {
    const b = await page.locator(".solo-player").getByRole("button", { name }).boundingBox();
    assert.ok(b.height >= 44, `${name} is a 44-px target`);
  }

  // A locked phone freezes the page: timers and sockets stop, then everything wakes.
  const cdp = await ctx.newCDPSession(page);
  await cdp.send("Page.setWebLifecycleState", { state: "frozen" });
  await new Promise((r) => setTimeout(r, 3000));
  await cdp.send("Page.setWebLifecycleState", { state: "active" });
  await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
  await hearsTone(page);

  // The host goes away: the player says so, then plays again when it is back.
  demo.server.kill("SIGKILL");
  await page.waitForFunction(() => /Reconnecting/.test(document.querySelector(".solo-player .solo-state")?.textContent), null, { timeout: 8000 });
  await page.waitForFunction(() => Number(document.querySelector(".solo-player [role=meter]").getAttribute("aria-valuenow")) === 0, null, { timeout: 5000 });
  demo.server = await startServer(demo.port, demo.dataDir);
  await hearsTone(page, 15000);
  assert.match(await page.locator(".solo-player .solo-state").textContent(), /Listening/);
  await ctx.close();
});
