// Demo or live from a phone: the switch sits in Settings behind a question, and every screen is
// told for ten seconds who switched. The phone is an address of the test's own inside its private
// network namespace; live mode is only ever started there.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { useDemo, privateNamespace, SHOTS } from "./harness.mjs";

const PHONE_HOST = "10.77.9.3";

const demo = useDemo({ phones: [PHONE_HOST] });

const demoNow = async () => (await (await fetch(`http://127.0.0.1:${demo.port}/status`)).json()).demo;

test("a phone switches to demo only after saying yes, and every screen is told who switched", { skip: !privateNamespace, timeout: 90000 }, async () => {
  const hostCtx = await demo.browser.newContext({ viewport: { width: 1400, height: 900 } });
  const host = await hostCtx.newPage();
  await host.goto(`http://127.0.0.1:${demo.port}/`);
  await host.locator("#grid .card").nth(7).waitFor({ timeout: 10000 });

  const phoneCtx = await demo.browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 });
  await phoneCtx.addInitScript(() => localStorage.setItem("cuelark.chat.from", "Maria"));
  const phone = await phoneCtx.newPage();
  await phone.goto(`http://${PHONE_HOST}:${demo.port}/?k=${demo.token}`);
  await phone.locator("#grid .card").nth(7).waitFor({ timeout: 10000 });
  assert.equal(await phone.locator("#demo-switch").isVisible(), false, "no demo switch in a phone's top bar");

  // The host goes live from its top bar; the phone hears of it.
  await host.locator("#demo-box").uncheck();
  await phone.locator("#mode-banner", { hasText: /^LIVE receivers on every screen · switched by the host computer at / }).waitFor({ timeout: 5000 });
  await phone.locator("#mode.live").waitFor();

  // On the phone: the question first; "Cancel" changes nothing.
  await phone.getByRole("button", { name: "Settings" }).click();
  const box = phone.getByRole("checkbox", { name: /^Demo cards on every screen/ });
  await box.click();
  const ask = phone.locator("#confirm[open]");
  await ask.getByText("Show demo cards on every screen?").waitFor();
  await phone.screenshot({ path: path.join(SHOTS, "mode-phone-confirm.png") });
  await ask.getByRole("button", { name: "Cancel" }).click();
  assert.equal(await box.isChecked(), false);
  assert.equal(await demoNow(), false);

  await box.click();
  await ask.getByRole("button", { name: "Show demo cards" }).click();
  const banner = host.locator("#mode-banner", { hasText: `DEMO cards on every screen · switched by Maria (${PHONE_HOST}) at ` });
  await banner.waitFor({ timeout: 5000 });
  assert.equal(await demoNow(), true);
  await phone.locator("#mode-banner", { hasText: "switched on this screen" }).waitFor({ timeout: 5000 });
  await host.screenshot({ path: path.join(SHOTS, "mode-host-banner.png") });
  await phone.keyboard.press("Escape");
  await phone.screenshot({ path: path.join(SHOTS, "mode-phone-banner.png") });

  // The banner goes after ten seconds.
  const shownAt = Date.now();
  await banner.waitFor({ state: "hidden", timeout: 13000 });
  assert.ok(Date.now() - shownAt > 7000, "the banner stays for about ten seconds");
  await hostCtx.close();
  await phoneCtx.close();
});
