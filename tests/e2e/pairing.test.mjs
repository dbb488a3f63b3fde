// The page in headless Chromium against the real program: a phone on the show network (an
// address of the test's own inside its private network namespace) before and after pairing,
// and the host's pairing sheet. Screenshots land in <build>/e2e for a look by eye.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import path from "node:path";
import { useDemo, startServer, privateNamespace, SHOTS } from "./harness.mjs";

const PHONE_HOST = "10.77.9.2";
const hasZbar = (() => { try { execFileSync("sh", ["-c", "command -v zbarimg"]); return true; } catch { return false; } })();

const demo = useDemo({ phones: [PHONE_HOST] });

const phone = () => demo.browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 });

test("an unpaired phone is told to scan the code; the join link shows the live cards", { skip: !privateNamespace }, async () => {
  const ctx = await phone();
  const page = await ctx.newPage();
  await page.goto(`http://${PHONE_HOST}:${demo.port}/`);
  await page.getByText("This device is not paired").waitFor({ timeout: 10000 });
  assert.equal(await page.locator(".card").count(), 0);
  await page.screenshot({ path: path.join(SHOTS, "phone-unpaired.png") });

  await page.goto(`http://${PHONE_HOST}:${demo.port}/?k=${demo.token}`);
  await page.locator(".card").nth(7).waitFor({ timeout: 10000 });
  assert.equal(await page.locator(".card").count(), 8);
  assert.equal(await page.locator(".card .name").first().textContent(), "Vox 1");
  assert.equal(await page.locator("#unpaired").isVisible(), false);
  assert.equal(await page.locator("#pair-btn").isVisible(), false);   // pairing is the host's
  // The meters move: the audio cover of the first card changes within a few polls.
  const cover = page.locator(".card").first().locator(".meter.af .fill");
  const first = await cover.evaluate((e) => e.style.transform);
  await page.waitForFunction((f) => document.querySelector(".card .meter.af .fill").style.transform !== f, first, { timeout: 5000 });
  // A card in trouble says so in words, not colour alone.
  await page.locator(".badge", { hasText: "LOW BATT" }).first().waitFor({ timeout: 5000 });
  await page.screenshot({ path: path.join(SHOTS, "phone-paired.png") });
  await ctx.close();
});

test("the host opens the pairing sheet with the join QR code", { skip: !privateNamespace }, async () => {
  const ctx = await demo.browser.newContext({ viewport: { width: 1400, height: 900 } });
  const page = await ctx.newPage();
  await page.goto(`http://127.0.0.1:${demo.port}/`);
  await page.locator(".card").nth(7).waitFor({ timeout: 10000 });
  await page.getByRole("button", { name: "Pair a phone" }).click();
  const qr = page.locator("#pair-qr");
  await qr.waitFor({ state: "visible" });
  await page.waitForFunction(() => document.getElementById("pair-qr").naturalWidth > 0, null, { timeout: 5000 });
  // The printed link is the code's link, token included, so it can be typed in by hand.
  const link = await page.locator("#pair-link").textContent();
  assert.match(link, new RegExp(`^http://[0-9.]+:${demo.port}/\\?k=${demo.token}$`));
  if (hasZbar) {
    const png = path.join(demo.dataDir, "qr-shown.png");
    const src = await qr.getAttribute("src");
    writeFileSync(png, Buffer.from(await (await fetch(new URL(src, `http://127.0.0.1:${demo.port}/`))).arrayBuffer()));
    assert.equal(execFileSync("zbarimg", ["--quiet", "--raw", png]).toString().trim(), link);
  }
  await page.screenshot({ path: path.join(SHOTS, "host-pair.png") });
  await ctx.close();
});

test("the page says the host is gone and recovers by itself", { skip: !privateNamespace }, async () => {
  const ctx = await demo.browser.newContext({ viewport: { width: 1000, height: 700 } });
  const page = await ctx.newPage();
  await page.goto(`http://127.0.0.1:${demo.port}/`);
  await page.locator(".card").first().waitFor({ timeout: 10000 });
  demo.server.kill("SIGKILL");
  await page.getByText("Connection lost — retrying").waitFor({ timeout: 10000 });
  demo.server = await startServer(demo.port, demo.dataDir);
  await page.getByText("Connection lost — retrying").waitFor({ state: "hidden", timeout: 15000 });
  assert.equal(await page.locator(".card").count(), 8);
  await ctx.close();
});
