// The alert banner on a phone through the states a show brings, with the host's alert stream
// replaced by events the test sends (the demo's own alerts come and go on their own clock):
// several alerts at once and Next, an alert that clears while shown, a new alert taking the
// place under a thumb about to tap, and an alert arriving while a card's sheet is open.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { useDemo, SHOTS, smallTargets, ownAlerts } from "./harness.mjs";

const demo = useDemo();
const PHONE = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, colorScheme: "dark", deviceScaleFactor: 2 };
const KEYS = "10.10.19.78:1", BASS = "10.10.19.78:3";

const alert = (id, card, label, text) => ({ id, card, label, kind: "batt", text, opened: Date.now() / 1000 - 60, acked: false, acked_by: "", acked_at: null });

async function phone() {
  const ctx = await demo.browser.newContext(PHONE);
  await ctx.addInitScript(() => {
    localStorage.setItem("cuelark.alerts.sound", "off");
    window.__buzzes = 0;
    navigator.vibrate = () => { window.__buzzes += 1; return true; };
  });
  const page = await ctx.newPage();
  await ownAlerts(page);
  const acks = [];
  await page.route((u) => u.pathname === "/alerts/ack", (r) => {
    const id = Number(new URL(r.request().url()).searchParams.get("id"));
    acks.push(id);
    r.fulfill({ json: { ok: 1, alert: { ...alert(id, KEYS, "Keys", "low battery"), acked: true, acked_by: "Sam", acked_at: Date.now() / 1000 } } });
  });
  await page.goto(demo.url());
  await page.locator("#grid .card").nth(7).waitFor({ timeout: 10000 });
  await page.waitForFunction(() => typeof Alerts !== "undefined" && document.getElementById("alert-banner"));
  assert.equal(await page.locator("#alert-ask").count(), 0, "a device that answered is not asked again");
  const send = (e) => page.evaluate((ev) => Alerts.handle(ev), e);
  // The acknowledgements the host was sent, once a tap's request has had time to arrive.
  const acked = async (want) => {
    for (let i = 0; i < 40 && acks.length < want.length; i++) await page.waitForTimeout(50);
    assert.deepEqual(acks, want);
  };
  return { ctx, page, acks, acked, send };
}

const banner = (page) => page.locator("#alert-banner");
// The banner takes taps again once a change under a thumb has settled.
const settled = (page) => page.waitForFunction(() => !document.getElementById("alert-banner").classList.contains("settling"));

test("several alerts: the newest first, Next, acknowledging moves on, and one that clears while shown says so", async () => {
  const { ctx, page, acked, send } = await phone();
  await send({ type: "open_list", alerts: [alert(901, KEYS, "Keys", "low battery")] });
  await send({ type: "open", alert: alert(902, BASS, "Bass", "low RF") });
  await banner(page).locator(".name", { hasText: "Bass" }).waitFor();
  await banner(page).getByText("1 of 2 to acknowledge · 2 cards · 2 alerts").waitFor();
  assert.equal(await page.evaluate(() => window.__buzzes), 0, "a device that said \"Not now\" does not buzz");
  assert.deepEqual(await smallTargets(page, "#alert-banner"), []);
  await page.screenshot({ path: path.join(SHOTS, "alert-several-phone.png") });
  await banner(page).getByRole("button", { name: "Next" }).tap();
  await banner(page).locator(".name", { hasText: "Keys" }).waitFor();
  // Next is the crew's own tap: the banner takes the next one at once.
  await banner(page).getByRole("button", { name: /^Acknowledge/ }).tap({ timeout: 300 });
  await acked([901]);
  await banner(page).locator(".name", { hasText: "Bass" }).waitFor();

  // Bass recovers while shown: no silent vanishing.
  await settled(page);
  await send({ type: "clear", alert: alert(902, BASS, "Bass", "low RF") });
  await banner(page).getByText(/low RF · cleared at/).waitFor();
  assert.equal(await banner(page).getAttribute("data-state"), "cleared");
  await page.screenshot({ path: path.join(SHOTS, "alert-cleared-phone.png") });
  await banner(page).waitFor({ state: "hidden", timeout: 6000 });

  // Snoozed from the banner, the alert closes without claiming the card recovered.
  await send({ type: "open", alert: alert(903, KEYS, "Keys", "low battery") });
  await banner(page).getByRole("button", { name: "Snooze for ten minutes" }).tap();
  await page.locator("#toast", { hasText: "Snoozed" }).waitFor();
  await send({ type: "clear", alert: alert(903, KEYS, "Keys", "low battery") });
  await banner(page).waitFor({ state: "hidden", timeout: 1000 });
  await fetch(`http://127.0.0.1:${demo.port}/alerts/snooze?card=${KEYS}&for=off`, { method: "POST" });
  await ctx.close();
});

test("an alert that takes the banner's place under a thumb takes no tap for a moment", async () => {
  const { ctx, page, acks, acked, send } = await phone();
  await send({ type: "open_list", alerts: [alert(911, KEYS, "Keys", "low battery"), alert(912, BASS, "Bass", "low RF")] });
  await banner(page).locator(".name", { hasText: "Bass" }).waitFor();
  await settled(page);
  // The Acknowledge button stays where it is: the tap meant for Bass comes right after Bass clears.
  const box = await banner(page).getByRole("button", { name: /^Acknowledge/ }).boundingBox();
  await send({ type: "clear", alert: alert(912, BASS, "Bass", "low RF") });
  await page.touchscreen.tap(box.x + box.width / 2, box.y + box.height / 2);
  await banner(page).locator(".name", { hasText: "Keys" }).waitFor();
  await page.locator("#toast", { hasText: "Bass: low RF cleared" }).waitFor();
  // A request the page sends after the tap reaches the host after any the tap sent.
  await page.evaluate(() => fetch("/alerts/ack?id=0", { method: "POST" }));
  assert.deepEqual(acks, [0], "the tap landed on the banner, not on Keys's Acknowledge");
  acks.length = 0;
  await settled(page);
  await page.touchscreen.tap(box.x + box.width / 2, box.y + box.height / 2);
  await acked([911]);
  await ctx.close();
});

test("an alert arriving while a card's sheet is open shows as the sheet's first line and answers taps", async () => {
  const { ctx, page, acked, send } = await phone();
  await page.locator("#grid .card .name", { hasText: /^Vox 1$/ }).tap();
  await page.locator("#sheet[open] .chart, #sheet[open] .timeline .hint").first().waitFor({ timeout: 5000 });
  await send({ type: "open", alert: alert(921, KEYS, "Keys", "low battery") });
  const ack = banner(page).getByRole("button", { name: /^Acknowledge/ });
  await ack.waitFor();
  const box = await ack.boundingBox();
  assert.ok(box.y + box.height <= PHONE.viewport.height, `in sight: ${JSON.stringify(box)}`);
  await page.screenshot({ path: path.join(SHOTS, "alert-over-sheet-phone.png") });
  // The banner is the sheet's first line: the sheet's own buttons are never under it.
  const done = page.locator("#sheet").getByRole("button", { name: "Done" });
  await page.locator("#sheet").evaluate((d) => { d.scrollTop = d.scrollHeight; });
  const doneBox = await done.boundingBox(), bannerBox = await banner(page).boundingBox();
  assert.ok(doneBox.y >= bannerBox.y + bannerBox.height || doneBox.y + doneBox.height <= bannerBox.y, "the sheet makes room for the banner");
  await ack.tap();
  await acked([921]);
  // Open card moves to the alert's card.
  await send({ type: "open", alert: alert(922, KEYS, "Keys", "low RF") });
  await banner(page).getByRole("button", { name: "Open card" }).tap();
  await page.locator("#sheet-title", { hasText: /^Keys$/ }).waitFor();
  await banner(page).getByRole("button", { name: /^Acknowledge/ }).waitFor();
  await ctx.close();
});
