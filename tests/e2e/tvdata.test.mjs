// The TV station data line of the RF view: its date, the advice to refresh old data, and a
// refresh that cannot reach the service saying so while the data in use stays.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { useDemo, SHOTS } from "./harness.mjs";

// A service address where nothing answers: the refresh fails at once and nothing leaves the host.
const demo = useDemo({ env: { CUELARK_FCC_BASE: "https://127.0.0.1:9" } });

test("the RF view dates the TV data and reports a failed refresh", async () => {
  for (const [name, viewport] of [["desktop", { width: 1400, height: 900 }], ["phone", { width: 390, height: 844 }]]) {
    const { ctx, page } = await demo.openGrid(viewport);
    await page.getByRole("button", { name: "RF", exact: true }).click();
    const line = page.locator(".tvdata .hint").first();
    await line.filter({ hasText: "TV station data of 2017-04-13" }).waitFor({ timeout: 5000 });
    assert.match(await line.textContent(), /more than a year old, refresh it/);
    await page.getByRole("button", { name: "Refresh TV data from the FCC" }).click();
    await page.locator(".tvdata", { hasText: /The refresh failed: .*The data in use is unchanged/ }).waitFor({ timeout: 30000 });
    const s = await page.evaluate(async () => (await fetch("/tv/status")).json());
    assert.equal(s.available, true);
    assert.equal(s.meta.build_date, "2017-04-13");
    await page.screenshot({ path: path.join(SHOTS, `tvdata-${name}.png`) });
    await ctx.close();
  }
});
