// The RF view, the backup list, suggestions and the card timeline in headless Chromium against
// the real demo program, on a desktop and on a phone.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import path from "node:path";
import { useDemo, SHOTS, BUILD } from "./harness.mjs";

// Without the station data: the refusals and warnings that its absence must give.
const demo = useDemo({ noTvData: true });
const SIZES = [["desktop", { width: 1400, height: 900 }], ["phone", { width: 390, height: 844 }]];

const post = (page, target, body) => page.evaluate(async ([t, b]) => (await fetch(t, { method: "POST", body: b })).json(), [target, body]);
const backups = async (page) => (await page.evaluate(async () => (await fetch("/backups")).json())).backups.map((b) => b.mhz);

async function openRf(page) {
  await page.getByRole("button", { name: "RF", exact: true }).click();
  await page.locator("#sheet .spectrum .u-axis").nth(1).waitFor({ timeout: 5000 });
}

test("the spectrum has MHz and dBm axes, and backups are added, refused with reasons and removed", async () => {
  for (const [name, viewport] of SIZES) {
    const { ctx, page } = await demo.openGrid(viewport);
    await post(page, "/backups?clear=1");
    await openRf(page);
    // Axes are drawn on the canvas: their labels and scales are read from the chart.
    const spec = await page.locator("#sheet .spectrum .chart").evaluate((e) => ({
      labels: e.uplot.axes.map((a) => a.label), x: [e.uplot.scales.x.min, e.uplot.scales.x.max], y: [e.uplot.scales.y.min, e.uplot.scales.y.max],
    }));
    assert.deepEqual(spec, { labels: ["MHz", "dBm"], x: [470, 608], y: [-120, -10] });
    assert.match(await page.locator("#sheet").textContent(), /TV station data is missing/);

    await page.getByLabel("Add one frequency (MHz)").fill("520.125");
    await page.getByRole("button", { name: "Add", exact: true }).click();
    await page.locator(".backup-list li", { hasText: "520.125 MHz" }).waitFor({ timeout: 5000 });

    // A paste with words that are no frequency: each is listed with its reason.
    await page.getByLabel(/Or paste a list/).fill("foo\n700\n561.400");
    await page.getByRole("button", { name: "Add to the list" }).click();
    const refused = page.locator(".refused-list li");
    await refused.nth(1).waitFor({ timeout: 5000 });
    assert.deepEqual(await refused.allTextContents(), ['"foo" — not a frequency', '"700" — outside 470.000-608.000 MHz']);
    // 561.400 is the in-ear "Drums": the clash names it.
    const clash = page.locator(".backup-list li", { hasText: "561.400 MHz" });
    await clash.waitFor({ timeout: 5000 });
    assert.match(await clash.textContent(), /CLASH.*same frequency as Drums \(in-ear, 561\.400 MHz\)/);
    // Pointing at a carrier names it.
    await page.locator("#sheet .spectrum .u-over").scrollIntoViewIfNeeded();
    const over = await page.locator("#sheet .spectrum .u-over").boundingBox();
    await page.mouse.move(over.x + (over.width * (507.15 - 470)) / 138, over.y + over.height / 2);
    await page.locator(".chart-tip", { hasText: "Vox 1 · 507.150 MHz" }).waitFor({ timeout: 3000 });
    await page.screenshot({ path: path.join(SHOTS, `rf-backups-${name}.png`), fullPage: false });

    await clash.getByRole("button", { name: "Remove 561.400 MHz" }).click();
    await clash.waitFor({ state: "detached", timeout: 5000 });
    assert.deepEqual(await backups(page), [520.125]);
    await ctx.close();
  }
});

test("an over-long paste is refused on the page and the list stays", async () => {
  const { ctx, page } = await demo.openGrid();
  await post(page, "/backups", "530.250");
  await openRf(page);
  await page.getByLabel(/Or paste a list/).fill("518.400 ".repeat(25001));
  await page.getByRole("button", { name: "Replace the list" }).click();
  await page.locator("#toast", { hasText: "too long: at most 200000 bytes" }).waitFor({ timeout: 5000 });
  assert.deepEqual(await backups(page), [530.25]);
  // The host refuses it as well when a page sends it anyway.
  const status = await page.evaluate(async () => (await fetch("/backups", { method: "POST", body: "1".repeat(200001) })).status);
  assert.equal(status, 413);
  assert.deepEqual(await backups(page), [530.25]);
  await ctx.close();
});

test("no suggestion says why and how to fix it; a suggestion is planned and added to the backups", async () => {
  for (const [name, viewport] of SIZES) {
    const { ctx, page } = await demo.openGrid(viewport);
    await post(page, "/country?country=US");
    await post(page, "/backups?clear=1");
    await page.locator("#grid .card", { hasText: "Vox 1" }).dblclick();
    await page.getByRole("button", { name: "Suggest a frequency" }).click();
    const sheet = page.locator("#sheet");
    await sheet.locator(".error").waitFor({ timeout: 5000 });
    assert.match(await sheet.textContent(), /No suggestion: TV station data is missing.*Install the TV data/s);
    await page.screenshot({ path: path.join(SHOTS, `suggest-refused-${name}.png`) });

    await post(page, "/country?country=CA");
    await page.keyboard.press("Escape");
    await page.locator("#grid .card", { hasText: "Vox 1" }).dblclick();
    await page.getByRole("button", { name: "Suggest a frequency" }).click();
    const first = sheet.locator(".suggest-list li").first();
    await first.waitFor({ timeout: 5000 });
    const mhz = (await first.locator(".num").textContent()).replace(" MHz", "");
    await first.getByRole("button", { name: "Add to backups" }).click();
    await first.getByRole("button", { name: "In the backups ✓" }).waitFor({ timeout: 5000 });
    assert.deepEqual(await backups(page), [Number(mhz)]);
    await page.screenshot({ path: path.join(SHOTS, `suggest-${name}.png`) });
    await first.getByRole("button", { name: "Plan for this card" }).click();
    await sheet.locator("dd", { hasText: `${mhz} MHz (on this screen)` }).waitFor({ timeout: 5000 });
    await post(page, "/country?country=US");
    await ctx.close();
  }
});

test("a ZIP code without TV data never reads as zero occupied TV channels", async () => {
  const { ctx, page } = await demo.openGrid();
  await page.getByRole("button", { name: "Settings" }).click();
  await page.getByLabel("ZIP code").fill("10001");
  await page.getByLabel("ZIP code").press("Enter");
  const toast = page.locator("#toast");
  await toast.waitFor({ timeout: 5000 });
  assert.doesNotMatch(await toast.textContent(), /0 occupied/);
  assert.match(await toast.textContent(), /TV station data is missing/);
  await post(page, "/location?clear=1");
  await ctx.close();
});

test("the card timeline has a time axis, thresholds, values on hover and zoom", async () => {
  for (const [name, viewport] of SIZES) {
    const { ctx, page } = await demo.openGrid(viewport);
    await page.locator("#grid .card", { hasText: "Vox 1" }).dblclick();
    const sheet = page.locator("#sheet");
    // The history logger writes every two seconds; the sheet shows what is there.
    for (let i = 0; i < 20 && !(await sheet.locator(".timeline .u-axis").count()); i++) {
      await page.waitForTimeout(500);
      await sheet.getByRole("button", { name: "10 min" }).click();
    }
    await sheet.locator(".timeline .u-axis").nth(2).waitFor({ timeout: 5000 });
    const tl = await sheet.locator(".timeline .chart").evaluate((e) => ({ time: e.uplot.scales.x.time, series: e.uplot.series.slice(1).map((s) => s.label) }));
    assert.deepEqual(tl, { time: true, series: ["RF", "Audio", "Battery"] });
    assert.match(await sheet.locator(".chart-key").textContent(), /low RF below 25 %, clip at 95 %/);
    const over = sheet.locator(".timeline .u-over");
    await over.scrollIntoViewIfNeeded();
    const box = await over.boundingBox();
    await page.mouse.move(box.x + box.width - 4, box.y + box.height / 2);
    await sheet.locator(".timeline .u-legend", { hasText: /\d{2}:\d{2}:\d{2}[^]*RF\d+ %/ }).waitFor({ timeout: 5000 });
    const legend = await sheet.locator(".timeline .u-legend").textContent();
    assert.match(legend, /\d{2}:\d{2}:\d{2}/);
    assert.match(legend, /RF\d+ %/);
    assert.match(legend, /Audio\d+ %/);
    await sheet.getByRole("button", { name: "24 h" }).click();
    // The new chart shows the whole day once drawn.
    await page.waitForFunction(() => {
      const u = document.querySelector("#sheet .timeline .chart")?.uplot;
      return u && u.scales.x.max - u.scales.x.min > 23 * 3600;
    }, null, { timeout: 5000 });
    const span = () => sheet.locator(".timeline .chart").evaluate((e) => e.uplot.scales.x.max - e.uplot.scales.x.min);
    const whole = await span();
    await sheet.getByRole("button", { name: "Zoom in" }).click();
    assert.ok((await span()) < whole * 0.6, "zoom in halves the time shown");
    await sheet.locator(".timeline").scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(SHOTS, `timeline-${name}.png`) });
    await ctx.close();
  }
});

// The rig simulator's basic tinySA on a pseudo-terminal; resolves to its process and path.
function startSimAnalyzer() {
  const sim = spawn(path.join(BUILD, "cuelark-sim"), ["--tinysa-basic"], { stdio: ["ignore", "pipe", "ignore"] });
  return new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => { sim.kill("SIGKILL"); reject(new Error("the simulator named no port")); }, 10000);
    sim.stdout.on("data", (d) => {
      out += d;
      const m = /tinysa-basic on (\S+)/.exec(out);
      if (m) { clearTimeout(timer); resolve({ sim, path: m[1] }); }
    });
  });
}

// Last in this file: once attached, the analyzer stays the demo's.
test("an analyzer port named on the RF sheet shows the analyzer's measured trace", async () => {
  const { sim, path: port } = await startSimAnalyzer();
  try {
    const { ctx, page } = await demo.openGrid();
    await openRf(page);
    const sheet = page.locator("#sheet");
    assert.match(await sheet.locator(".rf-status").textContent(), /Analyzer: simulated/);
    // A path that is no serial port is refused with the host's reason.
    await page.getByLabel(/Analyzer port/).fill("/etc/passwd");
    await page.getByRole("button", { name: "Attach" }).click();
    await page.locator("#toast", { hasText: "/etc/passwd: not a serial port or terminal device" }).waitFor({ timeout: 5000 });
    await page.getByLabel(/Analyzer port/).fill(port);
    await page.getByRole("button", { name: "Attach" }).click();
    await sheet.locator(".rf-status", { hasText: "Analyzer: tinySA — connected: tinySA_v1.4-sim" }).waitFor({ timeout: 30000 });
    // The measured overview: the basic model's 290 points, the carrier well above the floor.
    const chart = sheet.locator(".spectrum .chart");
    await chart.evaluate((e) => new Promise((resolve) => {
      const end = Date.now() + 10000;
      const look = () => (e.uplot?.data?.[0]?.length === 290 || Date.now() > end ? resolve() : requestAnimationFrame(look));
      look();
    }));
    const data = await chart.evaluate((e) => e.uplot.data);
    assert.equal(data[0].length, 290);
    assert.ok(Math.max(...data[1]) > -60 && Math.min(...data[1]) < -90, `levels ${Math.min(...data[1])}..${Math.max(...data[1])}`);
    await page.screenshot({ path: path.join(SHOTS, "rf-named-analyzer.png") });
    await ctx.close();
  } finally {
    sim.kill("SIGTERM");
  }
});
