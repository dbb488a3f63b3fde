// The festival overview in the browser: two demo hosts publish their stages to a Mosquitto
// broker started here (inside the test's own namespace, on loopback), and a third host with
// the overview on shows a column per stage with its cards, every stage's alerts on top and
// each card linking to its stage's host. It reads only the broker, never the stages' hosts.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { spawn } from "node:child_process";
import { writeFileSync } from "node:fs";
import { useDemo, SHOTS, privateNamespace, freePort, startServer } from "./harness.mjs";

const others = [];
let brokerPort = 0;

async function configure(port, mqtt) {
  const r = await fetch(`http://127.0.0.1:${port}/outputs/config`, { method: "POST", body: JSON.stringify({ mqtt }) });
  const j = await r.json();
  assert.equal(j.ok, 1, JSON.stringify(j));
}

const demo = useDemo({
  started: async () => {
    if (!privateNamespace) return;
    brokerPort = await freePort();
    const conf = path.join(demo.root, "mosquitto.conf");
    writeFileSync(conf, `listener ${brokerPort} 127.0.0.1\npersistence false\nallow_anonymous true\nlog_dest none\n`);
    others.push(spawn("/usr/sbin/mosquitto", ["-c", conf], { stdio: "ignore" }));
    for (const stage of ["north", "south"]) {
      const port = await freePort();
      others.push(await startServer(port, path.join(demo.root, stage)));
      await configure(port, { host: "127.0.0.1", port: brokerPort, stage });
    }
    await configure(demo.port, { host: "127.0.0.1", port: brokerPort, stage: "rf", overview: true });
  },
});
after(() => { for (const p of others) p.kill("SIGKILL"); });

test("both stages' cards and alerts on one page, each card linking to its host", { skip: !privateNamespace && "needs the private namespace" }, async () => {
  const ctx = await demo.browser.newContext({ viewport: { width: 1400, height: 900 } });
  const page = await ctx.newPage();
  await page.goto(`${demo.url()}overview`);
  for (const stage of ["north", "south"]) {
    const column = page.locator(`section.ov-stage[data-stage="${stage}"]`);
    await column.locator("a.ov-card").nth(7).waitFor({ timeout: 10000 });
    const href = await column.locator("a.ov-card").first().getAttribute("href");
    assert.match(href, /^http:\/\/[^/]+:\d+\/$/);
    await page.locator("#alerts li", { hasText: `${stage}: ` }).first().waitFor({ timeout: 10000 });
  }
  assert.match(await page.locator("#state").textContent(), /stage\(s\)/);
  await page.screenshot({ path: path.join(SHOTS, "overview.png") });
  await ctx.close();
});

test("the broker sheet shows the saved broker, refuses a bad port, keeps the password out of sight and says when it is connected", { skip: !privateNamespace && "needs the private namespace" }, async () => {
  for (const [name, viewport] of [["desktop", { width: 1400, height: 900 }], ["phone", { width: 390, height: 844 }]]) {
    const { ctx, page } = await demo.openGrid(viewport);
    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByRole("button", { name: "Broker and control surfaces…" }).click();
    const sheet = page.locator("#sheet");
    assert.equal(await sheet.getByLabel("Broker address").inputValue(), "127.0.0.1");
    assert.equal(await sheet.getByLabel("Stage name").inputValue(), "rf");
    assert.ok(await sheet.getByLabel(/Festival overview/).isChecked());

    await sheet.getByLabel("Port", { exact: true }).fill("99999");
    await sheet.getByRole("button", { name: "Save and connect" }).click();
    await page.locator("#toast", { hasText: /1 to 65535/ }).waitFor({ timeout: 10000 });

    await sheet.getByLabel("Port", { exact: true }).fill(String(brokerPort));
    await sheet.getByLabel("Password", { exact: true }).fill("hunter2-broker");
    await sheet.getByRole("button", { name: "Save and connect" }).click();
    await page.locator("#toast", { hasText: /Saved/ }).waitFor({ timeout: 10000 });
    assert.equal(await sheet.getByLabel("Password", { exact: true }).inputValue(), "");
    assert.match(await sheet.getByLabel("Password", { exact: true }).getAttribute("placeholder"), /A password is stored/);
    const cfg = await page.evaluate(async () => (await fetch("/outputs/config")).text());
    assert.doesNotMatch(cfg, /hunter2-broker/);
    // Asked again until the connection is made (bounded): each check waits for its answer.
    for (let i = 0; i < 50 && !/Broker: Connected/.test(await sheet.textContent()); i++) {
      await sheet.getByRole("button", { name: "Check the connection" }).click();
      await sheet.getByText(/Broker: Connected/).waitFor({ timeout: 200 }).catch(() => {});
    }
    assert.match(await sheet.textContent(), /Broker: Connected/);
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `the page is ${overflow} px too wide`);
    await page.screenshot({ path: path.join(SHOTS, `outputs-${name}.png`) });
    await ctx.close();
  }
});
