// What a receiver reports beyond its levels, on its card: the battery percent and type beside
// the bars, TX MUTED and RX MUTED apart from OFFLINE and from RF trouble, the active antenna
// with a level per antenna, ENCRYPTION and UNREGISTERED, and the transmitter in the sheet. On a
// 390-px phone every badge and fact fits the card and none covers another.
import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { mkdirSync } from "node:fs";
import { useDemo, SHOTS, patchStatus, overflowReport } from "./harness.mjs";

const demo = useDemo({ quiet: true });
const card = (page, name) => page.locator("#grid .card", { has: page.locator(".name", { hasText: new RegExp(`^${name}$`) }) });

// Vox 1 has everything at once; Vox 2 is only muted at its pack.
function everything(s) {
  const vox = s.devices["10.10.21.10"].channels;
  Object.assign(vox["1"], {
    online: true, flags: ["crypt", "unreg"], battery: 4, battery_percent: 80, battery_type: "LION", tx_model: "ADX2",
    tx_muted: true, rx_muted: true, encryption_mismatch: true, unregistered: true, active_antenna: 2, antenna_levels: [40, 70],
  });
  Object.assign(vox["2"], { online: true, flags: [], tx_muted: true, rf_level: 5 });
}

test("phone: a card with every badge fits 390 px, nothing overlaps, and its sheet names the transmitter", async () => {
  const ctx = await demo.browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 });
  const page = await ctx.newPage();
  await patchStatus(page, everything);
  await page.goto(demo.url());
  const vox = card(page, "Vox 1");
  await vox.locator(".badge", { hasText: "RX MUTED" }).waitFor({ timeout: 10000 });

  assert.deepEqual(await vox.locator(".badges .badge").allTextContents(), ["ENCRYPTION", "UNREGISTERED", "TX MUTED", "RX MUTED"]);
  assert.equal(await vox.locator(".batt-pct").textContent(), "80% LION");
  assert.equal(await vox.locator(".ants > span").first().textContent(), "ANT B");
  assert.deepEqual(await vox.locator(".ant-bars i").evaluateAll((bars) => bars.map((b) => [b.className, b.style.getPropertyValue("--level")])),
    [["", "40%"], ["on", "70%"]]);
  assert.match(await vox.getAttribute("class"), /\balert\b/, "a key mismatch is an alert");
  assert.doesNotMatch(await vox.getAttribute("class"), /\boffline\b/);

  // A pack muted at its switch is neither offline nor an RF fault.
  const muted = card(page, "Vox 2");
  assert.deepEqual(await muted.locator(".badges .badge").allTextContents(), ["TX MUTED"]);
  assert.doesNotMatch(await muted.getAttribute("class"), /\b(alert|offline)\b/);
  assert.notEqual(await muted.locator(".badge.mute").evaluate((b) => getComputedStyle(b).backgroundColor),
    await vox.locator(".badge", { hasText: "ENCRYPTION" }).evaluate((b) => getComputedStyle(b).backgroundColor));

  // Every badge and fact inside the card, none over another.
  const clash = await vox.evaluate((root) => {
    const box = root.getBoundingClientRect();
    const parts = [...root.querySelectorAll(".badges .badge, .facts > span:not([hidden])")].filter((e) => e.getClientRects().length);
    const out = [];
    const rects = parts.map((e) => [e, e.getBoundingClientRect()]);
    for (const [e, r] of rects)
      if (r.left < box.left - 0.5 || r.right > box.right + 0.5) out.push(`${e.className} "${e.textContent}" leaves the card`);
    for (let i = 0; i < rects.length; i++)
      for (let j = i + 1; j < rects.length; j++) {
        const [a, ra] = rects[i], [b, rb] = rects[j];
        if (a.contains(b) || b.contains(a)) continue;
        if (ra.left < rb.right - 0.5 && rb.left < ra.right - 0.5 && ra.top < rb.bottom - 0.5 && rb.top < ra.bottom - 0.5)
          out.push(`"${a.textContent}" covers "${b.textContent}"`);
      }
    return out;
  });
  assert.deepEqual(clash, []);
  assert.deepEqual(await overflowReport(page), []);
  // Large enough to read at arm's length: no badge text under 11 px.
  const smallest = await vox.locator(".badges .badge").evaluateAll((bs) => Math.min(...bs.map((b) => parseFloat(getComputedStyle(b).fontSize))));
  assert.ok(smallest >= 11, `badge text is ${smallest}px`);
  mkdirSync(SHOTS, { recursive: true });
  await vox.screenshot({ path: path.join(SHOTS, "phone-390-card-details.png") });

  await vox.locator(".name").tap();
  await page.locator("#sheet[open]").waitFor();
  const rows = await page.locator("#sheet .detail-rows").evaluate((dl) => {
    const out = {};
    for (const dt of dl.querySelectorAll("dt")) out[dt.textContent] = dt.nextElementSibling.textContent;
    return out;
  });
  assert.equal(rows.Transmitter, "ADX2 · muted");
  assert.match(rows.Battery, /^4 of 5 · 80% · LION\b/);
  assert.equal(rows.Antennas, "B active · A 40% · B 70%");
  await page.screenshot({ path: path.join(SHOTS, "phone-390-card-details-sheet.png") });
  await ctx.close();
});

// Which failed, on the card: a capsule or cable (the RF fine), a pack gone (RF at the floor),
// or only a weak signal. The longest words still fit a 390-px card.
test("phone: the card tells lost audio from lost RF and from low RF", async () => {
  const ctx = await demo.browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 });
  const page = await ctx.newPage();
  await patchStatus(page, (s) => {
    const vox = s.devices["10.10.21.10"].channels, band = s.devices["10.10.19.78"].channels;
    Object.assign(vox["1"], { online: true, flags: ["afloss"], rf_level: 80, rf_dbm: -62, audio_level: 0 });
    Object.assign(vox["2"], { online: true, flags: ["rf"], rf_level: 0, rf_dbm: -104, battery: 4 });
    Object.assign(band["1"], { online: true, flags: ["rf"], rf_level: 12, battery: 4 });
    delete band["1"].rf_dbm;
  });
  await page.goto(demo.url());
  const lost = card(page, "Vox 1");
  await lost.locator(".badge", { hasText: "AUDIO LOST" }).waitFor({ timeout: 10000 });
  assert.deepEqual(await lost.locator(".badges .badge").allTextContents(), ["AUDIO LOST, RF FINE"]);
  assert.match(await lost.getAttribute("class"), /\balert\b/);
  assert.deepEqual(await card(page, "Vox 2").locator(".badges .badge").allTextContents(), ["RF LOST"]);
  assert.deepEqual(await card(page, "Keys").locator(".badges .badge").allTextContents(), ["LOW RF"]);
  const leaves = await lost.evaluate((root) => {
    const box = root.getBoundingClientRect(), b = root.querySelector(".badges .badge").getBoundingClientRect();
    return b.left < box.left - 0.5 || b.right > box.right + 0.5;
  });
  assert.equal(leaves, false, "the badge stays inside the card");
  assert.deepEqual(await overflowReport(page), []);
  await lost.screenshot({ path: path.join(SHOTS, "phone-390-card-audio-lost.png") });
  await ctx.close();
});
