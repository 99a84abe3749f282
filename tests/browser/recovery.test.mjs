// The settings page never stays stuck after one failed or overtaken request: the link code, the
// folder picker and the start switch each come back to what the helper reports. In Chromium
// against a real helper with the development backend; failures come from route interception.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launch, withHelper, finish, openSettings, waitUntil } from "./harness.mjs";

let browser;
before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });

const toast = (page, want) => waitUntil(page, (w) => document.getElementById("toast").textContent === w, want);

// A promise the test opens when it chooses.
function gate() {
  let open;
  const wait = new Promise((resolve) => { open = resolve; });
  return { wait, open };
}

test("a state load that fails at the code's expiry: the watch's next load draws the new code and counts it down", () => withHelper({}, async (h) => {
    const first = (await h.call("GET", "/admin/state")).body.code;
    // The page's clock stands still except when the test moves it, so which timer asks is known:
    // the countdown reaches 0 at +2 s, the watch asks at +3 s.
    const start = Date.now();
    let failNext = false;
    let failures = 0;
    const { page, context } = await openSettings(browser, h, {
      before: async (p) => {
        await p.clock.install({ time: start - 1000 });
        await p.clock.pauseAt(start);
        await p.route("**/admin/state", async (route) => {
          if (failNext) {
            failNext = false;
            failures++;
            return route.abort();
          }
          const res = await route.fetch();
          const body = await res.json();
          // The first code runs out 1.5 s into the page's life.
          if (body.code === first) body.codeExpires = new Date(start + 1500).toISOString();
          route.fulfill({ response: res, json: body });
        });
      },
    });
    const label = () => page.locator("#link-body .code").getAttribute("aria-label");
    assert.equal(await label(), `Link code ${first}`);
    failNext = true;
    await page.clock.runFor(2000);
    await toast(page, "Something went wrong");
    assert.equal(failures, 1, "the load at expiry is the request that failed");
    assert.equal(await page.locator("#link-body .left").innerText(), "Expired — refreshing…");

    const fresh = (await h.call("POST", "/admin/code")).body;
    await page.clock.runFor(1000);
    await waitUntil(page, (want) => document.querySelector("#link-body .code").getAttribute("aria-label") === want, `Link code ${fresh.code}`);
    // The countdown restarts from the new code's expiry, as the page's clock sees it.
    const minutes = Math.ceil((Date.parse(fresh.codeExpires) - (start + 3000)) / 60000);
    assert.equal(await page.locator("#link-body .left").innerText(), `${minutes} min left`);
    await page.clock.runFor(60000);
    assert.equal(await page.locator("#link-body .left").innerText(), `${minutes - 1} min left`);
    // A watch or poll may still be on its way through the route when the page closes.
    await page.unrouteAll({ behavior: "ignoreErrors" });
    await context.close();
}));

test("a browse that fails changes nothing, and the picker lists again on the next click or draw", () => withHelper({}, async (h) => {
    await h.link({ sub: "u1", name: "Ada" });
    let failing = 0;
    const broken = (p) => p.route("**/admin/browse?*", (route) => {
      if (failing <= 0) return route.continue();
      failing--;
      return route.fulfill({ status: 500, json: { statusCode: 500, customMessage: "Vantry Connect could not do that" } });
    });

    // The first listing fails: the place itself is offered, not "No folders here", and a click
    // on it lists the places.
    failing = 1;
    const { page, context } = await openSettings(browser, h, { before: broken });
    await page.locator("#accounts .acct .acct-name").click();
    await toast(page, "Vantry Connect could not do that");
    assert.equal(await page.locator("#folders .empty").count(), 0);
    assert.deepEqual(await page.locator("#folders .folder").allInnerTexts(), ["This PC"]);
    await page.locator("#folders .folder").click();
    await page.locator("#folders .folder", { hasText: "Home" }).waitFor();

    // A failed step into a folder keeps the listing it came from, and the next click goes in.
    failing = 1;
    await page.locator("#folders .folder", { hasText: "Home" }).click();
    await toast(page, "Vantry Connect could not do that");
    assert.equal(await page.locator("#where").innerText(), "This PC");
    await page.locator("#folders .folder", { hasText: "Home" }).click();
    await waitUntil(page, (home) => document.getElementById("where").textContent === home, h.home);
    assert.equal(await page.locator("#up").isDisabled(), false);
    await context.close();

    // Leaving the account and opening it again asks again too.
    failing = 1;
    const again = await openSettings(browser, h, { before: broken });
    await again.page.locator("#accounts .acct .acct-name").click();
    await toast(again.page, "Vantry Connect could not do that");
    await again.page.locator("#back").click();
    await again.page.locator("#accounts .acct .acct-name").click();
    await again.page.locator("#folders .folder", { hasText: "Home" }).waitFor();
    await again.context.close();
}));

test("the start switch keeps a change in flight through redraws, then shows what the helper reports", () => withHelper({}, async (h) => {
    await h.link({ sub: "u1", name: "Ada" });
    const answer = gate();
    const staleAnswer = gate();
    let staleAsked = null;
    let holdNextState = false;
    const { page, context } = await openSettings(browser, h, {
      before: async (p) => {
        await p.route("**/admin/autostart", async (route) => { await answer.wait; await route.continue(); });
        await p.route("**/admin/state", async (route) => {
          if (!holdNextState) return route.continue();
          // Asked of the helper now, delivered after the switch's answer: an overtaken state.
          holdNextState = false;
          const res = await route.fetch();
          staleAsked.open();
          await staleAnswer.wait;
          return route.fulfill({ response: res });
        });
      },
    });
    // Each draw rebuilds the account cards, so a marked card tells when the next draw is done.
    const mark = () => page.evaluate(() => { document.querySelector("#accounts .acct").dataset.old = "1"; });
    const redrawn = () => waitUntil(page, () => !document.querySelector("#accounts .acct").dataset.old);
    const online = () => page.evaluate(() => window.dispatchEvent(new Event("online")));
    const sw = page.locator("#autostart");
    assert.equal(await sw.isChecked(), false);

    await page.locator(".switch-row").click();
    await mark();
    await online();
    await redrawn();
    assert.equal(await sw.isChecked(), true, "a redraw while the change is in flight does not undo it");

    staleAsked = gate();
    holdNextState = true;
    await online();
    await staleAsked.wait;
    await mark();
    answer.open();
    await toast(page, "Vantry Connect will start when you sign in");
    await redrawn();
    assert.equal(await sw.isChecked(), true);
    await mark();
    staleAnswer.open();
    await redrawn();
    const reported = (await h.call("GET", "/admin/state")).body.autostart;
    assert.equal(reported, true);
    assert.equal(await sw.isChecked(), reported, "a state asked for before the answer does not turn it back");
    await page.unrouteAll({ behavior: "ignoreErrors" });
    await finish(page, context);
}));

test("two switch changes answered in the reverse order: the switch ends where the helper ends", () => withHelper({}, async (h) => {
    const held = [];
    const { page, context } = await openSettings(browser, h, {
      before: (p) => p.route("**/admin/autostart", async (route) => {
        const g = gate();
        held.push(g);
        await g.wait;
        await route.continue();
      }),
    });
    const sw = page.locator("#autostart");
    await page.locator(".switch-row").click();
    await page.locator(".switch-row").click();
    while (held.length < 2) await new Promise((r) => setTimeout(r, 20));
    assert.equal(await sw.isChecked(), false, "the later change, off, is shown while both are in flight");

    // The helper takes "off" first, then "on": on is where it ends.
    held[1].open();
    await toast(page, "Vantry Connect will no longer start by itself");
    held[0].open();
    await waitUntil(page, () => document.getElementById("autostart").checked);
    assert.equal((await h.call("GET", "/admin/state")).body.autostart, true);
    await finish(page, context);
}));
