// The settings page's edge cases in Chromium, each against a real helper with the development
// backend.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { launch, withHelper, finish, openSettings, drawn, waitUntil } from "./harness.mjs";

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const evil = "</script><img src=x onerror=alert(1)>";
const visible = (page, id) => page.evaluate((i) => !document.getElementById(i).hidden, id);
const text = (page, sel) => page.locator(sel).first().innerText();

test("no account: the code card is open, nothing else to choose, and a link opens the new account", () => withHelper({}, async (h) => {
    const { page, context } = await openSettings(browser, h);
    assert.equal(await visible(page, "code-card"), true);
    assert.equal(await text(page, "#code-title"), "Link your Vantry account");
    assert.equal(await visible(page, "add-row"), false);
    assert.equal(await visible(page, "start-card"), true);
    assert.equal(await visible(page, "storage-card"), false, "no storage card on the desktop");
    assert.equal(await visible(page, "pick"), false, "no pick button on the desktop");
    assert.equal(await page.locator("#link-body button", { hasText: "Cancel" }).count(), 0);
    assert.equal(await page.locator("#accounts > *").count(), 0);
    const code = (await h.call("GET", "/admin/state")).body.code;
    assert.equal(await page.locator("#link-body .code").getAttribute("aria-label"), `Link code ${code}`);
    // The helper's own switch: off in a fresh home, and turning it on writes the sign-in entry.
    const sw = page.locator("#autostart");
    assert.equal(await sw.isDisabled(), false);
    assert.equal(await sw.isChecked(), false);
    await page.locator(".switch-row").click();
    await waitUntil(page, () => document.getElementById("toast").textContent === "Vantry Connect will start when you sign in");
    assert.equal(existsSync(join(h.home, ".config", "autostart", "app.vantry.helper.desktop")), true);

    // Linked in the web app while the code is on screen: the watch opens the account.
    await h.link({ sub: "u1", name: "Ada Lovelace", wsName: "Engines" });
    // The watch asks every 3 seconds; the bound leaves room for a loaded machine.
    await waitUntil(page, () => !document.getElementById("back").hidden, undefined, { timeout: 6000 });
    assert.equal(await text(page, "#head-title"), "Ada Lovelace");
    assert.equal(await text(page, "#toast"), "Linked Ada Lovelace · Engines. Now share a drive or folder.");
    assert.equal(await visible(page, "share-card"), true);
    assert.equal(await visible(page, "code-card"), false);
    await finish(page, context);
}));

test("the countdown's plural at 61 s and the reload at expiry", () => withHelper({}, async (h) => {
    const expires = Date.parse((await h.call("GET", "/admin/state")).body.codeExpires);
    const { page, context } = await openSettings(browser, h, {
      // Paused, so that the time the page takes to load does not count.
      before: async (p) => {
        await p.clock.install({ time: expires - 62000 });
        await p.clock.pauseAt(expires - 61000);
      },
    });
    await page.clock.runFor(50);
    assert.equal(await text(page, "#link-body .left"), "2 min left");
    const width = await page.evaluate(() => parseFloat(document.querySelector("#link-body .bar > span").style.width));
    assert.ok(Math.abs(width - (100 * 61000) / 600000) < 0.5, `bar at ${width}%`);
    let asked = 0;
    page.on("request", (r) => { if (r.url().endsWith("/admin/state")) asked++; });
    await page.clock.runFor(61000);
    await waitUntil(page, () => document.querySelector("#link-body .left").textContent === "Expired — refreshing…");
    await page.waitForTimeout(200);
    assert.ok(asked >= 1, "the state is loaded again at expiry, which brings a new code");
    await context.close();
}));

test("Russian plurals, name fallbacks and initials, and words that hold mark-up", () => withHelper({ lang: "ru-RU" }, async (h) => {
    await h.link({ sub: "u1", name: "ada lovelace", email: "ada@example.com" });
    await h.link({ sub: "u2", email: "bob@example.com" });
    const { page, context } = await openSettings(browser, h);
    assert.match(await text(page, "#run-state"), / · 2 аккаунта$/);
    await h.link({ sub: "u3" });
    await h.link({ sub: "u4", name: "   " });
    await h.link({ sub: "u5", name: evil });
    await page.reload();
    await drawn(page);
    assert.match(await text(page, "#run-state"), / · 5 аккаунтов$/);
    const cards = page.locator("#accounts .acct");
    const card = async (i) => ({
      initials: await cards.nth(i).locator(".badge-initials").innerText(),
      name: await cards.nth(i).locator(".acct-name").innerText(),
      mail: await cards.nth(i).locator(".acct-mail").count(),
    });
    const fallback = await page.evaluate(() => JSON.parse(document.getElementById("boot").textContent).words["account.fallback"]);
    assert.deepEqual(await card(0), { initials: "AL", name: "ada lovelace", mail: 1 });
    assert.deepEqual(await card(1), { initials: "B", name: "bob@example.com", mail: 0 });
    const third = await card(2);
    assert.equal(third.name, fallback);
    assert.equal(third.initials, fallback.split(/\s+/).slice(0, 2).map((w) => Array.from(w)[0].toUpperCase()).join(""));
    assert.equal((await card(3)).initials, "VC");
    assert.equal((await card(4)).name, evil, "shown as text");
    assert.equal(await page.locator("#accounts img").count(), 0);
    await finish(page, context);
}));

test("a stored word that holds </script> stays inside the boot record", () => withHelper({ lang: evil }, async (h) => {
    const { page, context } = await openSettings(browser, h);
    const boot = await page.evaluate(() => JSON.parse(document.getElementById("boot").textContent));
    assert.equal(boot.chosen, evil);
    assert.equal(await page.locator("img").count(), 0);
    await finish(page, context);
}));

test("a German page translates the helper's messages", () => withHelper({ lang: "de-DE" }, async (h) => {
    mkdirSync(join(h.home, "Fotos"));
    await h.link({ sub: "u1", name: "Ada" });
    const { page, context } = await openSettings(browser, h);
    const words = await page.evaluate(() => JSON.parse(document.getElementById("boot").textContent).words);
    const answers = [
      { status: 400, message: "choose a folder or a drive", shown: words["srv.chooseFolderOrDrive"] },
      { status: 500, message: "The setting could not be changed: disk full",
        shown: words["srv.settingFailed"].replace("{error}", "disk full") },
      { status: 500, message: "Something nobody translated", shown: "Something nobody translated" },
    ];
    let next = 0;
    await page.route("**/admin/roots", (route) => {
      const a = answers[next++];
      route.fulfill({ status: a.status, contentType: "application/json",
        body: JSON.stringify({ customMessage: a.message, statusCode: a.status }) });
    });
    await page.locator("#accounts .acct .acct-name").first().click();
    await page.locator("#folders .folder", { hasText: "Persönlicher Ordner" }).click();
    await page.locator("#folders .folder", { hasText: "Fotos" }).waitFor();
    for (const a of answers) {
      await page.locator("#folders .folder", { hasText: "Fotos" }).locator("button").click();
      await page.locator(".modal .btn.primary").click();
      await waitUntil(page, (want) => document.getElementById("toast").textContent === want, a.shown);
      assert.match(await page.locator("#toast").getAttribute("class"), /error/);
    }
    assert.notEqual(answers[0].shown, "Choose a folder or a drive");
    await context.close();
}));

test("sizes, and the already-shared badge only for this account's shares", () => withHelper({}, async (h) => {
    for (const d of ["Music", "Photos", "music"]) mkdirSync(join(h.home, d));
    const ada = await h.link({ sub: "u1", name: "Ada" });
    const bob = await h.link({ sub: "u2", name: "Bob" });
    await h.call("POST", "/admin/roots", { path: join(h.home, "Music"), linkId: ada });
    await h.call("POST", "/admin/roots", { path: join(h.home, "Photos"), linkId: bob });
    const cases = [[1023, "1,023 B"], [1536, "1.5 KB"], [10 * 1024 * 1024, "10 MB"], [15.4 * 1024 ** 3, "15 GB"]];
    for (const [bytes, shown] of cases) {
      const { page, context } = await openSettings(browser, h, {
        before: (p) => p.route("**/admin/size?*", (r) => r.fulfill({ contentType: "application/json",
          body: JSON.stringify({ bytes, drive: false, complete: true }) })),
      });
      await waitUntil(page, (s) => document.querySelector("#accounts .acct .summary").textContent.includes(s), shown);
      assert.equal(await page.locator("#accounts .acct .summary span").first().innerText(), `1 folder · ${shown} shared`);
      await context.close();
    }
    const { page, context } = await openSettings(browser, h);
    await page.locator("#accounts .acct .acct-name", { hasText: "Ada" }).click();
    await page.locator("#folders .folder", { hasText: "Home" }).click();
    const music = page.locator("#folders .folder", { hasText: /^Music/ });
    const photos = page.locator("#folders .folder", { hasText: "Photos" });
    await music.waitFor();
    assert.equal(await music.locator(".badge-shared").innerText(), "Shared");
    // Another folder on this volume, which tells letter case apart: not shared.
    const lower = page.locator("#folders .folder", { hasText: /^music/ });
    assert.equal(await lower.locator(".badge-shared").count(), 0);
    assert.equal(await lower.locator("button").innerText(), "Share");
    assert.equal(await photos.locator(".badge-shared").count(), 0);
    assert.equal(await photos.locator("button").innerText(), "Share", "shared only with Bob");
    await music.click();
    await waitUntil(page, () => document.getElementById("share").textContent === "Already shared");
    assert.equal(await page.locator("#share").isDisabled(), true);
    await context.close();
}));

test("the stored dark theme wins over a light system; no motion when the system asks for none", () => withHelper({}, async (h) => {
    const animation = (p) => p.evaluate(() => getComputedStyle(document.querySelector("#link-body .code span")).animationName);
    const moving = await openSettings(browser, h);
    assert.equal(await animation(moving.page), "pop");
    await moving.context.close();
    const { page, context } = await openSettings(browser, h, {
      colorScheme: "light",
      reducedMotion: "reduce",
      before: (p) => p.addInitScript(() => localStorage.setItem("vch-theme", "dark")),
    });
    assert.equal(await page.getAttribute("html", "data-theme"), "dark");
    assert.equal(await page.getAttribute("#theme", "aria-label"), "Switch to light mode");
    assert.equal(await page.getAttribute("#theme", "title"), "Switch to light mode");
    assert.equal(await animation(page), "none");
    await finish(page, context);
}));

test("the phone apps' bridge: the storage card on Android without access, the pick button on iOS at the top", () => withHelper({}, async (h) => {
    await h.link({ sub: "u1", name: "Ada" });
    const bridge = (platform, storage) => (p) => p.addInitScript(([pl, st]) => {
      window.__asked = 0;
      window.VantryApp = { platform: () => pl, hasStorage: () => st, request: () => { window.__asked++; } };
    }, [platform, storage]);

    const android = await openSettings(browser, h, { before: bridge("android", false) });
    assert.equal(await visible(android.page, "storage-card"), true);
    await android.page.locator("#storage-allow").click();
    assert.equal(await android.page.evaluate(() => window.__asked), 1);
    await finish(android.page, android.context);
    const allowed = await openSettings(browser, h, { before: bridge("android", true) });
    assert.equal(await visible(allowed.page, "storage-card"), false);
    await finish(allowed.page, allowed.context);

    const ios = await openSettings(browser, h, { before: bridge("ios", true) });
    await ios.page.locator("#accounts .acct .acct-name").click();
    await ios.page.locator("#folders .folder").first().waitFor();
    assert.equal(await visible(ios.page, "pick"), true);
    await ios.page.locator("#pick").click();
    assert.equal(await ios.page.evaluate(() => window.__asked), 1);
    await ios.page.locator("#folders .folder", { hasText: "Home" }).click();
    await waitUntil(ios.page, () => document.getElementById("pick").hidden);
    await finish(ios.page, ios.context);
}));

test("the code's copy button and the update notice", () => withHelper({}, async (h) => {
    const { page, context } = await openSettings(browser, h, {
      before: (p) => p.route("**/admin/state", async (route) => {
        const res = await route.fetch();
        route.fulfill({ response: res, json: { ...(await res.json()), update: { version: "2.0.0", url: "https://downloads.example/v2" } } });
      }),
    });
    await page.locator("#link-body button", { hasText: "Copy" }).click();
    await waitUntil(page, () => document.querySelector("#link-body .code-box button").textContent === "Copied");
    assert.equal(await visible(page, "update"), true);
    assert.equal(await text(page, "#update-title"), "Vantry Connect 2.0.0 is available");
    assert.equal(await page.getAttribute("#update-get", "href"), "https://downloads.example/v2");
    assert.equal(await page.getAttribute("#update-get", "target"), "_blank");
    await finish(page, context);
}));

test("the start switch and the connection notice", () => withHelper({}, async (h) => {
    let switchAnswer = { status: 200, body: { autostart: true } };
    let connection = "server-down";
    let stored = false;
    const { page, context } = await openSettings(browser, h, {
      before: async (p) => {
        await p.addInitScript(() => Object.defineProperty(navigator, "onLine", { get: () => true }));
        await p.route("**/admin/state", async (route) => {
          const res = await route.fetch();
          route.fulfill({ response: res, json: { ...(await res.json()), autostart: stored, connection, online: false } });
        });
        // A change that succeeds is what the state reports from then on.
        await p.route("**/admin/autostart", (route) => {
          if (switchAnswer.status === 200) stored = switchAnswer.body.autostart;
          route.fulfill({ status: switchAnswer.status, json: switchAnswer.body });
        });
      },
    });
    assert.equal(await visible(page, "offline"), true);
    assert.equal(await text(page, "#offline-title"), "Vantry is not answering");
    const sw = page.locator("#autostart");
    assert.equal(await sw.isDisabled(), false);
    assert.equal(await sw.isChecked(), false);
    await page.locator(".switch-row").click();
    await waitUntil(page, () => document.getElementById("toast").textContent === "Vantry Connect will start when you sign in");
    assert.equal(await sw.isChecked(), true);

    // A refused change is shown, and the state read again puts the switch back.
    switchAnswer = { status: 500, body: { statusCode: 500, customMessage: "The setting could not be changed: no agent" } };
    connection = "offline";
    await page.locator(".switch-row").click();
    await waitUntil(page, () => document.getElementById("toast").textContent === "The setting could not be changed: no agent");
    await waitUntil(page, () => document.getElementById("offline-title").textContent === "No internet connection");
    // The connection line may come from the page's poll before the state read after the answer
    // lands; the switch follows that read.
    await waitUntil(page, () => document.getElementById("autostart").checked === true);
    await context.close();
}));
