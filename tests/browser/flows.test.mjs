// The flows a person uses on the settings page, and pictures of it, in Chromium against a real
// helper with the development backend.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { launch, withHelper, finish, openSettings, drawn, waitUntil, shot } from "./harness.mjs";

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const toast = (page, want) => waitUntil(page, (w) => document.getElementById("toast").textContent === w, want);

test("share a folder through the picker, remove it, take a new code, unlink", () => withHelper({}, async (h) => {
    mkdirSync(join(h.home, "Projects", "site"), { recursive: true });
    writeFileSync(join(h.home, "Projects", "plan.txt"), "a plan");
    await h.link({ sub: "u1", name: "Ada", wsName: "Engines" });
    const { page, context } = await openSettings(browser, h);

    await page.locator("#accounts .acct .acct-name").click();
    await page.locator("#folders .folder").first().waitFor();
    assert.equal(await page.locator("#where").innerText(), "This PC");
    assert.equal(await page.locator("#up").isDisabled(), true);
    assert.equal(await page.locator("#share").isHidden(), true, "nothing to share at the top");
    await page.locator("#folders .folder", { hasText: "Home" }).click();
    await page.locator("#folders .folder", { hasText: "Projects" }).click();
    await waitUntil(page, (p) => document.getElementById("where").textContent === p, join(h.home, "Projects"));
    assert.deepEqual(await page.locator("#folders .folder-name").allInnerTexts(), ["site"], "folders only");
    await page.locator("#up").click();
    await waitUntil(page, (p) => document.getElementById("where").textContent === p, h.home);
    await page.locator("#folders .folder", { hasText: "Projects" }).focus();
    await page.keyboard.press("Enter");
    await waitUntil(page, (p) => document.getElementById("where").textContent === p, join(h.home, "Projects"));

    await page.locator("#share").click();
    assert.equal(await page.locator(".modal h2").innerText(), `Share ${join(h.home, "Projects")}?`);
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Share", "the main button has focus");
    await page.keyboard.press("Escape");
    assert.equal(await page.locator(".modal").count(), 0, "Escape answers no");
    assert.equal((await h.call("GET", "/admin/state")).body.roots.length, 0);
    await page.locator("#share").click();
    await page.locator(".modal .btn.primary").click();
    await toast(page, `Shared ${join(h.home, "Projects")} with Ada`);
    await page.locator(".share-item", { hasText: "Projects" }).waitFor();
    assert.equal(await page.locator(".share-item .share-path").innerText(), join(h.home, "Projects"));
    assert.equal(await page.locator("#share").innerText(), "Already shared");

    // Back on the list the share's size is counted and shown in the summary.
    await page.locator("#back").click();
    await waitUntil(page, () => /^1 folder · [\d.,]+ (B|KB) shared$/.test(document.querySelector("#accounts .summary span").textContent));

    await page.locator("#accounts .acct .acct-name").click();
    await page.locator(".share-item button").click();
    assert.equal(await page.locator(".modal h2").innerText(), "Stop sharing Projects?");
    await page.locator(".modal-back").click({ position: { x: 5, y: 5 } });
    assert.equal(await page.locator(".modal").count(), 0, "a click on the backdrop answers no");
    await page.locator(".share-item button").click();
    await page.locator(".modal .btn.danger").click();
    await toast(page, "Projects is no longer shared; its disk is removed in Vantry");
    await page.locator("text=Nothing is shared with this account yet.").waitFor();

    // Another account's code, and a new one.
    await page.locator("#back").click();
    await page.locator("#add-account").click();
    assert.equal(await page.locator("#code-title").innerText(), "Link another account");
    const old = await page.locator("#link-body .code").getAttribute("aria-label");
    await page.locator("#link-body button", { hasText: "New code" }).click();
    await toast(page, "New code ready; the old one no longer works");
    const fresh = await page.locator("#link-body .code").getAttribute("aria-label");
    assert.notEqual(fresh, old);
    assert.equal(fresh, `Link code ${(await h.call("GET", "/admin/state")).body.code}`);
    await page.locator("#link-body button", { hasText: "Cancel" }).click();
    assert.equal(await page.locator("#code-card").isHidden(), true);

    // Unlink is on the account's screen, not on its card, which opens the account wherever it is clicked.
    assert.equal(await page.locator("#accounts .acct button").count(), 0);
    await page.locator("#accounts .acct .acct-name").click();
    await page.locator("#accounts .acct-head .btn.quiet").click();
    assert.equal(await page.locator(".modal h2").innerText(), "Unlink Ada?");
    await page.locator(".modal .btn.danger").click();
    await toast(page, "Ada is unlinked; its disks are removed in Vantry");
    await waitUntil(page, () => !document.getElementById("code-card").hidden);
    assert.equal((await h.call("GET", "/admin/state")).body.links.length, 0);
    await finish(page, context);
}));

test("choose a language by keyboard and by filter; right-to-left for Arabic; switch the theme", () => withHelper({}, async (h) => {
    const { page, context } = await openSettings(browser, h);
    assert.equal(await page.getAttribute("#lang", "aria-label"), "Language: English (UK)");
    assert.equal(await page.getAttribute("html", "data-theme"), "light");
    await page.locator("#theme").click();
    assert.equal(await page.getAttribute("html", "data-theme"), "dark");
    assert.equal(await page.evaluate(() => localStorage.getItem("vch-theme")), "dark");
    assert.equal(await page.getAttribute("#theme", "aria-label"), "Switch to light mode");

    await page.locator("#lang").focus();
    await page.keyboard.press("Enter");
    const input = page.locator(".lang-pop input");
    await input.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute("placeholder")), "Search languages");
    assert.equal(await page.locator(".lang-item.active .lang-native").innerText(), "English (UK)");
    await page.keyboard.press("ArrowUp");
    assert.equal(await page.locator(".lang-item.active .lang-native").innerText(), "English (UK)", "clamped at the top");
    await page.keyboard.press("ArrowDown");
    assert.equal(await page.locator(".lang-item.active .lang-native").innerText(), "English (US)");
    await page.keyboard.type("zzz");
    assert.equal(await page.locator(".lang-pop .empty").innerText(), "No language matches");
    await page.keyboard.press("Escape");
    assert.equal(await page.locator(".lang-pop").count(), 0);
    assert.equal(await page.evaluate(() => document.activeElement.id), "lang", "focus returns to the button");

    await page.locator("#lang").click();
    await page.keyboard.type("  PT ");
    assert.deepEqual(await page.locator(".lang-item").evaluateAll((items) => items.map((i) => i.dataset.code)), ["pt-PT", "pt-BR"]);
    await page.keyboard.press("Backspace");
    await page.locator(".lang-pop input").fill("arab");
    assert.deepEqual(await page.locator(".lang-item .lang-english").allInnerTexts(), ["Arabic"]);
    await Promise.all([page.waitForNavigation(), page.keyboard.press("Enter")]);
    await drawn(page);
    assert.equal(await page.getAttribute("html", "dir"), "rtl");
    assert.equal(await page.getAttribute("html", "lang"), "ar");
    assert.equal(await page.locator("#lang").innerText(), "AR");
    assert.equal(await page.getAttribute("html", "data-theme"), "dark", "the chosen theme stays");
    assert.equal((await h.call("GET", "/admin/state")).status, 200);
    await finish(page, context);
}));

test("pictures of the page: light and dark, Arabic and German, app window and desktop sizes", () => withHelper({}, async (h) => {
    for (const d of ["Documents", "Music", "Photos"]) mkdirSync(join(h.home, d));
    const ada = await h.link({ sub: "u1", name: "Ada Lovelace", email: "ada@example.com", wsName: "Engines" });
    await h.link({ sub: "u2", email: "bob@example.com" });
    await h.call("POST", "/admin/roots", { path: join(h.home, "Documents"), linkId: ada });
    await h.call("POST", "/admin/roots", { path: "/", linkId: ada });
    for (const lang of ["en-GB", "ar", "de-DE"]) {
      assert.equal((await h.call("POST", "/admin/lang", { lang })).status, 204);
      for (const theme of ["light", "dark"]) {
        for (const viewport of [{ width: 400, height: 760 }, { width: 1280, height: 800 }]) {
          const { page, context } = await openSettings(browser, h, { viewport, colorScheme: theme });
          await waitUntil(page, () => !document.querySelector("#accounts .summary").textContent.includes("…"));
          await shot(page, `list-${lang}-${theme}-${viewport.width}x${viewport.height}`);
          await page.locator("#accounts .acct .acct-name").first().click();
          await page.locator("#folders .folder").first().waitFor();
          await shot(page, `account-${lang}-${theme}-${viewport.width}x${viewport.height}`);
          await finish(page, context);
        }
      }
    }
    await h.call("POST", "/admin/lang", { lang: "en-GB" });
    // The README's pictures: an account's screen as a connected helper shows it. Here neither the
    // browser (no network but loopback) nor the helper (no internet probe) is online, so both
    // are told they are.
    for (const theme of ["light", "dark"]) {
      const { page, context } = await openSettings(browser, h, {
        colorScheme: theme,
        before: async (p) => {
          await p.addInitScript(() => Object.defineProperty(navigator, "onLine", { get: () => true }));
          await p.route("**/admin/state", async (route) => {
            const res = await route.fetch();
            const body = await res.json();
            route.fulfill({ response: res, json: { ...body, online: true, connection: "online" } });
          });
        },
      });
      await page.locator("#accounts .acct .acct-name").first().click();
      await page.locator("#folders .folder").first().waitFor();
      await shot(page, `readme-${theme}`);
      await context.close();
    }
    const { page, context } = await openSettings(browser, h);
    await page.locator("#add-account").click();
    await page.waitForTimeout(400);
    await shot(page, "code-en-GB-light-400x760");
    await context.close();
    const plain = await browser.newPage({ viewport: { width: 400, height: 760 } });
    await plain.goto(h.origin + "/");
    await shot(plain, "plain-en-GB-light-400x760");
    await plain.close();
}));
