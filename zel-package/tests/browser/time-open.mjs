// Times how long headless Chromium takes to open a report until it is drawn
// and ready, and how long a click on the overview takes to zoom into a tile.
//   node time-open.mjs REPORT.html   (run where puppeteer-core is installed)
import { resolve } from "node:path";
import puppeteer from "puppeteer-core";

const file = resolve(process.argv[2]);
const browser = await puppeteer.launch({
  executablePath: process.env.ZEL_CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--headless", "--disable-gpu", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-dev-shm-usage"],
});
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 1300, height: 1000 });
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  page.on("console", (message) => { if (message.type() === "error") errors.push(message.text()); });
  const start = performance.now();
  await page.goto("file://" + file, { waitUntil: "load", timeout: 300000 });
  await page.waitForSelector("body[data-ready=true]", { timeout: 300000 });
  const ready = performance.now() - start;
  const box = await page.$eval("#overview", (n) => { const r = n.getBoundingClientRect(); return { x: r.x, y: r.y }; });
  const before = await page.$eval("#zoom-svg", (n) => n.dataset.tile);
  const clicked = performance.now();
  await page.mouse.click(box.x + 30, box.y + 30);
  await page.waitForFunction((tile) => document.querySelector("#zoom-svg").dataset.tile !== tile, {}, before);
  const zoom = performance.now() - clicked;
  const memory = await page.metrics();
  if (process.argv[3]) await page.screenshot({ path: process.argv[3] });
  console.log(JSON.stringify({ file, ready_ms: Math.round(ready), zoom_ms: Math.round(zoom),
                               js_heap_mib: Math.round(memory.JSHeapUsedSize / 1048576), errors }));
} finally {
  await browser.close();
}
