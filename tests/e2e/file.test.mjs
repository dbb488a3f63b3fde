// The host's File menu with a file dialog that stays open, without any dialog, and the
// question before an unsaved show is replaced; on a desktop and on a phone-sized window.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { mkdtempSync, writeFileSync, chmodSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { useDemo, SHOTS } from "./harness.mjs";

// A stand-in for the desktop's dialog program: answers a path after three seconds.
const tools = mkdtempSync(path.join(tmpdir(), "cuelark-e2e-tools-"));
const chosen = path.join(tools, "Gala");
writeFileSync(path.join(tools, "zenity"), `#!/bin/sh\nsleep 3\nprintf '%s\\n' '${chosen}'\n`);
chmodSync(path.join(tools, "zenity"), 0o755);

const withDialog = useDemo({ env: { DISPLAY: ":99", PATH: `${tools}:${process.env.PATH}` } });
const withoutDisplay = useDemo({ env: { DISPLAY: "", WAYLAND_DISPLAY: "" } });
const SIZES = [["desktop", { width: 1400, height: 900 }], ["phone", { width: 390, height: 844 }]];

async function fileMenu(page, item) {
  await page.getByRole("button", { name: "File" }).click();
  await page.getByRole("button", { name: item }).click();
}

test("Save As waits for the open dialog and a second click is refused meanwhile", async () => {
  const { ctx, page } = await withDialog.openGrid();
  await fileMenu(page, "Save As…");
  await page.locator("#file-wait", { hasText: "Save As dialog is open on the host computer" }).waitFor({ timeout: 3000 });
  await fileMenu(page, "Export timeline (CSV)…");
  await page.locator("#toast", { hasText: "still open on the host computer" }).waitFor({ timeout: 3000 });
  // Another screen of the host is refused by the host itself.
  const other = await page.evaluate(async () => { const r = await fetch("/show/save", { method: "POST" }); return [r.status, await r.json()]; });
  assert.equal(other[0], 409);
  assert.match(other[1].error, /already open/);
  await page.screenshot({ path: path.join(SHOTS, "file-dialog-open-desktop.png") });
  await page.locator("#toast", { hasText: `Saved ${chosen}.lrk` }).waitFor({ timeout: 8000 });
  assert.ok(existsSync(`${chosen}.lrk`));
  assert.ok(await page.locator("#file-wait").isHidden());
  await ctx.close();
});

test("without a display the page says so and offers the download", async () => {
  for (const [name, viewport] of SIZES) {
    const { ctx, page } = await withoutDisplay.openGrid(viewport);
    await fileMenu(page, "Save As…");
    const sheet = page.locator("#sheet");
    await sheet.locator("h2", { hasText: "No file dialog" }).waitFor({ timeout: 5000 });
    assert.match(await sheet.textContent(), /No display for a file dialog on the host computer/);
    const link = sheet.getByRole("link", { name: "Download the show file" });
    const [download] = await Promise.all([page.waitForEvent("download"), link.click()]);
    assert.equal(download.suggestedFilename(), "Untitled.lrk");
    await page.screenshot({ path: path.join(SHOTS, `file-no-dialog-${name}.png`) });
    await page.keyboard.press("Escape");
    await fileMenu(page, "Export timeline (CSV)…");
    await sheet.getByRole("link", { name: "Download the timeline (CSV)" }).waitFor({ timeout: 5000 });
    await ctx.close();
  }
});

test("Open asks first when the show has unsaved changes, and Cancel keeps the show", async () => {
  for (const [name, viewport] of SIZES) {
    const { ctx, page } = await withoutDisplay.openGrid(viewport);
    await page.evaluate(() => fetch("/label?key=10.10.21.10%3A1&name=Lead%20vocal", { method: "POST" }));
    await page.locator("#show-name .unsaved").waitFor({ state: "attached", timeout: 5000 });
    await fileMenu(page, "Open…");
    const ask = page.locator("#ask-dialog");
    await ask.getByText("The current show has unsaved changes. Save them before you open another show?").waitFor({ timeout: 3000 });
    assert.deepEqual(await ask.getByRole("button").allTextContents(), ["Cancel", "Don't save", "Save"]);
    await page.screenshot({ path: path.join(SHOTS, `open-asks-${name}.png`) });
    await ask.getByRole("button", { name: "Cancel" }).click();
    assert.ok(await ask.isHidden());
    assert.ok(await page.locator("#sheet").isHidden(), "no dialog was asked of the host");
    await page.locator("#grid .card .name", { hasText: "Lead vocal" }).waitFor({ timeout: 3000 });
    assert.equal(await page.evaluate(async () => (await (await fetch("/status")).json()).dirty), true);

    // New show asks the same question.
    await fileMenu(page, "New show");
    await ask.getByText("Save them before you start a new show?").waitFor({ timeout: 3000 });
    await ask.getByRole("button", { name: "Cancel" }).click();
    await page.locator("#grid .card .name", { hasText: "Lead vocal" }).waitFor({ timeout: 3000 });
    await ctx.close();
  }
});
