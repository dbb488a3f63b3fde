// Trouble never looks fine: a channel without fresh samples, a card that is offline when the page
// loads, the one count of open alerts and its list, and charger bays. The status is rewritten on its way to
// the page for the states the demo cannot produce.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { useDemo, SHOTS, patchStatus, ownAlerts } from "./harness.mjs";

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
  // The SLXD4 answers but no longer takes commands; the host says why and what to do.
  s.devices["10.10.22.30"].fault = { kind: "refuses_commands", text: "refuses commands", action: "allow network control in the receiver's own menu" };
  Object.assign(s.devices["10.10.22.30"].channels["1"], { online: true });
  s.devices["10.10.22.30"].online = true;
}

// Resolves once the page has handled n more answers to its polls of pathname: it asks again
// only after it has handled the last answer, so the (n + 1)th request from now on proves it.
function handled(page, pathname, n) {
  return new Promise((resolve, reject) => {
    let seen = 0;
    const timer = setTimeout(() => { page.off("request", count); reject(new Error(`${pathname}: ${seen} requests`)); }, 10000);
    function count(r) {
      if (new URL(r.url()).pathname !== pathname || ++seen <= n) return;
      clearTimeout(timer);
      page.off("request", count);
      resolve();
    }
    page.on("request", count);
  });
}

// A page at this viewport with the status patched; with own, the host's alert stream is
// replaced by the events the test sends.
async function openWith(viewport, patch, own = false) {
  const ctx = await demo.browser.newContext({ viewport, isMobile: viewport.width < 600, hasTouch: viewport.width < 600 });
  await ctx.addInitScript(() => localStorage.setItem("cuelark.alerts.sound", "off"));
  const page = await ctx.newPage();
  await patchStatus(page, patch);
  if (own) await ownAlerts(page);
  await page.goto(demo.url());
  await page.locator("#grid .card").nth(6).waitFor({ timeout: 10000 });
  // Meters have come, and a status answer after them has been drawn.
  await handled(page, "/meters", 1);
  await handled(page, "/status", 1);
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
    const refusing = card(page, "Host").locator(".offline-note");
    assert.equal(await refusing.textContent(), "refuses commands: allow network control in the receiver's own menu");
    assert.ok(await refusing.isVisible(), "the reason shows on the card");
    // Meters keep coming for the channels the status calls offline: they must not show.
    await handled(page, "/meters", 2);
    assert.deepEqual(await offline.locator(".meter .val").allTextContents(), ["—", "—"]);

    const text = await page.locator("#grid").textContent();
    assert.doesNotMatch(text, /undefined|NaN|null/);
    await page.screenshot({ path: path.join(SHOTS, `trouble-${kind}.png`) });
    await ctx.close();
  });

  test(`${kind}: the badge, the banner and the list count the same open alerts, and the list jumps to a card`, async () => {
    const quiet = (s) => {
      for (const d of Object.values(s.devices)) {
        d.online = true;
        for (const ch of Object.values(d.channels)) Object.assign(ch, { flags: [], online: true });
      }
    };
    const { ctx, page } = await openWith(viewport, (s) => { quiet(s); trouble(s); s.view.hidden = ["10.10.19.78:1"]; }, true);
    const alert = (id, card, label, kind, text, by = "") =>
      ({ id, card, label, kind, text, opened: Date.now() / 1000 - 30, acked: !!by, acked_by: by, acked_at: by ? Date.now() / 1000 : null });
    await page.evaluate((alerts) => Alerts.handle({ type: "open_list", alerts }), [
      alert(1, "10.10.21.10:1", "Vox 1", "nodata", "no data"),
      alert(2, "10.10.21.10:2", "Vox 2", "offline", "went OFFLINE"),
      alert(3, "10.10.19.78:1", "Keys", "batt", "low battery"),
      alert(4, "10.10.19.78:1", "Keys", "clip", "audio clipping", "Sam"),
    ]);
    const words = "3 cards · 4 alerts";
    await page.locator("#alert-count", { hasText: words }).waitFor();
    await page.locator("#alert-banner .more", { hasText: `1 of 3 to acknowledge · ${words}` }).waitFor();
    await page.locator("#alert-count").click();
    await page.getByRole("heading", { name: "Cards in trouble" }).waitFor();
    assert.equal(await page.locator("#sheet .trouble-count").textContent(), words);
    const items = await page.locator(".trouble-item").allTextContents();
    assert.deepEqual(items.slice().sort(), [
      "Keyslow battery · audio clipping (acknowledged by Sam) · not in this view",
      "Vox 1no data for 7 s",
      "Vox 2went OFFLINE",
    ]);
    await page.screenshot({ path: path.join(SHOTS, `trouble-list-${kind}.png`) });
    await page.locator(".trouble-item", { hasText: "Vox 2" }).click();
    await card(page, "Vox 2").and(page.locator(".focused")).waitFor({ timeout: 3000 });
    assert.equal(await page.locator("#sheet").evaluate((d) => d.open), false);

    // An alert that clears leaves the same count everywhere.
    await page.evaluate(() => Alerts.handle({ type: "clear", alert: { id: 2, card: "10.10.21.10:2", label: "Vox 2", kind: "offline", text: "went OFFLINE" } }));
    await page.locator("#alert-count", { hasText: "2 cards · 3 alerts" }).waitFor();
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
