// The page's layout with the longest names a show brings: phones from 360 to 430 px with a scene
// active, and the settings on a wide desktop screen. Screenshots land in <build>/e2e.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { useDemo, SHOTS, patchStatus, overflowReport, smallTargets } from "./harness.mjs";

const demo = useDemo();
const LONG_SHOW = "Midsummer Festival Main Stage Saturday Night Headliner Full Rehearsal.lrk";
const LONG_SCENE = "Act 2 Finale with the whole choir and the brass section";

const post = (p) => fetch(`http://127.0.0.1:${demo.port}${p}`, { method: "POST" }).then((r) => r.json());

// The scene with the long name, saved and active (once per server).
let sceneReady = null;
const activeScene = () => (sceneReady ||= (async () => {
  await post(`/snapshots/save?name=${encodeURIComponent(LONG_SCENE)}`);
  await post(`/snapshots/load?name=${encodeURIComponent(LONG_SCENE)}`);
})());

// A phone: not the host, and an open show file with a long name.
async function openPhone(width) {
  await activeScene();
  const ctx = await demo.browser.newContext({ viewport: { width, height: 780 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 });
  const page = await ctx.newPage();
  await patchStatus(page, (s) => { s.host = false; s.current_file = LONG_SHOW; });
  await page.goto(demo.url());
  await page.locator("#grid .card").nth(7).waitFor({ timeout: 10000 });
  await page.locator("#scene-chip:not([hidden])").waitFor({ timeout: 5000 });
  return { ctx, page };
}

async function assertFits(page, what) {
  assert.deepEqual(await overflowReport(page), [], `${what}: something sticks out`);
}

// A sheet fills in from its own requests and charts: nothing may stick out once it has laid out
// what it fetched (a bounded wait; whatever still sticks out then fails).
async function fitsOnceLaidOut(page, what) {
  let report = await overflowReport(page);
  for (const end = Date.now() + 5000; report.length && Date.now() < end; report = await overflowReport(page)) {
    await new Promise((ok) => setTimeout(ok, 50));
  }
  assert.deepEqual(report, [], `${what}: something sticks out`);
}

async function assertVisible(page, locator, what) {
  const box = await locator.boundingBox();
  assert.ok(box, `${what} is shown`);
  const vw = page.viewportSize();
  assert.ok(box.x >= 0 && box.x + box.width <= vw.width + 0.5 && box.y >= 0 && box.y + box.height <= vw.height + 0.5,
    `${what} is inside the screen: ${JSON.stringify(box)}`);
}

for (const width of [360, 430]) {
  test(`every panel fits a ${width}-px phone with a long show name and an active scene`, async () => {
    const { ctx, page } = await openPhone(width);
    await assertFits(page, "the grid");
    await assertVisible(page, page.locator("#mode"), "the DEMO badge");
    await assertVisible(page, page.locator("#scene-chip"), "the scene chip");
    for (const tab of ["RF", "Chat", "Scenes", "Settings"]) await assertVisible(page, page.locator("#tabs").getByRole("button", { name: tab, exact: true }), `the ${tab} tab`);
    assert.deepEqual(await smallTargets(page, "#bar"), [], "every button of the top and bottom bars is a thumb wide");
    assert.equal(await page.locator("#demo-switch").isVisible(), false, "a phone has no demo switch in its top bar");
    const show = await page.locator("#show-name").boundingBox();
    assert.ok(show && show.width >= 60, `the show name keeps room to be read (${show && show.width}px)`);
    await page.screenshot({ path: path.join(SHOTS, `phone-${width}-scene.png`) });

    const openers = {
      card: () => page.locator("#grid .card .name").first().tap(),
      help: () => page.getByRole("button", { name: /^Help/ }).tap(),
    };
    for (const [tab, ready] of [["Chat", "Send"], ["Scenes", "Save scene"], ["Settings", "Line check…"], ["RF", null],
      ["View", "Auto-fit (fill screen)"], ["card", null], ["help", "User Guide"]]) {
      await (openers[tab] || (() => page.locator("#tabs").getByRole("button", { name: tab, exact: true }).click()))();
      await page.locator("#sheet[open]").waitFor();
      if (ready) {
        // A sheet taller than the screen scrolls (an alert's line at its top pushes it down).
        const control = page.locator("#sheet").getByRole("button", { name: ready });
        await control.scrollIntoViewIfNeeded();
        await assertVisible(page, control, `${tab}: ${ready}`);
      }
      await fitsOnceLaidOut(page, tab);
      await page.screenshot({ path: path.join(SHOTS, `phone-${width}-${tab.toLowerCase()}.png`) });
      await page.keyboard.press("Escape");
      await page.locator("#sheet[open]").waitFor({ state: "detached" }).catch(() => {});
      await page.waitForFunction(() => !document.getElementById("sheet").open);
    }
    await ctx.close();
  });
}

test("on a desktop the show name is not squeezed beside the scene chip", async () => {
  await activeScene();
  for (const width of [1024, 1400]) {
    const ctx = await demo.browser.newContext({ viewport: { width, height: 800 } });
    const page = await ctx.newPage();
    await patchStatus(page, (s) => { s.current_file = LONG_SHOW; });
    await page.goto(demo.url());
    await page.locator("#scene-chip:not([hidden])").waitFor({ timeout: 10000 });
    const show = await page.locator("#show-name").boundingBox();
    assert.ok(show.width >= 120, `${width}px: the show name is ${show.width}px wide`);
    await assertFits(page, `${width}px top bar`);
    await page.screenshot({ path: path.join(SHOTS, `desktop-${width}-scene.png`) });
    await ctx.close();
  }
});

test("settings keep each label beside its field and show a clamped value as stored", async () => {
  const { ctx, page } = await demo.openGrid({ width: 1400, height: 900 });
  // The demo's Keys is always low: its banner comes first, so the sheet's lines stay put.
  await page.locator("#alert-banner:not([hidden])").waitFor();
  await page.getByRole("button", { name: "Settings" }).click();
  await page.locator("#sheet > #alert-banner").waitFor();
  const pairs = ["Low RF below (%)", "Clip at (%)", "Low battery at (bars)", "Backup busy above (dBm)"];
  for (const text of pairs) {
    // The label sits right before its own field: same row, to its left, or straight above it.
    const label = await page.locator("#sheet label", { hasText: text }).boundingBox();
    const input = await page.getByLabel(text).boundingBox();
    const sameRow = Math.abs(label.y + label.height / 2 - (input.y + input.height / 2)) < input.height / 2 && label.x < input.x;
    const above = label.y < input.y && input.y - (label.y + label.height) < 16 && Math.abs(label.x - input.x) < 8;
    assert.ok(sameRow || above, `"${text}" is paired with its field: ${JSON.stringify({ label, input })}`);
  }
  const clip = page.getByLabel("Clip at (%)");
  const id = await clip.getAttribute("id");
  for (const [typed, stored] of [["150", "100"], ["-5", "0"], ["97", "97"]]) {
    await clip.fill(typed);
    await clip.press("Tab");
    await page.waitForFunction(([i, v]) => document.getElementById(i).value === v, [id, stored], { timeout: 5000 });
    const server = await (await fetch(`http://127.0.0.1:${demo.port}/status`)).json();
    assert.equal(String(server.thresholds.clip), stored, `${typed} is stored as ${stored}`);
  }
  await page.screenshot({ path: path.join(SHOTS, "settings-1400.png") });
  await post("/thresholds?clip=95");
  await ctx.close();
});

test("dimmed for a dark booth, a phone keeps its bottom bar and the alert banner on the screen", async () => {
  const ctx = await demo.browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  await ctx.addInitScript(() => { localStorage.setItem("cuelark.dim", "1"); localStorage.setItem("cuelark.alerts.sound", "off"); });
  const page = await ctx.newPage();
  await page.goto(demo.url());
  await page.locator("#grid .card").nth(7).waitFor({ timeout: 10000 });
  assert.ok(await page.evaluate(() => document.body.classList.contains("dim")));
  await assertVisible(page, page.locator("#tabs"), "the bottom bar");
  await page.evaluate(() => Alerts.handle({ type: "open", alert: { id: 99001, card: "10.10.19.78:1", label: "Keys", kind: "batt", text: "low battery", opened: Date.now() / 1000, acked: false } }));
  await assertVisible(page, page.getByRole("button", { name: /^Acknowledge/ }), "the banner's Acknowledge");
  await page.screenshot({ path: path.join(SHOTS, "dim-phone.png") });
  await ctx.close();
});
