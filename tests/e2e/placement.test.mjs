// Where the alert banner sits: never over a card, a sheet's controls or a message, on the host
// (1400×900, the grid as it is and auto-fitted with a large show) and on a phone (390×844),
// with the grid scrolled anywhere and with a sheet open. The host's alert stream is replaced by
// events the test sends.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { useDemo, SHOTS, patchStatus, ownAlerts } from "./harness.mjs";

const demo = useDemo();
const HOST = { viewport: { width: 1400, height: 900 } };
const PHONE = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 };
const alert = (id, card, label, text) => ({ id, card, label, kind: "batt", text, opened: Date.now() / 1000 - 60, acked: false, acked_by: "", acked_at: null });

// A show of 41 channels: the demo's 8 and 33 more on receivers of four channels.
function bigShow(s) {
  for (let r = 0; r < 9; r++) {
    const ip = `10.10.40.${10 + r}`, channels = {};
    for (let n = 1; n <= (r === 8 ? 1 : 4); n++)
      channels[n] = { name: `Ch ${r * 4 + n}`, frequency: `${520 + r + n / 10} MHz`, rf_level: 80, audio_level: 40, battery: 4, q_level: 5, online: true, flags: [], last_seen: s.now };
    s.devices[ip] = { ip, model: "AD4D", device_id: `Rack ${r}`, online: true, channels };
  }
}

async function open(options, patch) {
  const ctx = await demo.browser.newContext(options);
  await ctx.addInitScript(() => localStorage.setItem("cuelark.alerts.sound", "off"));
  const page = await ctx.newPage();
  await ownAlerts(page);
  if (patch) await patchStatus(page, patch);
  await page.goto(demo.url());
  await page.locator("#grid .card").nth(7).waitFor({ timeout: 10000 });
  await page.waitForFunction(() => typeof Alerts !== "undefined" && document.getElementById("alert-banner"));
  await page.evaluate((alerts) => Alerts.handle({ type: "open_list", alerts }),
    [alert(1, "10.10.19.78:1", "Keys", "low battery"), alert(2, "10.10.19.78:3", "Bass", "low RF")]);
  await page.locator("#alert-banner:not([hidden])").waitFor();
  return { ctx, page };
}

// What of selector shows under the banner: each element's box as it is seen (cut by every
// scrolling box around it), wherever it meets the banner's box.
function under(page, selector) {
  return page.evaluate((sel) => {
    const banner = document.getElementById("alert-banner");
    const b = banner.getBoundingClientRect();
    const seen = (e) => {
      let r = e.getBoundingClientRect();
      let box = { l: r.left, t: r.top, r: r.right, b: r.bottom };
      for (let p = e.parentElement; p; p = p.parentElement) {
        const cs = getComputedStyle(p);
        if (cs.overflowX === "visible" && cs.overflowY === "visible") continue;
        const c = p.getBoundingClientRect();
        box = { l: Math.max(box.l, c.left), t: Math.max(box.t, c.top), r: Math.min(box.r, c.right), b: Math.min(box.b, c.bottom) };
      }
      return box;
    };
    return [...document.querySelectorAll(sel)]
      .filter((e) => !banner.contains(e) && e.checkVisibility())
      .filter((e) => {
        const s = seen(e);
        return s.r - s.l > 1 && s.b - s.t > 1 && s.l < b.right - 1 && s.r > b.left + 1 && s.t < b.bottom - 1 && s.b > b.top + 1;
      })
      .map((e) => (e.getAttribute("aria-label") || e.textContent || e.tagName).trim().slice(0, 40));
  }, selector);
}

// The grid scrolled to its top, its middle and its foot: no card under the banner anywhere.
async function noCardUnder(page, what) {
  for (const at of [0, 0.5, 1]) {
    await page.evaluate((f) => { const g = document.getElementById("grid"); g.scrollTop = (g.scrollHeight - g.clientHeight) * f; window.scrollTo(0, document.body.scrollHeight * f); }, at);
    assert.deepEqual(await under(page, "#grid .card"), [], `${what}, scrolled ${at * 100} %`);
  }
}

// A sheet holds the banner as its first line, and nothing of the sheet or a message is under it.
async function sheetClear(page, openSheet, what) {
  await page.evaluate(openSheet);
  await page.locator("#sheet[open] #alert-banner").waitFor();
  assert.equal(await page.locator("#sheet > :first-child").getAttribute("id"), "alert-banner");
  const height = (await page.locator("#alert-banner").boundingBox()).height;
  assert.ok(height <= 64, `${what}: collapsed to one line (${height} px)`);
  await page.screenshot({ path: path.join(SHOTS, `banner-in-${what.replace(/ /g, "-")}.png`) });
  const controls = "#sheet button, #sheet input, #sheet select, #sheet label, #sheet p, #sheet h2, #sheet h3, #sheet .error";
  for (const at of [0, 1]) {
    await page.locator("#sheet").evaluate((d, f) => { d.scrollTop = (d.scrollHeight - d.clientHeight) * f; }, at);
    assert.deepEqual(await under(page, controls), [], `${what}, scrolled ${at * 100} %`);
  }
  await page.evaluate(() => Toast.show("The host refused that frequency: it is outside the band."));
  await page.locator("#toast").waitFor();
  assert.deepEqual(await under(page, "#toast"), [], `${what}: a message`);
  await page.keyboard.press("Escape");
  await page.locator("#sheet").waitFor({ state: "hidden" });
}

test("host: the banner is a strip of its own, over no card and no sheet", async () => {
  const { ctx, page } = await open(HOST);
  const bar = await page.locator("#bar").boundingBox(), strip = await page.locator("#alert-banner").boundingBox();
  assert.ok(strip.y >= bar.y + bar.height - 1, "under the bar");
  assert.ok(strip.width > HOST.viewport.width * 0.9, "across the page");
  await noCardUnder(page, "host grid");
  await page.screenshot({ path: path.join(SHOTS, "banner-strip-host.png") });
  await sheetClear(page, () => Settings.open(), "host settings");
  await sheetClear(page, () => Rf.openView(), "host RF sheet");
  await ctx.close();
});

test("host: a 41-card auto-fit grid makes room for the banner", async () => {
  const { ctx, page } = await open(HOST, bigShow);
  await page.locator("#grid .card").nth(40).waitFor();
  await page.evaluate(() => View.autoFit(document.getElementById("grid"), 41));
  await page.waitForFunction(() => document.body.classList.contains("fit"));
  // The watch on the grid's room fits once more: wait until the page no longer scrolls.
  await page.waitForFunction(() => document.documentElement.scrollHeight - window.innerHeight <= 1, null, { timeout: 5000 })
    .catch(() => {});
  assert.deepEqual(await under(page, "#grid .card"), []);
  const over = await page.evaluate(() => document.documentElement.scrollHeight - window.innerHeight);
  assert.ok(over <= 1, `the page does not scroll (${over} px)`);
  await page.screenshot({ path: path.join(SHOTS, "banner-fit-41-host.png") });
  await ctx.close();
});

test("phone: the banner sits above the bottom bar and the cards scroll above it", async () => {
  const { ctx, page } = await open(PHONE);
  const strip = await page.locator("#alert-banner").boundingBox(), tabs = await page.locator("#tabs").boundingBox();
  assert.ok(strip.y + strip.height <= tabs.y + 1, "above the bottom bar");
  await noCardUnder(page, "phone grid");
  // Scrolled to its foot, the last card is whole above the banner.
  const last = await page.locator("#grid .card").last().boundingBox();
  assert.ok(last.y + last.height <= strip.y + 1, "the last card scrolls clear of the banner");
  await page.screenshot({ path: path.join(SHOTS, "banner-strip-phone.png") });
  await sheetClear(page, () => CardSheet.open(App.cards.get("10.10.21.10:1")), "phone card sheet");
  await sheetClear(page, () => Rf.openView(), "phone RF sheet");
  // Without a sheet the banner is back in its strip, with the page one screen high.
  await page.locator("#alert-banner:not([hidden])").waitFor();
  assert.equal(await page.locator("#sheet #alert-banner").count(), 0);
  await ctx.close();
});
