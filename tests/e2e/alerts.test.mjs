// Alerts on two phones: after the one tap that allows sound, the demo's Keys pack going low
// puts a banner (name, reason) on both, beeps and buzzes; one crew member acknowledges it and
// the other phone shows who did. The card sheet sets the card's own limit and snoozes it.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { useDemo, privateNamespace, SHOTS } from "./harness.mjs";

const PHONES = ["10.77.11.2", "10.77.11.3"];
const KEYS = "10.10.19.78:1";

const demo = useDemo({ phones: PHONES, started: quietDemo });
let asked = 0;   // phones that have seen the sound question

// The host's own changes, from loopback: the demo's other alerts (Guitar's RF dips, Keys's
// clipping, the SLXD4 dropping out, the simulated analyzer's interference) are kept quiet so
// only Keys's battery speaks.
async function host(pathAndQuery) {
  const r = await fetch(`http://127.0.0.1:${demo.port}${pathAndQuery}`, { method: "POST" });
  assert.equal(r.status, 200, pathAndQuery);
  return r.json();
}

// Only Keys's battery may alert; the first ticks' alerts are waited out.
async function quietDemo() {
  await host("/thresholds?clip=100");
  await host("/show/end?minutes=10");   // every pack lasts a short show: no forecast alert
  for (const card of ["10.10.21.10:1", "10.10.21.10:2", "10.10.19.78:2", "10.10.19.78:3", "10.10.22.30:1"])
    await host(`/alerts/snooze?card=${card}&for=show`);
  // Keys is fine for now; snoozed, its open alert closes without the host keeping it to come
  // back as the same alert (an alert back within seconds of clearing rings no more).
  await host(`/alerts/snooze?card=${KEYS}&for=show`);
  await host(`/alerts/limits?card=${KEYS}&batt=0`);
  for (let i = 0; i < 100; i++) {   // the alerts of the first ticks clear after a few quiet seconds
    const r = await (await fetch(`http://127.0.0.1:${demo.port}/alerts`)).json();
    if (!r.alerts.length) return;
    await new Promise((ok) => setTimeout(ok, 100));
  }
  throw new Error("the demo's alerts did not clear");
}

// A paired phone going by `name` in the chat, counting its buzzes.
async function phone(ip, name) {
  const ctx = await demo.browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 });
  await ctx.addInitScript((n) => {
    localStorage.setItem("cuelark.chat.from", n);
    window.__buzzes = 0;
    navigator.vibrate = () => { window.__buzzes += 1; return true; };
  }, name);
  const page = await ctx.newPage();
  await page.goto(`http://${ip}:${demo.port}/?k=${demo.token}`);
  await page.locator(".card").nth(7).waitFor({ timeout: 10000 });
  // Asked once, on joining: the tap allows sound.
  const allow = page.getByRole("button", { name: "Turn on alert sound" });
  await allow.waitFor();
  if (!asked++) await page.screenshot({ path: path.join(SHOTS, "alert-sound-phone.png") });
  await allow.tap();
  await page.waitForFunction(() => Alerts.debug().sound === "running", null, { timeout: 5000 });
  return { ctx, page };
}

const banner = (page) => page.locator("#alert-banner");

test("a low battery reaches both phones, and an acknowledgement on one shows on the other", { skip: !privateNamespace }, async () => {
  const a = await phone(PHONES[0], "Sam");
  const b = await phone(PHONES[1], "Kim");
  assert.equal(await banner(a.page).isVisible(), false, await banner(a.page).textContent());
  const rings = await b.page.evaluate(() => Alerts.debug().rings);

  await host(`/alerts/snooze?card=${KEYS}&for=off`);
  await host(`/alerts/limits?card=${KEYS}&batt=`);   // back to the global limit: Keys goes low
  for (const { page } of [a, b]) {
    await banner(page).getByText("low battery").waitFor({ timeout: 3000 });
    assert.equal(await banner(page).locator(".name").textContent(), "Keys");
  }
  assert.ok((await b.page.evaluate(() => Alerts.debug().rings)) > rings, "the phone beeped");
  assert.ok((await b.page.evaluate(() => window.__buzzes)) > 0, "the phone buzzed");
  await a.page.screenshot({ path: path.join(SHOTS, "alert-phone.png") });

  // A rename reaches the open banner as new words, without ringing again.
  const rang = await b.page.evaluate(() => Alerts.debug().rings);
  await host(`/label?key=${KEYS}&name=Keys%20Left`);
  await banner(b.page).locator(".name", { hasText: /^Keys Left$/ }).waitFor({ timeout: 8000 });   // the next alert tick or two, on a loaded machine
  assert.equal(await b.page.evaluate(() => Alerts.debug().rings), rang, "no second ring");
  await host(`/label?key=${KEYS}&name=`);
  await banner(a.page).locator(".name", { hasText: /^Keys$/ }).waitFor({ timeout: 8000 });

  const id = Number(await banner(a.page).getAttribute("data-alert"));
  await banner(a.page).getByRole("button", { name: /^Acknowledge/ }).tap();
  // The other phone: no longer asking, saying who acknowledged it.
  await banner(b.page).getByText("acknowledged by Sam").waitFor({ timeout: 2000 });
  assert.equal(await banner(b.page).getByRole("button", { name: /^Acknowledge/ }).count(), 0);
  const seen = await b.page.evaluate((i) => Alerts.open().find((x) => x.id === i), id);
  assert.equal(seen.acked_by, "Sam");
  await b.page.screenshot({ path: path.join(SHOTS, "alert-acked-phone.png") });
  // The acknowledgement shows for a while, then the banner steps aside; the alert stays quiet.
  await banner(b.page).waitFor({ state: "hidden", timeout: 10000 });
  await a.ctx.close();
  await b.ctx.close();
});

test("the card sheet sets the card's own battery limit and snoozes it, two taps from the grid", { skip: !privateNamespace }, async () => {
  const { ctx, page } = await phone(PHONES[0], "Sam");
  await page.locator(".card", { hasText: "Keys" }).locator(".name").tap();
  const section = page.locator("dialog[open] .alert-limits");
  await section.waitFor();
  const batt = section.getByLabel("Low battery at (bars)");
  assert.equal(await batt.getAttribute("placeholder"), "global 2");
  await batt.fill("0");
  await batt.press("Enter");
  await batt.blur();
  await page.waitForFunction(async (k) => (await (await fetch(Api.url("/alerts"))).json()).overrides.limits.cards[k]?.batt === 0, KEYS);
  // The card's badge follows its own limit.
  await page.locator(".card", { hasText: "Keys" }).locator(".badge", { hasText: "LOW BATT" }).waitFor({ state: "detached", timeout: 3000 });

  await section.getByRole("button", { name: "Until next scene" }).tap();
  await section.getByText("Snoozed until the next scene").waitFor({ timeout: 3000 });
  assert.equal(await section.getByRole("button", { name: "Until next scene" }).getAttribute("aria-pressed"), "true");
  await page.screenshot({ path: path.join(SHOTS, "alert-limits-phone.png") });
  await section.getByRole("button", { name: "Alerts on" }).tap();
  await section.getByText("Alerts are on.").waitFor({ timeout: 3000 });
  await ctx.close();
});
