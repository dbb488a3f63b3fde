// Markers and the battery forecast on the page: a marker dropped in two taps on a phone shows
// on the timelines and in another client's event log; the demo's Keys pack, which will not
// last the demo show, says so on its card and on its sheet beside the battery timeline.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { useDemo, SHOTS, overflowReport, smallTargets } from "./harness.mjs";

const demo = useDemo();
const PHONE = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, colorScheme: "dark" };

test("phone: two taps drop a marker; it shows on the timeline and in the other client's event log", async () => {
  const ctx = await demo.browser.newContext(PHONE);
  const page = await ctx.newPage();
  await page.goto(demo.url());
  await page.locator("#grid .card").nth(7).waitFor({ timeout: 10000 });
  assert.deepEqual(await overflowReport(page), []);

  await page.getByRole("button", { name: "Drop a marker" }).tap();   // one
  await page.locator("#sheet").getByRole("button", { name: "Walk test starts" }).waitFor();
  assert.deepEqual(await smallTargets(page, "#sheet"), []);
  await page.screenshot({ path: path.join(SHOTS, "mark-phone.png") });
  await page.locator("#sheet").getByRole("button", { name: "Walk test starts" }).tap();   // two
  await page.locator("#toast", { hasText: /Marked .* Marker: Walk test starts/ }).waitFor({ timeout: 3000 });
  assert.equal(await page.locator("#sheet[open]").count(), 0, "the sheet closes on its own");

  // The other client's event log lists it, also when it comes while the log is open.
  const desk = await demo.browser.newContext({ viewport: { width: 1400, height: 900 } });
  const host = await desk.newPage();
  await host.goto(demo.url());
  await host.locator("#grid .card").nth(7).waitFor({ timeout: 10000 });
  await host.evaluate(() => Settings.openEventLog());
  const log = host.locator("#sheet ul.events");
  await log.locator("li.marker", { hasText: "Marker: Walk test starts" }).waitFor({ timeout: 5000 });
  await page.getByRole("button", { name: "Drop a marker" }).tap();
  await page.getByLabel("Your own note").fill("RF walk, stage left");
  await page.locator("#sheet").getByRole("button", { name: "Drop marker" }).tap();
  await log.locator("li.marker", { hasText: "Marker: RF walk, stage left" }).waitFor({ timeout: 8000 });
  assert.match(await host.locator("#sheet a", { hasText: "Download CSV" }).getAttribute("href"), /markers=1/);
  await desk.close();

  // The phone's own event log, two taps from the grid: Settings, then Event log.
  await page.getByRole("button", { name: "Settings", exact: true }).tap();
  await page.locator("#sheet").getByRole("button", { name: "Event log…" }).tap();
  await page.locator("#sheet ul.events li.marker", { hasText: "Marker: RF walk, stage left" }).waitFor({ timeout: 5000 });
  assert.deepEqual(await overflowReport(page), []);
  await page.screenshot({ path: path.join(SHOTS, "eventlog-phone.png") });
  await page.keyboard.press("Escape");

  // On a card's timeline: the markers are drawn and the key says what the lines are.
  await page.locator("#grid .card .name", { hasText: /^Guitar$/ }).tap();
  await page.locator("#sheet .chart canvas").waitFor({ timeout: 5000 });
  await page.locator("#sheet .chart-key", { hasText: "Upright lines: markers." }).waitFor({ timeout: 5000 });
  // The demo's history is seconds old: zoomed in to its last half minute, the markers stand apart.
  for (let i = 0; i < 5; i++) await page.locator("#sheet").getByRole("button", { name: "Zoom in" }).tap();
  await page.locator("#sheet .timeline").scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(SHOTS, "markers-phone.png") });   // docs/screenshot-markers-phone.png
  await ctx.close();
});

test("phone: the pack that will not last says so on its card and beside its battery timeline", async () => {
  const ctx = await demo.browser.newContext(PHONE);
  const page = await ctx.newPage();
  await page.goto(demo.url());
  const keys = page.locator("#grid .card", { has: page.locator(".name", { hasText: /^Keys$/ }) });
  await keys.locator(".forecast", { hasText: /^⚠ won't last: about 1 h 30 min left, show ends in 2 h (29|30) min$/ }).waitFor({ timeout: 10000 });
  const bass = page.locator("#grid .card", { has: page.locator(".name", { hasText: /^Bass$/ }) });
  assert.ok(await bass.locator(".forecast").isHidden(), "a pack that lasts shows no forecast line on its card");
  // Scrolled to, the card stays clear of the bars and of an alert banner.
  await keys.evaluate((e) => e.scrollIntoView({ block: "nearest" }));
  await page.waitForTimeout(300);
  await page.screenshot({ path: path.join(SHOTS, "forecast-card-phone.png") });   // docs/screenshot-forecast-card-phone.png

  await keys.locator(".name").tap();
  const line = page.locator("#sheet .forecast-line");
  await line.waitFor();
  assert.match(await line.textContent(), /^Battery forecast: won't last: about 1 h 30 min left, show ends in 2 h \d+ min \(demo show\)$/);
  assert.ok(await line.evaluate((e) => e.classList.contains("bad")));
  await page.locator("#sheet .chart canvas").waitFor({ timeout: 5000 });
  await page.screenshot({ path: path.join(SHOTS, "forecast-phone.png") });   // docs/screenshot-forecast-phone.png
  await ctx.close();
});

test("host: the show's end set in Settings is what every pack is forecast against", async () => {
  const { ctx, page } = await demo.openGrid({ width: 1400, height: 900 });
  await page.getByRole("button", { name: "Settings" }).click();
  await page.getByLabel("or running time left (min)").fill("100");
  await page.getByLabel("or running time left (min)").press("Tab");
  await page.locator("#sheet p.hint", { hasText: /^The show ends at .* \(in 100 min\)\.$/ }).waitFor({ timeout: 5000 });
  await page.screenshot({ path: path.join(SHOTS, "show-end-desktop.png") });
  await page.keyboard.press("Escape");
  const keys = page.locator("#grid .card", { has: page.locator(".name", { hasText: /^Keys$/ }) });
  await keys.locator(".forecast", { hasText: "⚠ won't last: about 1 h 30 min left, show ends in 1 h 40 min" }).waitFor({ timeout: 5000 });
  await page.getByRole("button", { name: "Settings" }).click();
  await page.locator("#sheet").getByRole("button", { name: "No end" }).click();
  await page.locator("#sheet p.hint", { hasText: "Demo show ends at" }).waitFor({ timeout: 5000 });
  await ctx.close();
});
