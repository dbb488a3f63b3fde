// The start-up offer: a host that starts with a show on it is offered to continue once; the
// offer can be switched off for later starts.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync, readFileSync, rmSync } from "node:fs";
import path from "node:path";
import { tempDir, freePort, startServer, launchBrowser, SHOTS } from "./harness.mjs";

let root, server, browser, port;

before(async () => {
  mkdirSync(SHOTS, { recursive: true });
  root = tempDir();
  const data = path.join(root, "data");
  mkdirSync(data, { recursive: true });
  writeFileSync(path.join(data, "labels.json"), JSON.stringify({ "10.10.21.10:1": "Lead", "10.10.21.10:2": "Harmony" }));
  port = await freePort();
  server = await startServer(port, data);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  server?.kill("SIGKILL");
  rmSync(root, { recursive: true, force: true });
});

test("the host is offered the last show once, and can switch the offer off", async () => {
  const ctx = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  const page = await ctx.newPage();
  await page.goto(`http://127.0.0.1:${port}/?shell=1`);
  const dialog = page.getByRole("dialog", { name: "Continue the last show?" });
  await dialog.waitFor({ timeout: 10000 });
  await dialog.getByText("Untitled show").waitFor();
  await dialog.getByText("0 scenes · 2 names").waitFor();
  await page.screenshot({ path: path.join(SHOTS, "startup.png") });

  const box = dialog.getByRole("checkbox", { name: "Offer the last show when Cuelark starts" });
  assert.equal(await box.isChecked(), true);
  await box.uncheck();
  await page.waitForFunction(async () => (await (await fetch("/status")).json()).startup_prompt === false, null, { timeout: 5000 });
  assert.equal(await box.isChecked(), false);
  await dialog.getByRole("button", { name: "Continue" }).click();
  await dialog.waitFor({ state: "detached", timeout: 5000 });
  assert.equal(await page.locator("#grid .card .name", { hasText: "Lead" }).count(), 1, "the show stays as it was");

  // The page asks the host once per load whether to offer the show: this time it is told not to.
  const offer = page.waitForResponse((r) => new URL(r.url()).pathname === "/startup");
  await page.reload();
  await page.locator("#grid .card").nth(7).waitFor({ timeout: 10000 });
  assert.equal((await (await offer).json()).pending, false, "the host offers it only once");
  assert.equal(await page.getByRole("dialog", { name: "Continue the last show?" }).count(), 0, "offered only once");
  await ctx.close();
});
