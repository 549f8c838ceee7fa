// zelpkg report in headless Chromium: the page loads from file:// without a
// console error or any request, draws one element per segment with the
// package's figures, shows tooltips, zooms into a tile on click, highlights
// a binding's slices on hover, marks what a refused package's rules reject,
// and is not blank on a screenshot.

import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";
import puppeteer from "puppeteer-core";

const packages = process.env.ZEL_PACKAGES;
const screenshots = process.env.ZEL_SCREENSHOTS;
const model = (name) => JSON.parse(readFileSync(join(packages, name + ".json"), "utf8"));
const hex = (v) => "0x" + BigInt(v).toString(16);

let browser;
before(async () => {
  browser = await puppeteer.launch({
    executablePath: process.env.ZEL_CHROMIUM,
    headless: true,
    args: ["--no-sandbox", "--headless", "--disable-gpu", "--disable-background-networking",
           "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-dev-shm-usage"],
    // puppeteer makes a fresh --user-data-dir for each launch and removes it after.
  });
});
after(async () => { await browser?.close(); });

// Opens a report and collects console errors, page errors and every request
// that is not the file itself or inline data.
async function open(name) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1300, height: 1000 });
  const problems = [];
  page.on("console", (message) => { if (message.type() === "error") problems.push("console: " + message.text()); });
  page.on("pageerror", (error) => problems.push("page error: " + error.message));
  page.on("request", (request) => {
    const url = request.url();
    if (!url.startsWith("file://") && !url.startsWith("data:")) problems.push("request: " + url);
  });
  const url = "file://" + join(packages, name + ".html");
  await page.goto(url, { waitUntil: "load" });
  await page.waitForSelector("body[data-ready=true]", { timeout: 20000 });
  return { page, problems };
}

// Saves a screenshot and measures it in the page itself: the share of pixels
// that are not white and the number of distinct colours.
async function screenshot(page, file) {
  const png = await page.screenshot({ fullPage: false });
  writeFileSync(join(screenshots, file), png);
  const data = "data:image/png;base64," + Buffer.from(png).toString("base64");
  return page.evaluate(async (source) => {
    const image = new Image();
    image.src = source;
    await image.decode();
    const canvas = document.createElement("canvas");
    canvas.width = image.width;
    canvas.height = image.height;
    const g = canvas.getContext("2d");
    g.drawImage(image, 0, 0);
    const pixels = g.getImageData(0, 0, image.width, image.height).data;
    let inked = 0;
    const colours = new Set();
    for (let i = 0; i < pixels.length; i += 4) {
      if (pixels[i] < 240 || pixels[i + 1] < 240 || pixels[i + 2] < 240) inked++;
      colours.add((pixels[i] << 16) | (pixels[i + 1] << 8) | pixels[i + 2]);
    }
    return { inked: inked / (pixels.length / 4), colours: colours.size };
  }, data);
}

const segmentsOf = (page, scope) => page.$$eval(scope + " .segment", (nodes) => nodes.map((n) => ({
  tile: n.dataset.tile, address: n.dataset.address, memory: n.dataset.memorySize, file: n.dataset.fileSize,
  flags: n.dataset.flags, title: n.querySelector("title").textContent,
  rejected: n.classList.contains("rejected"), violation: n.dataset.violation ?? null,
  fill: n.querySelector("rect").getAttribute("fill"),
  outline: n.querySelector("rect.outline")?.getAttribute("stroke") ?? null,
})));

test("a small package: one element per segment with its figures and tooltip, no error, no request", async () => {
  const { page, problems } = await open("small");
  const app = model("small");
  const expected = [];
  for (const tile of app.tiles) {
    tile.segments.forEach((s, i) => expected.push({
      tile: String(tile.physical_tile), address: hex(s.address), memory: String(s.memory_size),
      file: String(s.file_size), flags: hex(s.flags), rejected: false, violation: null,
      title: `tile ${tile.physical_tile} segment ${i}: ${hex(s.address)}..${hex(s.address + s.memory_size)}, ` +
             `${s.memory_size} bytes of memory, ${s.file_size} from blob ${s.blob} at offset ${s.blob_offset}, flags ${hex(s.flags)}`,
    }));
  }
  const drawn = (await segmentsOf(page, "#bands")).map(({ fill, outline, ...rest }) => rest);
  assert.deepEqual(drawn, expected);

  // Sizes read as units, with the exact figure on hover.
  const summary = await page.$eval("#summary", (n) => n.textContent);
  assert.match(summary, /verified: structural rules and build digest/);
  const cell = await page.$eval("#t-segments .tr .td:nth-child(4)", (n) => ({ text: n.textContent, title: n.title }));
  assert.deepEqual(cell, { text: "32.0 KiB", title: "32,768 bytes" });

  // A name that is markup stays text.
  assert.equal(await page.$("img"), null);
  const names = await page.$$eval("#t-bindings .tr .td:nth-child(2)", (n) => n.map((c) => c.textContent));
  assert.deepEqual(names, ['<img src=x onerror=alert(1)>&"', "scores"]);

  // The overview's tooltip gives the exact figures of the tile under the pointer.
  const box = await page.$eval("#overview", (n) => { const r = n.getBoundingClientRect(); return { x: r.x, y: r.y }; });
  await page.mouse.move(box.x + 2, box.y + 2);
  const tip = await page.$eval("#tooltip", (n) => ({ text: n.textContent, hidden: n.hidden }));
  assert.deepEqual(tip, { text: "tile 0: 163840 of 638976 bytes used (25.6%), 2 segments", hidden: false });

  const shot = await screenshot(page, "small.png");
  assert.ok(shot.inked > 0.05 && shot.colours > 20, JSON.stringify(shot));
  assert.deepEqual(problems, []);
  await page.close();
});

test("hovering a binding highlights exactly its slices", async () => {
  const { page, problems } = await open("small");
  const highlighted = () => page.$$eval("#bands .slice.highlight", (n) => n.map((s) => s.dataset.binding + "@" + s.dataset.tile));
  assert.deepEqual(await highlighted(), []);
  const rows = await page.$$("#t-bindings .tr");
  await rows[1].hover();  // "scores", an output sliced over tiles 0 and 1
  assert.deepEqual(await highlighted(), ["scores@0", "scores@1"]);
  await rows[0].hover();
  assert.deepEqual(await highlighted(), ['<img src=x onerror=alert(1)>&"@7']);
  await page.mouse.move(5, 5);
  assert.deepEqual(await highlighted(), []);
  assert.deepEqual(problems, []);
  await page.close();
});

test("2,000 tiles: clicking a cell of the overview zooms into that tile; only visible bands are built", async () => {
  const { page, problems } = await open("many");
  const app = model("many");
  assert.ok((await page.$$("#bands .band-row")).length < 40, "bands are drawn only where scrolled to");
  const geometry = await page.$eval("#overview", (n) => {
    const r = n.getBoundingClientRect();
    return { x: r.x, y: r.y, columns: Number(n.dataset.columns), cell: Number(n.dataset.cell) };
  });
  const { columns, cell } = geometry;
  assert.ok(columns > 1 && cell >= 2, JSON.stringify(geometry));
  const position = 1503;  // physical tile 1503: three segments
  await page.mouse.click(geometry.x + (position % columns + 0.5) * cell, geometry.y + (Math.floor(position / columns) + 0.5) * cell);
  const zoom = await page.$eval("#zoom-svg", (n) => n.dataset.tile);
  assert.equal(zoom, "1503");
  const zoomed = await segmentsOf(page, "#zoom-svg");
  assert.deepEqual(zoomed.map((s) => s.address), app.tiles[1503].segments.map((s) => hex(s.address)));
  const band = await page.$eval("#bands .band-row.selected .label", (n) => n.textContent);
  assert.equal(band, "tile 1503");
  const inBand = await page.$$eval("#bands .band-row.selected .segment", (n) => n.length);
  assert.equal(inBand, 3);
  // The zoomed axis covers the tile's segments, not the whole window.
  const [low, high] = await page.$eval("#zoom-svg", (n) => [n.dataset.low, n.dataset.high]);
  assert.ok(BigInt(high) - BigInt(low) < 0x9c000n, low + ".." + high);

  // A binding's tiles are marked in the grid even when their bands are not on screen.
  await page.hover("#t-bindings .tr");
  assert.equal(await page.$eval("#overview", (n) => n.dataset.highlightedTiles), "1500");
  await page.mouse.move(5, 5);
  assert.equal(await page.$eval("#overview", (n) => n.dataset.highlightedTiles), "");

  // Sorting and filtering the 4,000-row segment table.
  await page.$$eval("#t-segments .thead button", (b) => b.find((x) => x.textContent === "memory_size").click());
  const smallest = await page.$eval("#t-segments .tr .td:nth-child(4)", (n) => n.title);
  assert.equal(smallest, "1,024 bytes");
  await page.type("#t-segments input", "0x6c000");
  await page.waitForFunction(() => / of /.test(document.querySelector("#t-segments .hint").textContent));
  const counted = await page.$eval("#t-segments .hint", (n) => n.textContent);
  const expected = app.tiles.reduce((n, t) => n + t.segments.filter((s) => s.address === 0x6c000).length, 0);
  const total = app.tiles.reduce((n, t) => n + t.segments.length, 0);
  assert.equal(counted, `${expected} of ${total} rows`);

  await page.evaluate(() => window.scrollTo(0, 0));
  const shot = await screenshot(page, "many.png");
  assert.ok(shot.inked > 0.05 && shot.colours > 20, JSON.stringify(shot));
  assert.deepEqual(problems, []);
  await page.close();
});

test("a refused package read with --no-verify: what the rules reject is red, with the rule's text", async () => {
  const { page, problems } = await open("refused");
  const summary = await page.$eval("#summary", (n) => n.textContent);
  assert.match(summary, /first rule that fails: Invalid\("overlapping segments on tile 0"\)/);
  const rejected = (await segmentsOf(page, "#bands")).filter((s) => s.rejected);
  // Red outlined; the blob-backed part solid red, the zero-filled rest light red.
  assert.deepEqual(rejected.map((s) => [s.tile, s.address, s.violation, s.fill, s.outline]), [
    ["0", "0x60000", "overlapping segments on tile 0", "#d62728", "#d62728"],
    ["0", "0x61000", "overlapping segments on tile 0", "#f4a3a4", "#d62728"],
    ["7", "0x1000", "invalid segment on tile 7", "#d62728", "#d62728"],
  ]);
  for (const s of rejected) assert.ok(s.title.endsWith("; rejected: " + s.violation), s.title);
  const slices = await page.$$eval("#bands .slice.rejected", (n) => n.map((s) => [s.dataset.tile, s.dataset.violation, s.getAttribute("stroke")]));
  assert.deepEqual(slices, [["42", "binding scores references invalid tile memory", "#d62728"]]);
  const rows = await page.$$eval("#t-segments .tr.rejected", (n) => n.length);
  assert.equal(rows, 3);
  const shot = await screenshot(page, "refused.png");
  assert.ok(shot.inked > 0.05 && shot.colours > 20, JSON.stringify(shot));
  assert.deepEqual(problems, []);
  await page.close();
});
