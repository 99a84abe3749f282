// How the settings page reads: values that read left to right (paths, addresses, the link code,
// versions, e-mail addresses, sizes) keep their order inside right-to-left text, and an
// account's summary names only what is shared. In Chromium against a real helper with the
// development backend; pictures of the Arabic, Persian and Urdu pages go to the artifacts.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { launch, withHelper, finish, openSettings, waitUntil, shot } from "./harness.mjs";

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

// The first element matching sel: its text, direction and isolation, the direction of the text
// around it, and whether its characters are drawn left to right at both ends (a path laid out
// right to left draws its leading "/" right of what follows it).
function reading(page, sel) {
  return page.locator(sel).first().evaluate((e) => {
    const chars = [];
    const walk = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode()) for (let i = 0; i < n.data.length; i++) chars.push([n, i]);
    const box = ([n, i]) => {
      const r = document.createRange();
      r.setStart(n, i);
      r.setEnd(n, i + 1);
      return r.getBoundingClientRect();
    };
    const inOrder = (a, b) => {
      const x = box(a);
      const y = box(b);
      return Math.abs(x.top - y.top) > 2 || x.left < y.left;
    };
    const style = getComputedStyle(e);
    return {
      text: e.textContent,
      direction: style.direction,
      isolated: style.unicodeBidi === "isolate",
      around: getComputedStyle(e.parentElement).direction,
      leftToRight: chars.length > 1 && inOrder(chars[0], chars[1]) && inOrder(chars[chars.length - 2], chars[chars.length - 1]),
    };
  });
}

// Every element of want (selector → its text, or null for any) reads left to right, isolated
// inside right-to-left text.
async function readsLeftToRight(page, want) {
  for (const [sel, text] of Object.entries(want)) {
    const { text: got, ...how } = await reading(page, sel);
    if (text !== null) assert.equal(got, text, sel);
    assert.deepEqual(how, { direction: "ltr", isolated: true, around: "rtl", leftToRight: true }, `${sel}: ${got}`);
  }
}

for (const lang of ["ar", "fa", "ur"]) test(`${lang}: paths, addresses, the code, versions, e-mail and sizes read left to right in right-to-left text`, () => withHelper({ lang }, async (h) => {
    for (const d of ["Documents", "Music"]) mkdirSync(join(h.home, d));
    const ada = await h.link({ sub: "u1", name: "Ada Lovelace", email: "ada@example.com", wsName: "Engines" });
    const documents = join(h.home, "Documents");
    const music = join(h.home, "Music");
    await h.call("POST", "/admin/roots", { path: documents, linkId: ada });
    const state = (await h.call("GET", "/admin/state")).body;
    // An update and missing keys, so that the version and the backend's address are on screen.
    const { page, context } = await openSettings(browser, h, {
      before: (p) => p.route("**/admin/state", async (route) => {
        const res = await route.fetch();
        route.fulfill({ response: res, json: { ...(await res.json()), keys: false, update: { version: "2.0.1", url: "https://downloads.example/v2" } } });
      }),
    });
    assert.equal(await page.getAttribute("html", "dir"), "rtl");
    await waitUntil(page, () => !!document.querySelector("#accounts .summary bdi[dir=ltr]"));
    await readsLeftToRight(page, {
      ".ver bdi:nth-child(1)": `v${state.version}`,
      ".ver bdi:nth-child(2)": state.helperId,
      "#update-title bdi": "2.0.1",
      "#accounts .acct-mail bdi": "ada@example.com",
      "#accounts .summary bdi[dir=ltr]": null,
    });
    await shot(page, `rtl-${lang}-list-400x760`);

    await page.locator("#add-account").click();
    await readsLeftToRight(page, {
      "#link-body .code": state.code,
      "#link-body .warn-text bdi": state.apiBase,
    });
    await shot(page, `rtl-${lang}-code-400x760`);
    await page.locator("#link-body .code-actions button").click();

    await page.locator("#accounts .acct .acct-name").click();
    await page.locator("#folders .folder").first().waitFor();
    await readsLeftToRight(page, {
      ".share-item .share-path bdi": documents,
      "#folders .folder-path bdi": h.home,
    });
    await shot(page, `rtl-${lang}-account-400x760`);
    await page.locator("#folders .folder").first().click();
    await waitUntil(page, (home) => document.getElementById("where").textContent === home, h.home);
    await readsLeftToRight(page, { "#where bdi": h.home });

    await page.locator("#folders .folder", { hasText: "Music" }).locator("button").click();
    await readsLeftToRight(page, { ".modal h2 bdi[dir=ltr]": music });
    await shot(page, `rtl-${lang}-share-400x760`);
    await page.locator(".modal .btn.primary").click();
    await waitUntil(page, () => !!document.querySelector("#toast bdi[dir=ltr]"));
    await readsLeftToRight(page, { "#toast bdi[dir=ltr]": music });
    await page.locator(".share-item", { hasText: "Music" }).waitFor();
    await page.unrouteAll({ behavior: "ignoreErrors" });
    await finish(page, context);
}));

test("an account's summary leaves out a count of none, in English and in Arabic", () => withHelper({}, async (h) => {
    for (const d of ["Music", "Photos"]) mkdirSync(join(h.home, d));
    const ada = await h.link({ sub: "u1", name: "Ada" });
    const cases = [
      { paths: [join(h.home, "Music")], counts: [["folders", 1]], en: "1 folder" },
      { paths: ["/"], counts: [["drives", 1]], en: "1 drive" },
      { paths: ["/", join(h.home, "Music"), join(h.home, "Photos")], counts: [["drives", 1], ["folders", 2]], en: "1 drive · 2 folders" },
    ];
    for (const c of cases) {
      for (const r of (await h.call("GET", "/admin/state")).body.roots) await h.call("POST", "/admin/roots/remove", { id: r.id });
      for (const path of c.paths) assert.equal((await h.call("POST", "/admin/roots", { path, linkId: ada })).status, 200);
      for (const lang of ["en-GB", "ar"]) {
        assert.equal((await h.call("POST", "/admin/lang", { lang })).status, 204);
        const { page, context } = await openSettings(browser, h, {
          before: (p) => p.route("**/admin/size?*", (r) => r.fulfill({ json: { bytes: 2048, drive: false, complete: true } })),
        });
        const words = await page.evaluate(() => JSON.parse(document.getElementById("boot").textContent).words);
        const rules = new Intl.PluralRules(lang);
        const number = new Intl.NumberFormat(lang);
        const want = c.counts.map(([family, n]) => words[`summary.${family}.${rules.select(n)}`].replace("{n}", number.format(n))).join(" · ");
        if (lang === "en-GB") assert.equal(want, c.en);
        const line = page.locator("#accounts .summary span").first();
        await waitUntil(page, () => !!document.querySelector("#accounts .summary bdi[dir=ltr]"));
        const shown = await line.innerText();
        assert.equal(shown.slice(0, shown.lastIndexOf(" · ")), want, `${lang}: ${c.paths.join(", ")}`);
        await finish(page, context);
      }
    }
}));
