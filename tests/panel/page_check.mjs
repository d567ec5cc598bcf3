// Drives the real panel page in headless Chromium against panel servers that page_test.cpp
// started with canned hub states. Prints every failed check and exits 1 when any failed.
// Environment: PANEL_URLS (JSON: scenario name -> base URL), ARTIFACTS (folder for screenshots),
// NODE_PATH pointing at tests/node_modules.
import { createRequire } from "node:module";
import fs from "node:fs";
import path from "node:path";

const require = createRequire(import.meta.url);
const { chromium } = require("playwright-core");

const urls = JSON.parse(process.env.PANEL_URLS);
const artifacts = process.env.ARTIFACTS;
fs.mkdirSync(artifacts, { recursive: true });
const failures = [];
function check(cond, what) {
  if (!cond) failures.push(what);
  console.log((cond ? "ok   " : "FAIL ") + what);
}
async function text(page, sel) { return (await page.locator(sel).first().innerText()).trim(); }
async function visible(page, sel) { return page.locator(sel).first().isVisible(); }

const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  // Playwright gives every launch a fresh temporary profile (its own --user-data-dir).
});

async function open(url, opts = {}) {
  const ctx = await browser.newContext({ viewport: { width: 1200, height: 900 }, ...opts });
  // Nothing may leave the machine: the page needs no outside resource.
  await ctx.route(/^(?!http:\/\/(127\.0\.0\.\d+|\[::1\]|localhost)[:/])/, r => {
    const u = r.request().url();
    if (u.startsWith("https://downloads.example/")) return r.fulfill({ status: 200, body: "msi" });
    failures.push("outside request: " + u);
    r.abort();
  });
  const page = await ctx.newPage();
  page.on("pageerror", e => failures.push("page error: " + e.message));
  await page.goto(url);
  return { ctx, page };
}

try {
  // Dashboard, light scheme.
  {
    const { ctx, page } = await open(urls.dashboard, { colorScheme: "light" });
    await page.waitForSelector("#dash:not([hidden])");
    check(await text(page, "#sub") === "Sürüm 0.9.7 · 7 yazıcı izleniyor", "subtitle when signed in");
    check(await text(page, "#nPrinting") === "3" && await text(page, "#nReady") === "3" &&
          await text(page, "#nOffline") === "1", "counters per status group");
    check(await text(page, "#acctMail") === "ayse@example.com", "account chip e-mail");
    check(await visible(page, "#updChip") && (await text(page, "#updChipVer")) === "0.9.9", "update chip");
    check(await text(page, "#updTitle") === "Yeni sürüm var: 0.9.9 (kurulu 0.9.7)", "update card title");
    check(await text(page, "#updText") === "Kamera düzeltmeleri <b>", "update notes as text");
    check(!(await visible(page, "#updCmd")), "no command line without a command");
    const card = name => page.locator(".pc", { hasText: name });
    check(await card("Over").locator(".pct").innerText() === "%100", "progress 142.6 shows %100");
    check(await card("Over").locator(".bar i").getAttribute("style") === "width:100%", "progress bar full");
    check(await card("Over").locator(".rem").innerText() === "Kalan 2 sa 5 dk", "remaining 125 minutes");
    check(await card("Under").locator(".pct").innerText() === "%0", "progress -3 shows %0");
    check(await card("Under").locator(".rem").innerText() === "Kalan 45 dk", "remaining 45 minutes");
    check(await card("Under").locator(".pill").innerText() === "Duraklatıldı", "paused label");
    check(await card("Done").locator(".rem").innerText() === "Tamamlandı", "finished shows Tamamlandı");
    check(await card("Done").locator(".file").innerText() === "İş yok", "empty file shows İş yok");
    check(await card("Prep").locator(".pill").innerText() === "Hazırlanıyor", "preparing label");
    check(await card("Odd").locator(".pill").innerText() === "calibrating", "unknown status shown as is");
    check(await card("Gone").locator(".foot").innerText().then(t => t.includes("Ulaşılamıyor")), "offline foot");
    check((await card("Over").locator(".foot").innerText()).includes("Güncellendi az önce"), "lastSeen 30 s ago");
    check((await card("Under").locator(".foot").innerText()).includes("Güncellendi —"), "lastSeen 0");
    const fil = await card("Over").locator(".fil").allInnerTexts();
    check(JSON.stringify(fil.map(s => s.replace(/\s+/g, " ").trim())) === JSON.stringify(["PLA 153 g", "PETG 12.3 g", "TPU 7 g"]),
          "grams formats: " + JSON.stringify(fil));
    const dots = await card("Over").locator(".cd").evaluateAll(els => els.map(e =>
      e.classList.contains("none") ? "none" : getComputedStyle(e).backgroundColor));
    check(JSON.stringify(dots) === JSON.stringify(["rgb(255, 0, 0)", "none", "none"]), "colour dots: " + JSON.stringify(dots));
    const pill = await card("Over").locator(".pill").evaluate(e => [getComputedStyle(e).color, getComputedStyle(e).backgroundColor]);
    check(pill[0] === "rgb(30, 111, 232)" && pill[1] === "rgb(232, 240, 253)", "printing pill colours " + pill);
    const failPill = await card("Broke").locator(".pill").evaluate(e => getComputedStyle(e).color);
    check(failPill === "rgb(220, 38, 38)", "failed pill colour " + failPill);
    check(await page.evaluate(() => getComputedStyle(document.body).backgroundColor) === "rgb(243, 245, 249)", "light background");
    // Events: escaped body, titles, times, icons by type.
    const ev = await page.locator("#events li").allInnerTexts();
    check(ev.length === 3, "three events");
    check(ev[0].includes("<img src=x onerror=alert(1)> & 'q' · 2 dk önce"), "escaped event body: " + ev[0]);
    check(await page.locator("#events img").count() === 0, "no markup from an event body");
    check(ev[1].includes("2 sa önce") && ev[2].includes("3 gün önce"), "time since: " + ev.slice(1));
    check(await page.locator("#events .ei").nth(0).evaluate(e => getComputedStyle(e).color) === "rgb(21, 163, 74)", "finished icon colour");
    check(await page.locator("#rControl").isChecked() && !(await page.locator("#rCamera").isChecked()), "remote boxes");
    await page.screenshot({ path: path.join(artifacts, "dashboard-light.png"), fullPage: true });
    // Filter tabs redraw from the last record.
    await page.click('.tab[data-f="offline"]');
    check(await page.locator(".pc").count() === 1, "offline filter");
    await page.click('.tab[data-f="ready"]');
    check(await page.locator(".pc").count() === 3, "ready filter");
    await page.click('.tab[data-f="all"]');
    check(await page.locator(".pc").count() === 7, "all filter");
    // Remote switch posts the new state.
    const posted = page.waitForRequest(r => r.url().endsWith("/api/remote") && r.method() === "POST");
    await page.click("#rCamera");
    const req = await posted;
    check(req.postData() === '{"camera":true}' && req.headers()["x-tavlo"] === "1", "remote camera post " + req.postData());
    // Update download on a loopback panel: the hub opens it; the confirmation shows.
    const opened = page.waitForResponse(r => r.url().endsWith("/api/update/open"));
    await page.click("#updBtn");
    check((await opened).status() === 200, "update open answered");
    await page.waitForSelector("#updDone:not([hidden])");
    check((await text(page, "#updDone")).startsWith("İndirme tarayıcıda başladı."), "download confirmation");
    // Narrow window: the chip words and the account chip go.
    await page.setViewportSize({ width: 480, height: 900 });
    check(!(await visible(page, ".upd-words")) && await visible(page, "#updChipVer"), "narrow: chip words hidden");
    check(!(await visible(page, "#acct")), "narrow: account chip hidden");
    const cols = await page.locator(".counters").evaluate(e => getComputedStyle(e).gridTemplateColumns.split(" ").length);
    check(cols === 2, "narrow: two counters a row");
    await page.screenshot({ path: path.join(artifacts, "dashboard-narrow.png"), fullPage: true });
    await ctx.close();
  }
  // Dashboard, dark scheme.
  {
    const { ctx, page } = await open(urls.dashboard, { colorScheme: "dark" });
    await page.waitForSelector("#dash:not([hidden])");
    check(await page.evaluate(() => getComputedStyle(document.body).backgroundColor) === "rgb(13, 16, 22)", "dark background");
    const pill = await page.locator(".pc", { hasText: "Over" }).locator(".pill").evaluate(e => getComputedStyle(e).color);
    check(pill === "rgb(91, 157, 255)", "dark accent " + pill);
    check(await page.locator(".card").first().evaluate(e => getComputedStyle(e).boxShadow) === "none", "no shadow in dark");
    await page.screenshot({ path: path.join(artifacts, "dashboard-dark.png"), fullPage: true });
    await ctx.close();
  }
  // No printers at all, and an empty filter.
  {
    const { ctx, page } = await open(urls.empty);
    await page.waitForSelector("#dash:not([hidden])");
    check((await text(page, "#noPrinters")).startsWith("Hesabınızda Canlı takipte olan"), "no printers text");
    check((await text(page, "#events")).startsWith("Henüz olay yok."), "no events text");
    check(!(await page.locator("#acctDot").evaluate(e => e.classList.contains("off"))), "green dot without printers");
    await ctx.close();
  }
  {
    const { ctx, page } = await open(urls.online);
    await page.waitForSelector("#dash:not([hidden])");
    await page.click('.tab[data-f="offline"]');
    check(await text(page, "#noPrinters") === "Bu filtrede yazıcı yok.", "empty filter text");
    await ctx.close();
  }
  // LAN panel without a password: only the top bar and the setup card.
  {
    const { ctx, page } = await open(urls.setup);
    await page.waitForSelector("#setupCard:not([hidden])");
    for (const sel of ["#loginCard", "#dash", "#plogCard", "#updCard", "#acct", "#reload", "#logout"]) {
      check(!(await visible(page, sel)), "setup screen hides " + sel);
    }
    check(await page.locator("#setupCode").getAttribute("maxlength") === "6", "setup code field");
    await page.fill("#setupCode", "000000");
    await page.fill("#setupPass", "kisa");
    await page.click("#setupBtn");
    await page.waitForFunction(() => document.getElementById("setupErr").textContent !== "");
    check(await text(page, "#setupErr") === "Kurulum kodu hatalı.", "setup error from the server");
    check(await page.inputValue("#setupPass") === "", "password field emptied");
    await page.fill("#setupCode", "135790");
    await page.fill("#setupPass", "çğıöşüÇĞ");
    await page.click("#setupBtn");
    await page.waitForSelector("#dash:not([hidden])");
    check(true, "setup with a Turkish 8-letter password opens the dashboard");
    await ctx.close();
  }
  // LAN panel with a password: login card, then the dashboard; update-open fails there, so the
  // page opens the address itself.
  {
    const { ctx, page } = await open(urls.lan);
    await page.waitForSelector("#plogCard:not([hidden])");
    check(!(await visible(page, "#dash")) && !(await visible(page, "#updChip")), "login screen shows nothing else");
    await page.fill("#plogPass", "yanlis-sifre");
    await page.press("#plogPass", "Enter");
    await page.waitForFunction(() => document.getElementById("plogErr").textContent !== "");
    check(await text(page, "#plogErr") === "Panel şifresi hatalı.", "panel login error");
    await page.fill("#plogPass", "dogru-sifre");
    await page.click("#plogBtn");
    await page.waitForSelector("#dash:not([hidden])");
    const popup = ctx.waitForEvent("page");
    await page.click("#updChip");
    const tab = await popup;
    await tab.waitForLoadState();
    check(tab.url() === "https://downloads.example/VarnitelHub.msi", "failed update-open opens the address in a new tab: " + tab.url());
    await page.waitForSelector("#updDone:not([hidden])");
    check(true, "confirmation after a failed update-open");
    await ctx.close();
  }
  // Signed out, pairing pending.
  {
    const { ctx, page } = await open(urls.pairing);
    await page.waitForSelector("#pairBox:not([hidden])");
    await page.waitForFunction(() => document.getElementById("pairCode").textContent !== "");
    check(await text(page, "#pairCode") === "1234 5678", "pairing code 1234 5678");
    check(await page.locator("#pairQR svg path").count() === 1, "pairing QR as markup");
    check(await visible(page, "#pairDiv") && !(await visible(page, "#pairNew")), "divider shown, no new-code button");
    check(await text(page, "#sub") === "Sürüm 0.9.7", "subtitle when signed out");
    await page.fill("#email", "a@b.c");
    await page.fill("#pass", "yanlis");
    await page.click("#loginBtn");
    await page.waitForFunction(() => document.getElementById("loginErr").textContent !== "");
    check(await text(page, "#loginErr") === "E-posta veya şifre hatalı.", "login error from the server");
    check(await page.inputValue("#pass") === "" && await text(page, "#loginBtn") === "Giriş yap", "login button and field reset");
    check(await page.locator(".app a").first().getAttribute("target") === "_blank", "store link in a new tab");
    check(await page.locator('.app [aria-label="Varnitel uygulaması QR"] svg').count() === 2, "store QR images");
    await page.screenshot({ path: path.join(artifacts, "login-pairing.png"), fullPage: true });
    await ctx.close();
  }
  // Pairing unavailable: box hidden, no new code asked for.
  {
    const { ctx, page } = await open(urls.unavailable);
    await page.waitForSelector("#loginCard:not([hidden])");
    await page.waitForTimeout(4500);
    check(!(await visible(page, "#pairBox")) && !(await visible(page, "#pairDiv")), "unavailable hides the pairing box");
    await ctx.close();
  }
  // Pairing expired: error text and the button, which asks for a new code.
  {
    const { ctx, page } = await open(urls.expired);
    await page.waitForSelector("#pairNew:not([hidden])");
    check(await text(page, "#pairErr") === "Kodun süresi doldu. Yeni kod alın.", "expired message");
    check(await text(page, "#pairQR") === "…", "no QR after expiry");
    const start = page.waitForResponse(r => r.url().endsWith("/api/pair/start"));
    await page.click("#pairNew");
    await start;
    check(true, "new code asked for");
    await ctx.close();
  }
  // Creality printers: kind, status, progress, grams per filament-system slot with its colour.
  {
    const { ctx, page } = await open(urls.creality, { colorScheme: "light" });
    await page.waitForSelector("#dash:not([hidden])");
    const card = name => page.locator(".pc", { hasText: name });
    check(await card("K2 Atölye").locator(".badge").innerText() === "Creality", "Creality badge");
    check(await card("K2 Atölye").locator(".pill").innerText() === "Baskıda", "Creality printing label");
    check(await card("K2 Atölye").locator(".pct").innerText() === "%47", "Creality progress");
    check(await card("K2 Atölye").locator(".rem").innerText() === "Kalan 1 sa 23 dk", "Creality remaining time");
    check(await card("K2 Atölye").locator(".file").innerText() === "cube.gcode", "Creality file");
    const fil = await card("K2 Atölye").locator(".fil").allInnerTexts();
    check(JSON.stringify(fil.map(s => s.replace(/\s+/g, " ").trim())) === JSON.stringify(["PLA 3 g", "PETG 1.5 g"]),
          "Creality grams per slot: " + JSON.stringify(fil));
    const dots = await card("K2 Atölye").locator(".cd").evaluateAll(els => els.map(e => getComputedStyle(e).backgroundColor));
    check(JSON.stringify(dots) === JSON.stringify(["rgb(255, 0, 0)", "rgb(0, 0, 255)"]), "Creality slot colours: " + JSON.stringify(dots));
    check(await card("K1 SE").locator(".pill").innerText() === "Boşta", "Creality paused job shows idle");
    check(await card("K1 SE").locator(".bar").count() === 0, "no progress bar while idle");
    const one = await card("K1 SE").locator(".fil").allInnerTexts();
    check(JSON.stringify(one.map(s => s.replace(/\s+/g, " ").trim())) === JSON.stringify(["6 g"]), "Creality grams without slots: " + JSON.stringify(one));
    check(await card("K1 SE").locator(".cd.none").count() === 1, "no colour without slots");
    check(await text(page, "#nPrinting") === "1" && await text(page, "#nReady") === "1", "Creality counters");
    await page.screenshot({ path: path.join(artifacts, "creality-cards.png"), fullPage: true });
    await ctx.close();
  }
  // No account project in this build: the sign-in card says so once, in the user's words, and
  // the sign-in answer says the same; no pairing is offered.
  {
    const { ctx, page } = await open(urls.unconfigured);
    await page.waitForSelector("#acctProblem:not([hidden])");
    const note = await text(page, "#acctProblem");
    check(note.includes("hesap hizmetine bağlı değil") && !note.includes("TAVLO_"), "no-project note for the user: " + note);
    await page.waitForTimeout(1500);
    check(await page.isHidden("#pairBox"), "no pairing offered, no second copy of the note");
    await page.fill("#email", "a@b.c");
    await page.fill("#pass", "sifre");
    await page.click("#loginBtn");
    await page.waitForFunction(() => document.getElementById("loginErr").textContent !== "");
    check(await text(page, "#loginErr") === note, "sign-in answer says the same");
    await ctx.close();
  }
} catch (e) {
  failures.push("exception: " + (e && e.stack || e));
} finally {
  await browser.close();
}
if (failures.length) {
  console.log("\n" + failures.length + " failed:\n" + failures.join("\n"));
  process.exit(1);
}
console.log("all page checks passed");
