// Scenes, chat and the host's File menu in headless Chromium against the real demo program.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { useDemo, SHOTS } from "./harness.mjs";

const demo = useDemo();

test("a saved scene brings the line-up back after a name changed", async () => {
  const { ctx, page } = await demo.openGrid();
  await page.getByRole("button", { name: "Scenes" }).click();
  await page.getByLabel("New scene name").fill("Act 1");
  await page.getByRole("button", { name: "Save scene" }).click();
  await page.locator(".scene-list li", { hasText: "Act 1" }).waitFor({ timeout: 5000 });
  await page.keyboard.press("Escape");

  await page.evaluate(() => fetch("/label?key=10.10.21.10%3A1&name=Understudy", { method: "POST" }));
  await page.locator("#grid .card .name", { hasText: "Understudy" }).waitFor({ timeout: 5000 });

  await page.getByRole("button", { name: "Scenes" }).click();
  await page.locator(".scene-list li", { hasText: "Act 1" }).getByRole("button", { name: "Recall" }).click();
  await page.locator("#grid .card .name", { hasText: "Vox 1" }).waitFor({ timeout: 5000 });
  assert.equal(await page.locator("#grid .card .name", { hasText: "Understudy" }).count(), 0);
  await page.getByRole("button", { name: "Scenes" }).click();
  await page.locator(".scene-list li.active", { hasText: "Act 1" }).waitFor({ timeout: 5000 });
  await page.screenshot({ path: path.join(SHOTS, "scenes.png") });
  await ctx.close();
});

test("a chat message reaches the other screens with an unread count", async () => {
  const host = await demo.openGrid();
  const other = await demo.openGrid({ width: 390, height: 844 });
  await host.page.getByRole("button", { name: "Chat" }).click();
  await host.page.getByLabel("Message").fill("Line check in five");
  await host.page.getByRole("button", { name: "Send" }).click();
  await host.page.locator(".chat li", { hasText: "Line check in five" }).waitFor({ timeout: 5000 });
  await other.page.getByRole("button", { name: "Chat, 1 unread" }).waitFor({ timeout: 5000 });
  await other.page.getByRole("button", { name: "Chat, 1 unread" }).click();
  await other.page.locator(".chat li.host", { hasText: "Line check in five" }).waitFor({ timeout: 5000 });
  await host.ctx.close();
  await other.ctx.close();
});

test("the host reports a problem without names or the pairing code", async () => {
  const { ctx, page } = await demo.openGrid();
  await page.getByRole("button", { name: "File" }).click();
  await page.getByRole("button", { name: "Report a problem" }).click();
  const text = await page.locator("#sheet .doc").textContent();
  assert.match(text, /0\.9\.15/);
  assert.ok(!text.includes("Vox 1"));
  const state = JSON.parse(await page.evaluate(() => window.menuState()));
  assert.deepEqual(Object.keys(state), ["sort", "size", "file", "dirty"]);
  await ctx.close();
});
