// Trouble never looks fine: a channel without fresh samples, a card that is offline when the page
// loads, the alert count and its list, and charger bays. The status is rewritten on its way to
// the page for the states the demo cannot produce.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { useDemo, SHOTS, patchStatus } from "./harness.mjs";

const demo = useDemo();
const VIEWPORTS = { desktop: { width: 1400, height: 900 }, phone: { width: 390, height: 844 } };
const card = (page, name) => page.locator("#grid .card", { has: page.locator(".name", { hasText: new RegExp(`^${name}$`) }) });

// Vox 1 has had no sample for 7 s; Vox 2 was last heard two minutes ago; Guitar was never heard.
function trouble(s) {
  const vox = s.devices["10.10.21.10"].channels;
  vox["1"].stale_s = 7;
  Object.assign(vox["2"], { online: false, last_seen: s.now - 125 });
  const guitar = s.devices["10.10.19.78"].channels["2"];
  guitar.online = false;
  delete guitar.last_seen;
  guitar.flags = [];
}

async function openWith(viewport, patch) {
  const ctx = await demo.browser.newContext({ viewport, isMobile: viewport.width < 600, hasTouch: viewport.width < 600 });
  const page = await ctx.newPage();
  await patchStatus(page, patch);
  await page.goto(demo.url());
  await page.locator("#grid .card").nth(6).waitFor({ timeout: 10000 });
  await page.waitForTimeout(1500);   // a few status and meter polls
  return { ctx, page };
}

for (const [kind, viewport] of Object.entries(VIEWPORTS)) {
  test(`${kind}: a stale card greys its meters, an offline card shows nothing old`, async () => {
    const { ctx, page } = await openWith(viewport, trouble);
    const stale = card(page, "Vox 1");
    assert.match(await stale.getAttribute("class"), /\bstale\b/);
    assert.equal(await stale.locator(".offline-note").textContent(), "No data for 7 s");
    assert.ok(Number(await stale.locator(".meter.rf .track").evaluate((e) => getComputedStyle(e).opacity)) < 1, "the stale meter is greyed");

    const offline = card(page, "Vox 2");
    assert.equal(await offline.locator(".offline-note").textContent(), "OFFLINE · seen 2 min ago");
    assert.deepEqual(await offline.locator(".meter .val").allTextContents(), ["—", "—"]);
    assert.equal(await offline.locator(".batt").isVisible(), false);
    assert.match(await offline.locator(".facts").textContent(), /Battery —/);
    assert.equal(await card(page, "Guitar").locator(".offline-note").textContent(), "OFFLINE · not seen since start");
    // Meters keep coming for the channels the status calls offline: they must not show.
    await page.waitForTimeout(500);
    assert.deepEqual(await offline.locator(".meter .val").allTextContents(), ["—", "—"]);

    const text = await page.locator("#grid").textContent();
    assert.doesNotMatch(text, /undefined|NaN|null/);
    await page.screenshot({ path: path.join(SHOTS, `trouble-${kind}.png`) });
    await ctx.close();
  });

  test(`${kind}: the alert count includes offline and stale cards and its list jumps to one`, async () => {
    // Keys (always low on battery in the demo) is hidden: a hidden card does not count.
    // The demo's own alerts and its unit that drops offline come and go with time: held still
    // here, so the count is known.
    const quiet = (s) => {
      for (const d of Object.values(s.devices)) {
        d.online = true;
        for (const ch of Object.values(d.channels)) Object.assign(ch, { flags: [], online: true });
      }
    };
    const { ctx, page } = await openWith(viewport, (s) => { quiet(s); trouble(s); s.view.hidden = ["10.10.19.78:1"]; });
    await page.locator("#alert-count").click();
    await page.getByRole("heading", { name: "Cards in trouble" }).waitFor();
    const items = await page.locator(".trouble-item").allTextContents();
    const count = Number((await page.locator("#alert-count").textContent()).split(" ")[0]);
    assert.equal(count, 3);
    assert.equal(items.length, count);
    for (const want of ["Vox 1No data for 7 s", "Vox 2OFFLINE · seen 2 min ago", "GuitarOFFLINE · not seen since start"])
      assert.ok(items.some((i) => i.startsWith(want)), `${want} is listed in ${JSON.stringify(items)}`);
    assert.ok(!items.some((i) => i.startsWith("Keys")), "a hidden card is not listed");
    await page.screenshot({ path: path.join(SHOTS, `trouble-list-${kind}.png`) });
    await page.locator(".trouble-item", { hasText: "Vox 2" }).click();
    await card(page, "Vox 2").and(page.locator(".focused")).waitFor({ timeout: 3000 });
    assert.equal(await page.locator("#sheet").evaluate((d) => d.open), false);
    await ctx.close();
  });
}

test("charger bays: an empty bay reads as empty, not offline, and chargers show no frequency", async () => {
  const bay = { frequency: "---.--- MHz", battery: 4, q_level: "N/A", detected: "YES", charge_status: "Charging", charge_percent: 80, time_to_full: 45 };
  const { ctx, page } = await openWith(VIEWPORTS.phone, (s) => {
    s.devices["10.10.30.5"] = { ip: "10.10.30.5", model: "SBC220", device_id: "Charger", online: true, channels: {
      1: { ...bay, name: "Bay 1", online: true, flags: [] },
      2: { ...bay, name: "Bay 2 (Empty)", online: false, battery: "N/A", detected: "NO", charge_status: "Empty", charge_percent: 0, flags: [] },
    } };
  });
  await page.locator("#grid .card").nth(9).waitFor();
  const empty = card(page, "Bay 2 \\(Empty\\)");
  const cls = await empty.getAttribute("class");
  assert.match(cls, /\bempty-bay\b/);
  assert.doesNotMatch(cls, /\boffline\b/);
  assert.equal(await empty.locator(".offline-note").textContent(), "EMPTY BAY");
  const charging = card(page, "Bay 1");
  assert.match(await charging.locator(".facts").textContent(), /80% · Charging · full in 45 m/);
  for (const c of [empty, charging]) assert.equal(await c.locator(".freq").isVisible(), false);
  await page.locator("#alert-count").click();
  assert.ok(!(await page.locator(".trouble-item").allTextContents()).some((t) => t.startsWith("Bay")), "bays are not trouble");
  await page.keyboard.press("Escape");
  await empty.scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(SHOTS, "charger-phone.png") });
  await ctx.close();
});
