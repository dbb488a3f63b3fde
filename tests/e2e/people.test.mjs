// Editing the people on the cards, the RF view and the settings in headless Chromium against
// the real demo program; a second client sees every change.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { useDemo, SHOTS } from "./harness.mjs";

const demo = useDemo();
const openGrid = (viewport) => demo.openGrid(viewport);
const names = (page) => page.locator("#grid .card .name").allTextContents();
const url = () => demo.url();

test("a card's name and tape colour change on every client", async () => {
  const a = await openGrid();
  const b = await openGrid({ width: 390, height: 844 });
  await a.page.locator("#grid .card", { hasText: "Vox 1" }).dblclick();
  const name = a.page.getByLabel("Name on the card");
  await name.fill("Maria Lead");
  await name.press("Tab");
  await a.page.getByRole("button", { name: "blue" }).click();
  await a.page.screenshot({ path: path.join(SHOTS, "card-sheet.png") });
  // The name and the colour may reach the other client in different polls.
  await b.page.waitForFunction(() => {
    const card = [...document.querySelectorAll("#grid .card")].find((c) => c.querySelector(".name").textContent === "Maria Lead");
    return card && getComputedStyle(card.querySelector(".tape")).backgroundColor === "rgb(30, 136, 229)";
  }, null, { timeout: 8000 });
  await a.ctx.close();
  await b.ctx.close();
});

test("a group gathers its cards under a header", async () => {
  const { ctx, page } = await openGrid();
  for (const key of ["10.10.19.78:1", "10.10.19.78:3"])
    await page.evaluate((k) => fetch(`/group?key=${encodeURIComponent(k)}&g=Band`, { method: "POST" }), key);
  // Both assignments reach the page with the next polls.
  const head = () => [...document.querySelectorAll("#grid > *")].slice(0, 3)
    .map((e) => e.dataset.group || e.querySelector(".name")?.textContent).join("|");
  await page.waitForFunction((f) => eval(f)() === "Band|Keys|Bass", `(${head})`, { timeout: 8000 });
  await ctx.close();
});

test("the RF view draws the simulated spectrum and the settings hold the alert thresholds", async () => {
  const { ctx, page } = await openGrid();
  await page.getByRole("button", { name: "RF", exact: true }).click();
  await page.locator(".spectrum canvas").waitFor({ timeout: 10000 });
  await page.waitForFunction(() => document.querySelector(".spectrum .chart").uplot?.data[0].length > 2, null, { timeout: 10000 });
  assert.match(await page.locator("#sheet").textContent(), /Set the venue location \(Settings → Venue\) to check the local TV channels/);
  await page.screenshot({ path: path.join(SHOTS, "rf-view.png") });
  await page.keyboard.press("Escape");
  await page.getByRole("button", { name: "Settings" }).click();
  const rf = page.getByLabel("Low RF below (%)");
  await rf.fill("30");
  await rf.press("Tab");
  await page.waitForFunction(async () => (await (await fetch("/status")).json()).thresholds.rf === 30, null, { timeout: 5000 });
  await page.screenshot({ path: path.join(SHOTS, "settings.png") });
  await ctx.close();
});

test("the line check runs as a guided screen", async () => {
  const { ctx, page } = await openGrid();
  await page.getByRole("button", { name: "Settings" }).click();
  await page.getByRole("button", { name: "Line check…" }).click();
  await page.getByRole("button", { name: "Start" }).click();
  await page.getByText(/^Running/).waitFor({ timeout: 5000 });
  await page.getByRole("heading", { name: "Passed" }).waitFor({ timeout: 15000 });   // the demo mics speak
  await page.getByRole("button", { name: "Stop" }).click();
  await page.getByText(/^Ended/).waitFor({ timeout: 5000 });
  await ctx.close();
});

// A name the host cannot write (its file is in the way: a folder of that name) is not kept: the
// sheet says so with the file and shows the stored name again, and the card keeps it.
test("a name the host could not keep is said so and the stored one comes back", async () => {
  const { ctx, page } = await openGrid();
  const labels = path.join(demo.dataDir, "labels.json");
  const stored = (await (await fetch(`${url()}status`)).json()).labels["10.10.21.10:2"] || "";
  rmSync(labels, { force: true });
  mkdirSync(labels);
  try {
    await page.locator("#grid .card", { hasText: "Vox 2" }).dblclick();
    const name = page.getByLabel("Name on the card");
    await name.fill("Not Kept");
    await name.press("Tab");
    await page.locator("#toast", { hasText: "The change was not kept: labels.json could not be written" }).waitFor({ timeout: 5000 });
    await page.waitForFunction(([field, value]) => field.value === value, [await name.elementHandle(), stored], { timeout: 3000 });
    assert.equal((await (await fetch(`${url()}status`)).json()).labels["10.10.21.10:2"] || "", stored);
  } finally {
    rmSync(labels, { recursive: true, force: true });
    await ctx.close();
  }
});

// A scene index that no longer reads whole is moved aside when it is next read, and the host's
// page says which file was set aside when it connects.
test("the host page names a damaged file that was set aside", async () => {
  const index = path.join(demo.dataDir, "snapshots", "index.json");
  mkdirSync(path.dirname(index), { recursive: true });
  writeFileSync(index, '{"Act 1": {"slug": "Act_1", "n"');
  await fetch(`${url()}snapshots`);
  const { ctx, page } = await openGrid();
  await page.locator("#toast", { hasText: /set aside.*snapshots\/index\.json \(kept as snapshots\/index\.corrupt-\d{8}-\d{6}\.json\)/ })
    .waitFor({ timeout: 8000 });
  await ctx.close();
});
