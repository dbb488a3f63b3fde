// The charger view: every bay of every charger, reached from a bay's sheet. A faulted bay reads
// as an error with its code (never as minutes), a full one as full, a charging one with its
// minutes to full, an empty one as empty; a pack under the health threshold is flagged.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { mkdirSync } from "node:fs";
import { useDemo, SHOTS, patchStatus, overflowReport } from "./harness.mjs";

const demo = useDemo({ quiet: true });

function chargers(s) {
  const bay = { frequency: "---.--- MHz", q_level: "N/A", detected: "YES", online: true, flags: [] };
  s.devices["10.10.30.5"] = { ip: "10.10.30.5", model: "SBC220", device_id: "Charger A", online: true, channels: {
    1: { ...bay, name: "Bay 1", battery: 4, charge_status: "NORMAL", charge_percent: 87, time_to_full: 45, battery_health: 84, battery_cycles: 362 },
    2: { ...bay, name: "Bay 2", battery: 5, charge_status: "FULL", charge_percent: 100, time_to_full: "N/A", battery_health: 62, battery_cycles: 910 },
    3: { ...bay, name: "Bay 3", battery: "N/A", charge_status: "ERROR", charge_percent: 12, time_to_full: 45, battery_error: "007" },
    4: { ...bay, name: "Bay 4 (Empty)", online: false, battery: "N/A", detected: "NO", charge_status: "Empty", charge_percent: 0, time_to_full: "N/A" },
  } };
}

test("phone: every bay in the charger view, the faulted one as an error and a worn pack flagged", async () => {
  const ctx = await demo.browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  const page = await ctx.newPage();
  await patchStatus(page, chargers);
  await page.goto(demo.url());
  const bay1 = page.locator("#grid .card", { has: page.locator(".name", { hasText: /^Bay 1$/ }) });
  await bay1.waitFor({ timeout: 10000 });
  await bay1.locator(".name").tap();
  await page.locator("#sheet[open]").waitFor();
  await page.locator("#sheet button", { hasText: "Every charger bay" }).tap();
  await page.locator("#sheet[open][data-kind=chargers] .charger-list .bay").nth(3).waitFor();

  const bays = await page.locator(".charger-list .bay").evaluateAll((lis) => lis.map((li) => ({
    cls: li.className, name: li.querySelector("b").textContent, state: li.querySelector(".bay-state").textContent,
    pack: li.querySelector(".bay-pack").hidden ? "" : li.querySelector(".bay-pack").textContent })));
  assert.deepEqual(bays, [
    { cls: "bay bay-charging", name: "Charger A · bay 1", state: "87% · full in 45 m", pack: "health 84% · 362 cycles" },
    { cls: "bay bay-full worn", name: "Charger A · bay 2", state: "Full", pack: "health 62% — replace · 910 cycles" },
    { cls: "bay bay-error", name: "Charger A · bay 3", state: "Error 007", pack: "" },
    { cls: "bay bay-empty", name: "Charger A · bay 4", state: "Empty", pack: "" },
  ]);
  assert.match(await page.locator("#sheet .hint").first().textContent(), /under 80% health/);
  assert.deepEqual(await overflowReport(page), []);
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, "phone-390-chargers.png") });
  await ctx.close();
});
