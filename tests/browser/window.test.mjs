// The settings window kept true to the settings: changes made elsewhere (the command line,
// another window) reach an open page, a language chosen elsewhere keeps the person's screen,
// the folder picker puts a person's own folders first, and an address used twice answers a page
// that says what happened.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { launch, withHelper, finish, openSettings, waitUntil, helperBin } from "./harness.mjs";

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

// What a person sees again when they come back to the window (another window was in front).
const lookAgain = (page) => page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
const shareNames = (page) => page.locator("#accounts .share-name").allInnerTexts();

test("an open window follows shares, accounts and the language changed elsewhere", () => withHelper({}, async (h) => {
    mkdirSync(join(h.home, "Letters"));
    const ada = await h.link({ sub: "u1", name: "Ada" });
    const bob = await h.link({ sub: "u2", name: "Bob" });
    const { page, context } = await openSettings(browser, h);
    await page.locator("#accounts .acct .acct-name", { hasText: "Ada" }).click();
    await page.locator("#folders .folder").first().waitFor();
    assert.deepEqual(await shareNames(page), []);

    // Shared from the command line while the window is open, with the account named as a person knows it.
    execFileSync(helperBin, ["-config", h.config, "-add-root", join(h.home, "Letters"), "-link", "ada"],
      { env: { PATH: process.env.PATH, HOME: h.home } });
    await lookAgain(page);
    await waitUntil(page, () => [...document.querySelectorAll("#accounts .share-name")].some((e) => e.textContent === "Letters"));
    assert.equal(await page.locator("#head-title").innerText(), "Ada", "still on Ada's screen");

    // Another account unlinked elsewhere: gone from the count once the page looks again.
    assert.equal((await h.call("POST", "/admin/unlink", { id: bob })).status, 200);
    await lookAgain(page);
    await waitUntil(page, () => document.getElementById("run-state").textContent.endsWith("· 1 account"));

    // The language chosen in another window: this one comes back in it, on the same screen.
    assert.equal((await h.call("POST", "/admin/lang", { lang: "de-DE" })).status, 204);
    await lookAgain(page);
    await waitUntil(page, () => document.documentElement.lang === "de-DE" && !document.getElementById("back").hidden);
    assert.equal(await page.locator("#head-title").innerText(), "Ada");
    assert.deepEqual(await shareNames(page), ["Letters"]);
    assert.ok((await h.call("GET", "/admin/state")).body.links.some((l) => l.id === ada));
    await finish(page, context);
}));

test("choosing a language keeps the screen and the picker's folder", () => withHelper({}, async (h) => {
    mkdirSync(join(h.home, "Music"));
    await h.link({ sub: "u1", name: "Ada" });
    const { page, context } = await openSettings(browser, h);
    await page.locator("#accounts .acct .acct-name").click();
    await page.locator("#folders .folder", { hasText: "Home" }).click();
    await page.locator("#folders .folder", { hasText: "Music" }).waitFor();
    await page.locator("#lang").click();
    await page.locator(".lang-pop input").fill("Deutsch");
    await page.keyboard.press("Enter");
    await waitUntil(page, () => document.documentElement.lang === "de-DE" && !document.getElementById("back").hidden);
    assert.equal(await page.locator("#head-title").innerText(), "Ada");
    await page.locator("#folders .folder", { hasText: "Music" }).waitFor();
    assert.equal(await page.locator("#where").innerText(), h.home);
    await finish(page, context);
}));

test("the folder picker lists a person's own folders first, hidden ones after, and names its places in the page's language",
  () => withHelper({ lang: "de-DE" }, async (h) => {
    for (const d of [".cache", ".config", "Music", "apps", "Zeta"]) mkdirSync(join(h.home, d), { recursive: true });
    await h.link({ sub: "u1", name: "Ada" });
    const { page, context } = await openSettings(browser, h);
    await page.locator("#accounts .acct .acct-name").click();
    await page.locator("#folders .folder").first().waitFor();
    const top = await page.locator("#folders .folder-name").allInnerTexts();
    assert.deepEqual(top.slice(0, 2), ["Persönlicher Ordner", "Rechner"]);
    await page.locator("#folders .folder").first().click();
    await page.locator("#folders .folder", { hasText: "Zeta" }).waitFor();
    const names = await page.locator("#folders .folder-name").allInnerTexts();
    assert.deepEqual(names.filter((n) => [".cache", ".config", "Music", "apps", "Zeta"].includes(n)),
      ["apps", "Music", "Zeta", ".cache", ".config"]);
    await finish(page, context);
}));

test("an address used twice answers a page in the person's language that says how to open the settings", () => withHelper({}, async (h) => {
    const key = randomBytes(16).toString("hex");
    const handed = await fetch(h.origin + "/admin/entry", { method: "POST", headers: { "X-Admin-Key": h.secret(), "X-Entry-Key": key } });
    assert.equal(handed.status, 204);
    const context = await browser.newContext({ viewport: { width: 400, height: 760 } });
    const page = await context.newPage();
    const problems = [];
    page.on("pageerror", (e) => problems.push(e.message));
    page.on("console", (m) => { if (m.type() === "error" && !/403/.test(m.text())) problems.push(m.text()); });
    const address = `${h.origin}/admin/enter?k=${key}`;
    await page.goto(address);
    assert.equal(new URL(page.url()).pathname, "/", "the first time leads into the settings");

    // A second window on the same address (no cookie there), in English, then in German.
    const other = await browser.newContext({ viewport: { width: 400, height: 760 } });
    const again = await other.newPage();
    again.on("pageerror", (e) => problems.push(e.message));
    for (const [lang, title] of [["en-GB", "This settings address no longer works"], ["de-DE", "Diese Adresse der Einstellungen gilt nicht mehr"]]) {
      assert.equal((await h.call("POST", "/admin/lang", { lang })).status, 204);
      const res = await again.goto(address);
      assert.equal(res.status(), 403);
      assert.equal(await again.locator("html").getAttribute("lang"), lang);
      assert.equal(await again.locator("#entry-title").innerText(), title);
      assert.match(await again.locator("main").innerText(), /vantry-helper -open/);
      assert.doesNotMatch(await again.content(), /customMessage|statusCode/);
      assert.ok(await again.evaluate(() => document.documentElement.getAttribute("data-theme")), "the theme script ran");
    }
    assert.deepEqual(problems, []);
    await other.close();
    await context.close();
}));
