// The shared card grid in headless Chromium against the real demo program: what a sound
// engineer sees and does. Every run saves a desktop and a phone screenshot in <build>/e2e.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { useDemo, SHOTS, ownAlerts } from "./harness.mjs";

const demo = useDemo();
const openGrid = (viewport) => demo.openGrid(viewport);
const names = (page) => page.locator("#grid .card .name").allTextContents();
const url = () => demo.url();

test("the demo cards show names, frequencies and moving meters", async () => {
  const { ctx, page } = await openGrid();
  assert.deepEqual(await names(page), ["Vox 1", "Vox 2", "Keys", "Guitar", "Bass", "Drums", "Sax", "Host"]);
  assert.equal(await page.locator("#grid .card .freq").first().textContent(), "507.150 MHz");
  const meter = page.locator("#grid .card").first().locator(".meter.rf");
  assert.equal(await meter.getAttribute("role"), "meter");
  // Some meter moves within a few polls (one card's RF alone may hold still for a while).
  const before = await page.evaluate(() => [...document.querySelectorAll("#grid .card .meter")].map((m) => m.getAttribute("aria-valuenow")).join());
  await page.waitForFunction((v) => [...document.querySelectorAll("#grid .card .meter")].map((m) => m.getAttribute("aria-valuenow")).join() !== v,
    before, { timeout: 8000 });
  await page.screenshot({ path: path.join(SHOTS, "desktop.png") });
  await ctx.close();
});

test("a sort change reorders the cards on every client", async () => {
  const a = await openGrid();
  const b = await openGrid({ width: 390, height: 844 });
  await a.page.keyboard.press("s");   // custom -> alerts first
  await a.page.getByRole("button", { name: "View" }).click();
  await a.page.getByRole("button", { name: "Name" }).click();
  await a.page.keyboard.press("Escape");
  const sorted = ["Bass", "Drums", "Guitar", "Host", "Keys", "Sax", "Vox 1", "Vox 2"];
  await a.page.waitForFunction((want) => [...document.querySelectorAll("#grid .card .name")].map((e) => e.textContent).join() === want, sorted.join());
  await b.page.waitForFunction((want) => [...document.querySelectorAll("#grid .card .name")].map((e) => e.textContent).join() === want, sorted.join(), { timeout: 5000 });
  const state = JSON.parse(await a.page.evaluate(() => window.menuState()));
  assert.equal(state.sort, "name");
  await a.page.evaluate(() => window.setSort("custom"));
  await b.page.waitForFunction(() => document.querySelector("#grid .card .name").textContent === "Vox 1", null, { timeout: 5000 });
  await a.ctx.close();
  await b.ctx.close();
});

test("a hidden card disappears and comes back", async () => {
  const { ctx, page } = await openGrid();
  const bass = page.locator("#grid .card", { hasText: "Bass" });
  await bass.dblclick();
  await page.getByRole("button", { name: "Hide card" }).click();
  await page.waitForFunction(() => document.querySelectorAll("#grid .card").length === 7);
  assert.ok(!(await names(page)).includes("Bass"));
  await page.getByRole("button", { name: "1 hidden" }).click();
  await page.getByRole("button", { name: "Show", exact: true }).click();
  await page.waitForFunction(() => document.querySelectorAll("#grid .card").length === 8);
  await ctx.close();
});

test("cards can be dragged into a custom order", async () => {
  const { ctx, page } = await openGrid();
  const handle = page.locator("#grid .card", { hasText: "Host" }).locator(".drag");
  const target = page.locator("#grid .card").first();
  const first = () => page.waitForFunction(() => document.querySelector("#grid .card .name").textContent === "Host", null, { timeout: 2500 })
    .then(() => true, () => false);
  // A card's badges can change its height between measuring and pressing on a loaded machine:
  // a drag that missed is made again from fresh positions.
  let moved = false;
  for (let attempt = 0; attempt < 3 && !moved; attempt++) {
    const h = await handle.boundingBox(), t = await target.boundingBox();
    await page.mouse.move(h.x + h.width / 2, h.y + h.height / 2);
    await page.mouse.down();
    await page.locator("#grid .card.dragging").waitFor({ timeout: 2000 }).catch(() => {});
    await page.mouse.move(t.x + 20, t.y + 20, { steps: 8 });
    await page.mouse.up();
    moved = await first();
  }
  assert.ok(moved, "the Host card is first after the drag");
  const reload = await demo.browser.newPage();
  await reload.goto(url());
  await reload.waitForFunction(() => document.querySelector("#grid .card .name")?.textContent === "Host", null, { timeout: 8000 });
  await reload.close();
  await page.evaluate(() => fetch("/view", { method: "POST", body: JSON.stringify({ order: [] }) }));
  await ctx.close();
});

// The room auto-fit fills changes while the page loads: the sound question above the grid
// goes once answered, an alert banner at the foot comes and goes. After each change the cards
// fill the room that is left without the page scrolling. The host's alert stream is replaced
// by events the test sends, so the banner comes when the test wants it.
test("auto-fit fills the room the question and the banner leave, without scrolling", async () => {
  // A wide, low screen: the cards' height is what limits them, in every state of the room.
  const ctx = await demo.browser.newContext({ viewport: { width: 1600, height: 560 } });
  const page = await ctx.newPage();
  await ownAlerts(page);
  await page.goto(url());
  await page.locator("#grid .card").nth(7).waitFor({ timeout: 10000 });
  await page.locator("#alert-ask").waitFor();
  await page.evaluate(() => window.setSize("a"));
  // Fitted: nothing scrolls, the lowest card ends above the grid's foot, and cards 3 % larger
  // would pass it. Resolves to the room, so a step can wait for the fit of a room that changed.
  await page.evaluate(() => {
    window.fitState = () => {
      const grid = document.getElementById("grid");
      const cs = getComputedStyle(grid);
      const room = grid.clientHeight - parseFloat(cs.paddingTop) - parseFloat(cs.paddingBottom);
      const used = () => {
        const cards = [...grid.querySelectorAll(".card")];
        return Math.max(...cards.map((c) => c.getBoundingClientRect().bottom)) - cards[0].getBoundingClientRect().top;
      };
      const scale = grid.style.getPropertyValue("--scale");
      const now = used();
      grid.style.setProperty("--scale", String(parseFloat(scale) * 1.03));
      const larger = used();
      grid.style.setProperty("--scale", scale);
      return { fit: document.body.classList.contains("fit"), over: document.documentElement.scrollHeight - window.innerHeight,
        room, used: now, larger, scale };
    };
  });
  const fitted = (before = 0) => page.waitForFunction((was) => {
    const seen = window.fitState();
    return seen.fit && seen.room !== was && seen.over <= 1 && seen.used <= seen.room + 1 && seen.larger > seen.room ? seen.room : false;
  }, before, { timeout: 8000 }).then((r) => r.jsonValue(), async (e) => {
    throw new Error(`not fitted: ${JSON.stringify(await page.evaluate(() => window.fitState()))} (${e.message.split("\n")[0]})`);
  });
  const alert = { id: 7001, card: "10.10.19.78:1", label: "Keys", kind: "batt", text: "low battery", opened: Date.now() / 1000, acked: false, acked_by: "", acked_at: null };
  const withQuestion = await fitted();
  await page.evaluate((a) => Alerts.handle({ type: "open", alert: a }), alert);
  await page.locator("#alert-banner:not([hidden])").waitFor();
  const withBoth = await fitted(withQuestion);
  assert.ok(withBoth < withQuestion, "the banner takes room from the grid");
  await page.getByRole("button", { name: "Not now" }).click();
  const withBanner = await fitted(withBoth);
  assert.ok(withBanner > withBoth, "the answered question gives its room back");
  await page.evaluate((a) => { Alerts.handle({ type: "open_list", alerts: [] }); }, alert);
  await page.locator("#alert-banner").waitFor({ state: "hidden" });
  assert.ok(await fitted(withBanner) > withBanner, "the banner's room comes back to the grid");
  await page.evaluate(() => window.setSize("m"));
  await page.waitForFunction(() => !document.body.classList.contains("fit"));
  await ctx.close();
});

test("a phone-sized screen stays usable and the host follows a focus command", async () => {
  const phoneCtx = await demo.browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  const phone = await phoneCtx.newPage();
  await phone.goto(url());
  await phone.locator("#grid .card").nth(7).waitFor({ timeout: 10000 });
  const width = await phone.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(width <= 390, `the page is ${width}px wide`);
  for (const b of await phone.locator("header button:visible").all()) {
    const box = await b.boundingBox();
    assert.ok(box.height >= 44, "touch targets are at least 44 px high");
  }
  await phone.screenshot({ path: path.join(SHOTS, "phone.png") });

  const { ctx, page } = await openGrid();
  // The host page subscribes to its events a moment after it loads (the phone page here may
  // have before it): the command goes again until this page has followed it.
  const focused = page.locator("#grid .card.focused", { hasText: "Host" });
  for (let i = 0; i < 20 && !(await focused.count()); i++) {
    const r = await (await fetch(`http://127.0.0.1:${demo.port}/ui/command?action=focus&card=10.10.22.30:1`, { method: "POST" })).json();
    assert.ok(r.delivered >= 1);   // both pages here are host pages (loopback)
    await focused.waitFor({ timeout: 500 }).catch(() => {});
  }
  await focused.waitFor({ timeout: 5000 });
  await ctx.close();
  await phoneCtx.close();
});

test("the unit that drops offline dims and recovers", { timeout: 120000 }, async () => {
  const { ctx, page } = await openGrid();
  const host = page.locator("#grid .card", { hasText: "Host" });
  await page.waitForFunction(() => [...document.querySelectorAll("#grid .card")].some((c) => c.classList.contains("offline")), null, { timeout: 45000 });
  assert.match(await host.locator(".offline-note").textContent(), /^OFFLINE · seen \d+ s ago$/);
  await page.waitForFunction(() => ![...document.querySelectorAll("#grid .card")].some((c) => c.classList.contains("offline")), null, { timeout: 15000 });
  await ctx.close();
});
