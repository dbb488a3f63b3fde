// A card's own alert limits on the page: its battery bar turns red at its own limit (a group's
// over the global one, the card's over the group's), its RF mark and its timeline's lines sit
// at its own values, and the card says that it has its own limits or is snoozed. A change made
// elsewhere reaches an open page through the alert stream; a page opened later reads it from
// the host.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { useDemo, SHOTS } from "./harness.mjs";

const demo = useDemo();
const PHONE = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, colorScheme: "dark" };

async function host(pathAndQuery) {
  const r = await fetch(`http://127.0.0.1:${demo.port}${pathAndQuery}`, { method: "POST" });
  assert.equal(r.status, 200, pathAndQuery);
  return r.json();
}

const card = (page, name) => page.locator("#grid .card", { has: page.locator(".name", { hasText: new RegExp(`^${name}$`) }) });
// What the card shows of its limits: red battery, the RF mark's place, its chips.
const shown = (c) => c.evaluate((e) => ({
  bars: e.querySelectorAll(".batt i.on").length,
  red: e.querySelector(".batt").classList.contains("low"),
  mark: e.querySelector(".meter.rf .mark").style.left,
  own: e.querySelector(".own-chip").hidden ? "" : e.querySelector(".own-chip").textContent,
  snoozed: !e.querySelector(".snooze-chip").hidden,
}));

async function until(c, want, what) {
  let last;
  for (let i = 0; i < 60; i++) {
    last = await shown(c);
    if (Object.entries(want).every(([k, v]) => last[k] === v)) return last;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`${what}: ${JSON.stringify(last)}`);
}

test("a card's battery bar and RF mark follow its own limits, the group's under them, not the global ones", async () => {
  const { ctx, page } = await demo.openGrid(PHONE.viewport);
  const vox = card(page, "Vox 2");
  const key = await vox.getAttribute("data-key");
  const global = (await (await fetch(`http://127.0.0.1:${demo.port}/status`)).json()).thresholds;
  const start = await until(vox, { red: false, own: "", snoozed: false }, "Vox 2 starts on the global limits");
  assert.ok(start.bars > global.batt, "the demo's Vox 2 pack is above the global limit");
  assert.equal(start.mark, `${global.rf}%`);

  // Made from another client while the page is open: the stream tells it.
  await host(`/group?key=${encodeURIComponent(key)}&g=Vocals`);
  await host(`/alerts/limits?group=Vocals&batt=${start.bars}&rf=40`);
  await until(vox, { red: true, mark: "40%", own: "own limits" }, "the group's limit reddens the bar");
  assert.equal((await shown(card(page, "Keys"))).mark, `${global.rf}%`, "a card outside the group keeps the global mark");
  await host(`/alerts/limits?card=${encodeURIComponent(key)}&batt=0`);
  await until(vox, { red: false, mark: "40%", own: "own limits" }, "the card's own limit is over the group's");
  assert.match(await vox.locator(".own-chip").getAttribute("title"), /low RF below 40 %, low battery at 0 bars/);

  // A page opened now reads the limits from the host, and the sheet draws the card's lines.
  await host(`/alerts/limits?card=${encodeURIComponent(key)}&batt=${start.bars}`);
  await host(`/alerts/snooze?card=${encodeURIComponent(key)}&for=10m`);
  const ctx2 = await demo.browser.newContext({ ...PHONE, deviceScaleFactor: 2 });
  const phone = await ctx2.newPage();
  await phone.goto(demo.url());
  await until(card(phone, "Vox 2"), { red: true, mark: "40%", own: "own limits", snoozed: true }, "a fresh page");
  await card(phone, "Vox 2").scrollIntoViewIfNeeded();
  await phone.screenshot({ path: path.join(SHOTS, "limits-card-phone.png") });
  await card(phone, "Vox 2").locator(".name").tap();
  const key2 = phone.locator("#sheet .chart-key");
  await key2.getByText(`low RF below 40 %, clip at ${global.clip} %, low battery at ${start.bars} bars`).waitFor({ timeout: 5000 });
  const section = phone.locator("#sheet .alert-limits");
  assert.equal(await section.getByLabel("Low RF below (%)").getAttribute("placeholder"), "group 40", "an empty card field follows its group");
  await section.getByText(`Alerts at low RF below 40 % (group Vocals) and low battery at ${start.bars} bars (this card).`).waitFor();
  // Saved from the sheet: the word comes on top of the sheet, where the thumb is.
  const batt = section.getByLabel("Low battery at (bars)");
  await batt.fill("1");
  await batt.blur();
  const toast = phone.locator("#toast", { hasText: "Limits saved" });
  await toast.waitFor();
  assert.ok(await toast.evaluate((t) => !!t.closest("dialog[open]")), "the toast shows over the open sheet, not behind it");
  // A change while the sheet is open moves the lines at once.
  await host(`/alerts/limits?group=Vocals&rf=`);
  await key2.getByText(`low RF below ${global.rf} %`).waitFor({ timeout: 5000 });
  await until(vox, { mark: `${global.rf}%` }, "the group's RF limit removed");

  await host(`/alerts/limits?card=${encodeURIComponent(key)}&batt=&rf=`);
  await host(`/alerts/limits?group=Vocals&batt=`);
  await host(`/alerts/snooze?card=${encodeURIComponent(key)}&for=off`);
  await host(`/group?key=${encodeURIComponent(key)}&g=`);
  await until(vox, { red: false, own: "", snoozed: false }, "back to the global limits");
  await ctx2.close();
  await ctx.close();
});
