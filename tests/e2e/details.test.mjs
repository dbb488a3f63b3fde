// The small things a crew trusts the page by: a card's sheet from one tap on its name and its
// title following a rename, chat at its newest message, Enter saving a scene, the page icon, and
// the guide, about and licence behind "?".
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { useDemo, SHOTS } from "./harness.mjs";

const demo = useDemo({ quiet: true });   // no alert banner over the sheets' buttons
const VIEWPORTS = { desktop: { width: 1400, height: 900 }, phone: { width: 390, height: 844 } };
const post = (p) => fetch(`http://127.0.0.1:${demo.port}${p}`, { method: "POST" }).then((r) => r.json());

async function open(kind) {
  const viewport = VIEWPORTS[kind];
  const ctx = await demo.browser.newContext({ viewport, isMobile: kind === "phone", hasTouch: kind === "phone" });
  const page = await ctx.newPage();
  const icons = [];
  page.on("request", (r) => { if (/\/favicon\.ico$/.test(r.url())) icons.push(r.url()); });
  await page.goto(demo.url());
  await page.locator("#grid .card").nth(7).waitFor({ timeout: 10000 });
  return { ctx, page, icons };
}

for (const kind of Object.keys(VIEWPORTS)) {
  test(`${kind}: one tap on a name opens the card's sheet, whose title follows a rename`, async () => {
    const { ctx, page } = await open(kind);
    const bass = page.locator("#grid .card .name", { hasText: /^Bass$/ });
    if (kind === "phone") await bass.tap(); else await bass.click();
    const title = page.locator("#sheet-title");
    await page.locator("#sheet[open]").waitFor();
    assert.equal(await title.textContent(), "Bass");
    assert.match(await page.locator("#sheet .detail-rows").textContent(), /Battery4 of 5 · 6 h/);

    // Renamed on another screen: the open sheet follows within a poll or two.
    await post(`/label?key=10.10.19.78:3&name=${encodeURIComponent(`Nina ${kind}`)}`);
    await page.waitForFunction((want) => document.getElementById("sheet-title").textContent === want, `Nina ${kind}`, { timeout: 5000 });
    // Renamed here: at once.
    const name = page.getByLabel("Name on the card");
    await name.fill("Bass");
    await name.press("Tab");
    await page.waitForFunction(() => document.getElementById("sheet-title").textContent === "Bass", null, { timeout: 3000 });
    await page.screenshot({ path: path.join(SHOTS, `card-sheet-${kind}.png`) });
    await post("/label?key=10.10.19.78:3&name=");
    await ctx.close();
  });

  test(`${kind}: "?" leads to the guide as a page, about and the licence`, async () => {
    const { ctx, page, icons } = await open(kind);
    await page.getByRole("button", { name: /^Help/ }).click();
    await page.getByRole("heading", { name: "Help" }).waitFor();
    await page.locator("#sheet").getByRole("button", { name: "User Guide" }).click();
    const guide = page.locator("#sheet .doc-html");
    await guide.locator("h2", { hasText: "Phones and tablets" }).waitFor();
    assert.ok(await guide.locator("h2").count() > 5, "the guide has its sections as headings");
    assert.doesNotMatch(await guide.textContent(), /^#|\*\*/m, "no Markdown shows through");
    assert.match(await guide.textContent(), /Tap or click a card's\s+name to open its sheet/);
    await page.screenshot({ path: path.join(SHOTS, `guide-${kind}.png`) });

    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: /^Help/ }).click();
    await page.locator("#sheet").getByRole("button", { name: "About Cuelark" }).click();
    await page.getByText(/^Cuelark v0\.9\.15 \(ALTO\)/).waitFor();
    await page.locator("#sheet").getByRole("button", { name: "Licence" }).click();
    await page.getByRole("heading", { name: "Licence (EULA)" }).waitFor();
    assert.ok((await page.locator("#sheet .doc-html").textContent()).trim().length > 100);

    // The page names its icon, so no browser asks for /favicon.ico.
    assert.equal(await page.locator('link[rel="icon"]').getAttribute("href"), "/favicon.svg");
    const icon = await fetch(`http://127.0.0.1:${demo.port}/favicon.svg`);
    assert.equal(icon.headers.get("content-type"), "image/svg+xml");
    assert.deepEqual(icons, []);
    await ctx.close();
  });
}

test("chat opens at its newest message and stays there after sending", async () => {
  const long = "Stage left: the second guitar pack is being swapped, stand by for a new frequency. ".repeat(5);
  for (let i = 1; i <= 8; i++) await post(`/chat/send?from=A2&text=${encodeURIComponent(`${i}. ${long}`)}`);
  const { ctx, page } = await open("phone");
  await page.getByRole("button", { name: /^Chat/ }).click();
  const list = page.locator(".chat");
  await list.locator("li", { hasText: /^A2.*8\. Stage/ }).waitFor();
  const atBottom = () => list.evaluate((e) => e.scrollHeight > e.clientHeight + 50 && e.scrollTop + e.clientHeight >= e.scrollHeight - 2);
  await page.waitForFunction((sel) => { const e = document.querySelector(sel); return e.scrollTop + e.clientHeight >= e.scrollHeight - 2; }, ".chat", { timeout: 3000 });
  assert.ok(await atBottom(), "the list scrolls and shows its end");
  await page.getByLabel("Message").fill("Copy that");
  await page.getByRole("button", { name: "Send" }).click();
  await list.locator("li", { hasText: "Copy that" }).waitFor();
  await page.waitForFunction((sel) => { const e = document.querySelector(sel); return e.scrollTop + e.clientHeight >= e.scrollHeight - 2; }, ".chat", { timeout: 3000 });
  assert.ok(await list.locator("li", { hasText: "Copy that" }).isVisible());
  await page.screenshot({ path: path.join(SHOTS, "chat-phone.png") });
  await ctx.close();
});

test("Enter in the scene name saves the scene", async () => {
  const { ctx, page } = await open("desktop");
  await page.getByRole("button", { name: "Scenes" }).click();
  const name = page.getByLabel("New scene name");
  await name.fill("Encore");
  await name.press("Enter");
  await page.locator(".scene-list li", { hasText: "Encore" }).waitFor({ timeout: 5000 });
  const snaps = await (await fetch(`http://127.0.0.1:${demo.port}/snapshots`)).json();
  assert.ok("Encore" in snaps.snapshots);
  await ctx.close();
});
