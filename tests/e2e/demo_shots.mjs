// Screenshots of the panel during the demo, light and dark, in headless Chromium. Waits until the
// dashboard shows every printer card with progress. Exits 1 (saying why) when it does not.
// Environment: PANEL_URL, ARTIFACTS (folder for the pictures), NODE_PATH pointing at tests/node_modules.
import { createRequire } from "node:module";
import fs from "node:fs";
import path from "node:path";

const require = createRequire(import.meta.url);
const { chromium } = require("playwright-core");

const url = process.env.PANEL_URL;
const artifacts = process.env.ARTIFACTS;
fs.mkdirSync(artifacts, { recursive: true });

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
let failed = false;
try {
  for (const scheme of ["light", "dark"]) {
    const ctx = await browser.newContext({ viewport: { width: 1280, height: 900 }, colorScheme: scheme });
    // Nothing may leave the machine.
    await ctx.route(/^(?!http:\/\/127\.0\.0\.1[:/])/, r => {
      console.log("outside request: " + r.request().url());
      failed = true;
      r.abort();
    });
    const page = await ctx.newPage();
    page.on("pageerror", e => { console.log("page error: " + e.message); failed = true; });
    await page.goto(url);
    await page.waitForSelector("#dash:not([hidden])", { timeout: 30000 });
    await page.waitForFunction(() => document.querySelectorAll(".pc").length >= 5, null, { timeout: 30000 });
    const cards = await page.locator(".pc").count();
    console.log(`${scheme}: ${cards} printer cards`);
    const file = path.join(artifacts, `panel-demo-${scheme}.png`);
    await page.screenshot({ path: file, fullPage: true });
    console.log("saved " + file);
    await ctx.close();
  }
} catch (e) {
  console.log("failed: " + e.message);
  failed = true;
} finally {
  await browser.close();
}
process.exit(failed ? 1 : 0);
