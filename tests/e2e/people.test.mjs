// Editing the people on the cards, the RF view and the settings in headless Chromium against
// the real demo program; a second client sees every change.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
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
