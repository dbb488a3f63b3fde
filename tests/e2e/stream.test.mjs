// The page on the host's push stream, and on the polling it falls back to, in headless Chromium
// against the real demo program.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { useDemo, SHOTS, POLLING } from "./harness.mjs";

const demo = useDemo();
const PHONE = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 };

// A page with every request it makes counted by path, and the cards it told the stream it shows.
async function open(options, before) {
  const ctx = await demo.browser.newContext(options);
  await ctx.addInitScript(() => localStorage.setItem("cuelark.alerts.sound", "off"));
  const page = await ctx.newPage();
  const asked = new Map();
  const told = [];
  page.on("request", (r) => {
    const u = new URL(r.url());
    asked.set(u.pathname, (asked.get(u.pathname) || 0) + 1);
    if (u.pathname === "/stream/cards") told.push(JSON.parse(r.postData()).cards);
  });
  await before?.(page);
  await page.goto(demo.url());
  await page.locator("#grid .card").nth(7).waitFor({ timeout: 10000 });
  return { ctx, page, asked, told };
}

test("on the stream: no polls, another client's change shows, the shown cards' meters move and scrolling tells the host", { skip: POLLING && "the stream is off in this run" }, async () => {
  const { ctx, page, asked, told } = await open(PHONE);
  await page.waitForFunction(() => Stream.live());
  assert.ok(await page.locator("#transport").isHidden(), "no polling note on the stream");

  // A phone's single column shows a few of the eight cards: only those are told.
  for (let i = 0; i < 100 && !told.some((t) => t.length); i++) await page.waitForTimeout(50);
  const first = told[told.length - 1];
  assert.ok(first && first.length > 0 && first.length < 8, `the cards on a phone's screen: ${JSON.stringify(told)}`);
  const lastKey = await page.locator("#grid .card").nth(7).getAttribute("data-key");
  assert.ok(!first.includes(lastKey));

  // A shown card's meters move ten times a second from the frames.
  const key = first[0];
  const level = () => page.evaluate((k) => `${App.cards.get(k).af.level}|${App.cards.get(k).rf.level}`, key);
  const was = await level();
  await page.waitForFunction(([k, w]) => `${App.cards.get(k).af.level}|${App.cards.get(k).rf.level}` !== w, [key, was], { timeout: 5000 });

  // Scrolled to the foot: the last card is told, the first no longer.
  await page.locator("#grid .card").nth(7).scrollIntoViewIfNeeded();
  await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
  for (let i = 0; i < 100 && !told[told.length - 1].includes(lastKey); i++) await page.waitForTimeout(50);
  assert.ok(told[told.length - 1].includes(lastKey), `after scrolling: ${JSON.stringify(told[told.length - 1])}`);
  assert.ok(!told[told.length - 1].includes(key));

  // A label set from another client reaches the card as a delta.
  const r = await fetch(`http://127.0.0.1:${demo.port}/label?key=${encodeURIComponent(lastKey)}&name=Understudy`, { method: "POST" });
  assert.equal(r.status, 200);
  await page.locator(`#grid .card[data-key="${lastKey}"] .name`, { hasText: "Understudy" }).waitFor({ timeout: 5000 });
  await page.screenshot({ path: path.join(SHOTS, "stream-phone.png") });
  assert.equal(asked.get("/status") || 0, 0, "no status polls");
  assert.equal(asked.get("/meters") || 0, 0, "no meter polls");
  assert.equal(asked.get("/alerts/events") || 0, 0, "the alerts come on the one stream");
  assert.equal(asked.get("/stream"), 1);
  await fetch(`http://127.0.0.1:${demo.port}/label?key=${encodeURIComponent(lastKey)}&name=`, { method: "POST" });
  await ctx.close();
});

test("without the stream the page polls and says so", async () => {
  const cases = [
    { what: "the stream fails", before: (page) => page.route((u) => u.pathname === "/stream", (r) => r.abort()),
      note: "Live stream lost: updating by polling", shot: "stream-fallback-phone.png" },
    { what: "polling is asked for", before: (page) => page.addInitScript(() => localStorage.setItem("cuelark.poll", "1")),
      note: "Updating by polling (the live stream is off)", shot: "stream-off-phone.png" },
  ];
  for (const c of cases) {
    const { ctx, page, asked } = await open(PHONE, c.before);
    const note = POLLING ? "Updating by polling (the live stream is off)" : c.note;   // off in every test of this run
    await page.locator("#transport", { hasText: note }).waitFor({ timeout: 5000 });
    for (let i = 0; i < 100 && !((asked.get("/status") || 0) > 1 && (asked.get("/meters") || 0) > 1); i++) await page.waitForTimeout(50);
    assert.ok((asked.get("/status") || 0) > 1 && (asked.get("/meters") || 0) > 1, `${c.what}: ${JSON.stringify([...asked])}`);
    assert.ok((asked.get("/alerts/events") || 0) >= 1, `${c.what}: the alerts on their own stream`);
    await page.screenshot({ path: path.join(SHOTS, c.shot) });
    await ctx.close();
  }
});
