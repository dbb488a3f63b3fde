// The mic plot in headless Chromium against the demo program: the host types a three-scene
// plot with one handover into the grid by keyboard, the card shows the next scene's handover,
// a phone reads one scene at a time and cannot change it, and the print gives one page per
// scene on A4 and on Letter paper.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { execFileSync } from "node:child_process";
import { readFileSync, readdirSync } from "node:fs";
import { useDemo, privateNamespace, SHOTS, tempDir } from "./harness.mjs";

const PHONE = "10.77.12.2";
const VOX1 = "10.10.21.10:1";
const demo = useDemo({ phones: [PHONE], quiet: true, started: makeScenes });

async function host(pathAndQuery) {
  const r = await fetch(`http://127.0.0.1:${demo.port}${pathAndQuery}`, { method: "POST" });
  assert.equal(r.status, 200, pathAndQuery);
  return r.json();
}
const plot = async () => (await fetch(`http://127.0.0.1:${demo.port}/plot`)).json();

async function makeScenes() {
  await host(`/label?key=${VOX1}&name=Anna`);
  for (const name of ["One", "Two", "Three"]) await host(`/snapshots/save?name=${name}`);
  await host("/snapshots/load?name=One");
}

async function openPlot(page) {
  await page.getByRole("button", { name: "Scenes" }).first().click();
  await page.getByRole("button", { name: "Mic plot", exact: true }).click();
  await page.locator("#sheet.plot-sheet").waitFor();
}

test("the host types the plot into the grid by keyboard, and the card shows the handover", async () => {
  const { ctx, page } = await demo.openGrid();
  await openPlot(page);
  const who = page.getByLabel("Vox 1, 2 · Two: performer");
  await who.fill("Ben");
  const row = Number(await who.getAttribute("data-row"));
  await who.press("Enter");   // kept, and down to the next pack in the same scene
  const below = await page.evaluate(() => ({ ...document.activeElement.dataset }));
  assert.deepEqual([below.row, below.col, below.field], [String(row + 1), "1", "performer"]);
  await page.getByLabel("Vox 1, 3 · Three: performer").fill("Ben");
  await page.getByLabel("Vox 1, 3 · Three: performer").press("Tab");
  await page.getByLabel("Vox 1, 2 · Two: expected").selectOption("live");
  await page.getByLabel("Vox 1, 2 · Two: handover note").fill("swap in the quick change");
  await page.getByLabel("Vox 1, 2 · Two: handover note").press("Enter");
  await page.screenshot({ path: path.join(SHOTS, "plot-grid.png") });

  let two;
  for (let i = 0; i < 50 && !(two?.plot?.[VOX1]?.note); i++) {
    two = (await plot()).scenes[1];
    await new Promise((ok) => setTimeout(ok, 100));
  }
  assert.equal(two.performers[VOX1], "Ben");
  assert.deepEqual(two.plot[VOX1], { state: "live", note: "swap in the quick change" });
  assert.equal(two.handovers[0].words, "next: to Ben");
  assert.equal((await plot()).scenes[0].performers[VOX1], "Anna", "scene One keeps Anna");

  await page.keyboard.press("Escape");
  const note = page.locator(`#grid .card[data-key="${VOX1}"] .plot-note`);
  await note.waitFor({ timeout: 10000 });
  assert.equal(await note.textContent(), "next: to Ben");
  await ctx.close();
});

test("a phone reads the plot one scene at a time and cannot change it", { skip: !privateNamespace }, async () => {
  await host(`/plot/cell?scene=Two&key=${VOX1}&performer=Ben&state=live`);
  const ctx = await demo.browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  const page = await ctx.newPage();
  await page.goto(`http://${PHONE}:${demo.port}/?k=${demo.token}`);
  await page.locator(".card").nth(7).waitFor({ timeout: 10000 });
  await openPlot(page);
  assert.equal(await page.locator("#sheet .plot-grid").count(), 0, "no grid to type into");
  assert.equal(await page.locator("#sheet input").count(), 0);
  const scene = page.getByLabel("Scene", { exact: true });
  assert.match(await scene.locator("option:checked").textContent(), /One · active/);
  await scene.selectOption("Two");
  const row = page.locator("#sheet .plot-list li", { hasText: "Vox 1" });
  assert.match(await row.textContent(), /Ben.*live.*Anna → Ben/);
  await page.screenshot({ path: path.join(SHOTS, "plot-phone.png") });
  const refused = await page.evaluate(async (k) => (await fetch(`/plot/cell?scene=Two&key=x&state=parked&k=${k}`, { method: "POST" })).status, demo.token);
  assert.equal(refused, 403);
  await ctx.close();
});

// The share of dark pixels on a page rendered by pdftoppm as a greyscale PGM.
function inkOf(file) {
  const bytes = readFileSync(file);
  // "P5\n<w> <h>\n255\n" then one byte per pixel.
  const head = bytes.toString("latin1", 0, 64).match(/^P5\s+(\d+)\s+(\d+)\s+(\d+)\s/);
  const [w, h] = [Number(head[1]), Number(head[2])];
  const pixels = bytes.subarray(head[0].length, head[0].length + w * h);
  let dark = 0;
  for (const p of pixels) if (p < 128) dark++;
  return dark / pixels.length;
}

test("the print gives one page per scene on A4 and on Letter", async () => {
  const { ctx, page } = await demo.openGrid();
  await page.goto(`${demo.url()}plot/print`);
  for (const format of ["A4", "Letter"]) {
    const dir = tempDir();
    const pdf = path.join(dir, `plot-${format}.pdf`);
    await page.pdf({ path: pdf, format, printBackground: true });
    const info = execFileSync("pdfinfo", [pdf]).toString();
    assert.match(info, /^Pages:\s+3$/m, `${format}: three scenes, three pages`);
    execFileSync("pdftoppm", ["-gray", "-r", "40", pdf, path.join(dir, "page")]);
    const pages = readdirSync(dir).filter((f) => f.endsWith(".pgm")).sort();
    assert.equal(pages.length, 3);
    for (const p of pages) {
      const ink = inkOf(path.join(dir, p));
      assert.ok(ink > 0.002 && ink < 0.3, `${format} ${p}: black text on white paper (${ink})`);
    }
    for (const [n, name] of [[1, "Scene 1 · One"], [2, "Scene 2 · Two"], [3, "Scene 3 · Three"]]) {
      const text = execFileSync("pdftotext", ["-f", String(n), "-l", String(n), pdf, "-"]).toString();
      assert.match(text, new RegExp(name), `${format} page ${n}`);
    }
    if (format === "A4") execFileSync("pdftoppm", ["-png", "-r", "60", "-f", "2", "-l", "2", pdf, path.join(SHOTS, "plot-print")]);
  }
  await ctx.close();
});

test("a plan imported from a file flags the receivers off it, and its names go onto the cards", async () => {
  const { ctx, page } = await demo.openGrid();
  await page.getByRole("button", { name: "Scenes" }).first().click();
  await page.getByRole("button", { name: "Frequency plan", exact: true }).click();
  await page.getByLabel("Import a plan (CSV file)").setInputFiles({
    name: "plan.csv", mimeType: "text/csv", buffer: Buffer.from("Channel Name;Frequency (kHz);Group\nVox 1;507250;Cast\nLead Vox;508150;Cast\n"),
  });
  const drift = page.locator("#sheet .plan-drift li");
  await drift.nth(1).waitFor({ timeout: 5000 });
  assert.deepEqual(await drift.allTextContents(), ["Vox 1 is on 507.150, the plan says 507.250", "Vox 2 on 508.150: the plan says Lead Vox"]);
  await page.screenshot({ path: path.join(SHOTS, "plan-sheet.png") });
  await page.getByRole("button", { name: "Use the plan's names on the cards" }).click();
  await page.waitForFunction(() => document.querySelectorAll("#sheet .plan-drift li").length === 1, null, { timeout: 5000 });
  assert.deepEqual(await page.locator("#sheet .plan-drift li").allTextContents(), ["Vox 1 is on 507.150, the plan says 507.250"],
    "a name is taken; a frequency is the receiver's to change");
  await page.keyboard.press("Escape");
  await page.locator("#grid .card .name", { hasText: "Lead Vox" }).waitFor({ timeout: 8000 });
  const note = page.locator(`#grid .card[data-key="${VOX1}"] .plot-note`);
  await page.waitForFunction((k) => document.querySelector(`#grid .card[data-key="${k}"] .plot-note`)?.textContent.includes("the plan says 507.250"), VOX1, { timeout: 10000 });
  assert.match(await note.textContent(), /Vox 1 is on 507\.150, the plan says 507\.250/);
  await ctx.close();
});

test("the after-show report prints on one page, on A4 and on Letter", async () => {
  // The history has the demo's cards (the battery column reads it).
  for (let i = 0; i < 100; i++) {
    const h = await (await fetch(`http://127.0.0.1:${demo.port}/history?mins=5`)).json();
    if ((h["10.10.19.78:1"] || []).length >= 2) break;
    await new Promise((ok) => setTimeout(ok, 100));
  }
  const { ctx, page } = await demo.openGrid();
  await page.getByRole("button", { name: "Scenes" }).first().click();
  const [report] = await Promise.all([ctx.waitForEvent("page"), page.getByRole("link", { name: "After-show report" }).click()]);
  await report.waitForLoadState();
  assert.match(await report.locator("h1").textContent(), /^After the show/);
  for (const format of ["A4", "Letter"]) {
    const dir = tempDir();
    const pdf = path.join(dir, "report.pdf");
    await report.pdf({ path: pdf, format, printBackground: true });
    assert.match(execFileSync("pdfinfo", [pdf]).toString(), /^Pages:\s+1$/m, `${format}: one page`);
    execFileSync("pdftoppm", ["-gray", "-r", "40", pdf, path.join(dir, "page")]);
    const pages = readdirSync(dir).filter((f) => f.endsWith(".pgm"));
    assert.equal(pages.length, 1);
    const ink = inkOf(path.join(dir, pages[0]));
    assert.ok(ink > 0.002 && ink < 0.3, `${format}: black text on white paper (${ink})`);
    const text = execFileSync("pdftotext", [pdf, "-"]).toString();
    assert.match(text, /Alerts/);
    assert.match(text, /Keys/, "the demo's cards are in the history");
    if (format === "A4") execFileSync("pdftoppm", ["-png", "-r", "60", pdf, path.join(SHOTS, "show-report")]);
  }
  await ctx.close();
});
