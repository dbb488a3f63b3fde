// The mixing-console sheet in headless Chromium against the real demo program: settings are
// stored as the host cleans them (a Yamaha's bank too), and the sheet says what scene a
// console scene maps to.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { useDemo, SHOTS } from "./harness.mjs";

const demo = useDemo();

test("the console sheet stores the follow settings and explains the offset", async () => {
  for (const [name, viewport] of [["desktop", { width: 1400, height: 900 }], ["phone", { width: 390, height: 844 }]]) {
    const { ctx, page } = await demo.openGrid(viewport);
    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByRole("button", { name: "Mixing console…" }).click();
    const sheet = page.locator("#sheet");
    await sheet.getByText("Not following a console.").waitFor({ timeout: 5000 });
    await sheet.getByLabel("Console", { exact: true }).selectOption("yamaha");
    await sheet.getByLabel("Scene bank (Yamaha TF, DM3)").selectOption("B");
    await sheet.getByLabel("Address (IP or IP:port)").fill("127.0.0.1:1");
    await sheet.getByLabel("Address (IP or IP:port)").press("Tab");
    await sheet.getByText("console scene 1 → scene 1").waitFor({ timeout: 5000 });
    await sheet.getByText(/Follow the console's scenes/).click();
    // Nothing answers on that port: the sheet says what the follower met.
    await sheet.locator(".console-status .hint", { hasText: /yamaha: / }).waitFor({ timeout: 8000 });
    await sheet.getByText(/Remote recall is off/).waitFor({ timeout: 5000 });
    const stored = await page.evaluate(async () => (await fetch("/console/config", { method: "POST" })).json());
    assert.equal(stored.family, "yamaha");
    assert.equal(stored.addr, "127.0.0.1:1");
    assert.equal(stored.offset, 0);
    assert.equal(stored.bank, "B");
    assert.equal(stored.osc, true);
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `the page is ${overflow} px too wide`);
    await page.screenshot({ path: path.join(SHOTS, `console-${name}.png`) });
    await page.evaluate(() => fetch("/console/config?osc=0&family=&addr=&bank=A", { method: "POST" }));
    await ctx.close();
  }
});
