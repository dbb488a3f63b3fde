// The Sennheiser settings sheet in headless Chromium against the real demo program: addresses
// and user are stored, the password is sent but never shown or given back.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { useDemo, SHOTS } from "./harness.mjs";

const demo = useDemo({ env: { CUELARK_CREDENTIALS: "memory" } });

test("the Sennheiser sheet keeps the password out of sight", async () => {
  for (const [name, viewport] of [["desktop", { width: 1400, height: 900 }], ["phone", { width: 390, height: 844 }]]) {
    const { ctx, page } = await demo.openGrid(viewport);
    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByRole("button", { name: "Sennheiser receivers…" }).click();
    const sheet = page.locator("#sheet");
    await sheet.getByLabel(/Receiver addresses/).fill("10.77.50.21, 10.77.50.22");
    await sheet.getByLabel("SSC v2 password").fill("hunter2-secret");
    await sheet.getByRole("button", { name: "Save and reconnect" }).click();
    await page.locator("#toast", { hasText: /Saved/ }).waitFor({ timeout: 10000 });
    const pass = sheet.getByLabel("SSC v2 password");
    assert.equal(await pass.inputValue(), "", "the typed password is cleared after saving");
    assert.match(await pass.getAttribute("placeholder"), /A password is stored/);
    assert.match(await sheet.textContent(), /kept only until the program ends/);
    const cfg = await page.evaluate(async () => (await fetch("/sennheiser/config")).text());
    assert.doesNotMatch(cfg, /hunter2-secret/);
    assert.deepEqual(JSON.parse(cfg).ips, ["10.77.50.21", "10.77.50.22"]);
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `the page is ${overflow} px too wide`);
    await page.screenshot({ path: path.join(SHOTS, `sennheiser-${name}.png`) });
    await ctx.close();
  }
});
