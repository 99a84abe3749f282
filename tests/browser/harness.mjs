// What the browser tests share: a development backend and a real helper on loopback, each in a
// temporary home, Debian's Chromium through playwright-core, and small calls to the helper made
// as its own settings page makes them.
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import http from "node:http";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";

export const helperBin = process.env.VANTRY_HELPER_BIN;
export const backendBin = process.env.VANTRY_DEV_BACKEND_BIN;
export const artifacts = process.env.VANTRY_BROWSER_ARTIFACTS || join(tmpdir(), "vantry-browser-artifacts");
mkdirSync(artifacts, { recursive: true });

const CHROMIUM = "/usr/bin/chromium";
const CHROMIUM_ARGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync"];
const START_MS = 15000;

// Debian's Chromium; Playwright gives each launch a fresh --user-data-dir of its own.
export function launch() {
  return chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS, headless: true });
}

// Resolves with the first match of re in the lines proc writes to stream.
function waitFor(proc, stream, re, what) {
  return new Promise((resolve, reject) => {
    let seen = "";
    const timer = setTimeout(() => reject(new Error(`${what} did not start: ${seen}`)), START_MS);
    proc[stream].on("data", (chunk) => {
      seen += chunk.toString();
      const m = seen.match(re);
      if (m) { clearTimeout(timer); resolve(m); }
    });
    proc.on("exit", (code) => { clearTimeout(timer); reject(new Error(`${what} ended with ${code}: ${seen}`)); });
  });
}

// A helper and its backend. settings: members written to the settings file before the start.
export async function startHelper(settings = {}, env = {}) {
  const home = mkdtempSync(join(tmpdir(), "vantry-browser-"));
  const keyDir = join(home, "keys");
  const configDir = join(home, ".config", "VantryHelper");
  mkdirSync(configDir, { recursive: true });
  const config = join(configDir, "config.json");
  // A port of its own, so that test files may run side by side (the helper tries the nine after it).
  const port0 = 20000 + Math.floor(Math.random() * 4000) * 10;
  writeFileSync(config, JSON.stringify({ port: port0, ...settings }));
  const baseEnv = { PATH: process.env.PATH, HOME: home, XDG_CONFIG_HOME: join(home, ".config"),
    LANG: "C", LANGUAGE: "", LC_ALL: "", LC_MESSAGES: "", VANTRY_INTERNET_PROBES: "",
    ASAN_OPTIONS: process.env.ASAN_OPTIONS || "", USER: "vantry-test" };
  const backend = spawn(backendBin, ["-dir", keyDir, "-port", "0"], { env: baseEnv, stdio: ["ignore", "pipe", "pipe"] });
  const [, api] = await Promise.race([waitFor(backend, "stdout", /(http:\/\/127\.0\.0\.1:\d+\/api)/, "backend"),
    waitFor(backend, "stderr", /(http:\/\/127\.0\.0\.1:\d+\/api)/, "backend")]);
  const helper = spawn(helperBin, ["-config", config, "-background", "-api", api],
    { env: { ...baseEnv, ...env }, stdio: ["ignore", "pipe", "pipe"] });
  const [, port] = await waitFor(helper, "stdout", /on http:\/\/127\.0\.0\.1:(\d+)\//, "helper");
  const h = {
    home, keyDir, config, api, backend, helper,
    origin: `http://127.0.0.1:${port}`,
    secret: () => JSON.parse(readFileSync(config, "utf8")).adminSecret,
    async stop() {
      // h.helper: a test may have started the helper again; one ended by a signal has no exit code.
      for (const p of [h.helper, backend]) {
        if (p.exitCode === null && p.signalCode === null) {
          const ended = new Promise((r) => p.on("exit", r));
          p.kill("SIGINT");
          await ended;
        }
      }
      rmSync(home, { recursive: true, force: true });
    },
  };
  h.call = (method, path, body) => call(h, method, path, body);
  h.link = (opts) => link(h, opts);
  h.waitForKeys = async () => {
    for (let i = 0; i < 200; i++) {
      if ((await h.call("GET", "/admin/state")).body.keys) return;
      await new Promise((r) => setTimeout(r, 25));
    }
    throw new Error("the helper never got the backend's key");
  };
  await h.waitForKeys();
  return h;
}

// Runs fn with a helper started on settings, and stops it (and its backend) however fn ends.
export async function withHelper(settings, fn) {
  const h = await startHelper(settings);
  try { return await fn(h); } finally { await h.stop(); }
}

// One request with the settings cookie and the helper's own origin, as its page sends it.
export function call(h, method, path, body) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? undefined : JSON.stringify(body);
    const req = http.request(h.origin + path, {
      method,
      headers: { Cookie: `vch_admin=${h.secret()}`, Origin: h.origin, ...(data ? { "Content-Type": "application/json" } : {}) },
    }, (res) => {
      let text = "";
      res.on("data", (c) => { text += c; });
      res.on("end", () => {
        let parsed = {};
        try { parsed = text ? JSON.parse(text) : {}; } catch { parsed = {}; }
        resolve({ status: res.statusCode, body: parsed, text });
      });
    });
    req.on("error", reject);
    if (data) req.write(data);
    req.end();
  });
}

// Links an account as the web app would: the current code, a link token from the backend's
// key, and POST /v1/link. Gives the new link's id.
export async function link(h, { sub, ws = "w1", name, email, wsName, id } = {}) {
  const code = (await h.call("GET", "/admin/state")).body.code;
  const args = ["mint", "link", "-dir", h.keyDir, "-code", code, "-sub", sub, "-ws", ws];
  if (name !== undefined) args.push("-name", name);
  if (email !== undefined) args.push("-email", email);
  if (wsName !== undefined) args.push("-ws-name", wsName);
  if (id !== undefined) args.push("-lid", id);
  const token = execFileSync(backendBin, args, { env: { PATH: process.env.PATH, HOME: h.home } }).toString().trim();
  const res = await fetch(h.origin + "/v1/link", { method: "POST", headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ token }) });
  if (res.status !== 200) throw new Error(`link: ${res.status} ${await res.text()}`);
  const state = (await h.call("GET", "/admin/state")).body;
  return state.links[state.links.length - 1].id;
}

// A page with the settings cookie in place, collecting console errors and policy violations.
export async function openSettings(browser, h, { viewport = { width: 400, height: 760 }, colorScheme = "light", reducedMotion = "no-preference", before } = {}) {
  const context = await browser.newContext({ viewport, colorScheme, reducedMotion });
  const url = new URL(h.origin);
  await context.addCookies([{ name: "vch_admin", value: h.secret(), domain: url.hostname, path: "/", httpOnly: true, sameSite: "Strict" }]);
  const page = await context.newPage();
  const problems = [];
  page.on("console", (m) => { if (m.type() === "error") problems.push(`console: ${m.text()}`); });
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("dialog", (d) => { problems.push(`dialog: ${d.message()}`); d.dismiss(); });
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      window.__violations = (window.__violations || []).concat(e.violatedDirective + " " + e.blockedURI);
    });
  });
  if (before) await before(page, context);
  await page.goto(h.origin + "/");
  await drawn(page);
  page.problems = async () => problems.concat(await page.evaluate(() => window.__violations || []));
  return { page, context };
}

// Polls fn(arg) in the page until it gives a true value. Playwright's own waitForFunction
// evaluates text, which the page's policy forbids (and reports), so the polling is done here.
export async function waitUntil(page, fn, arg, { timeout = 10000 } = {}) {
  const until = Date.now() + timeout;
  for (;;) {
    // A page that loads itself again (a language chosen elsewhere) loses the context of a
    // look in flight: the look is made again in the new one.
    const got = await page.evaluate(fn, arg).catch((e) => {
      if (/context was destroyed|navigat/i.test(e.message)) return undefined;
      throw e;
    });
    if (got) return got;
    if (Date.now() > until) throw new Error(`timed out waiting for ${fn.toString().slice(0, 160)}`);
    await new Promise((r) => setTimeout(r, 40));
  }
}

// Waits until the page has drawn a state: the code card, the add row or an account's screen.
export function drawn(page) {
  return waitUntil(page, () => ["code-card", "add-row", "back"].some((id) => {
    const e = document.getElementById(id);
    return e && !e.hidden;
  }));
}

// Ends a page's context once it is clear that nothing broke the page's policy or its script.
export async function finish(page, context) {
  assert.deepEqual(await page.problems(), []);
  await context.close();
}

// A picture of the whole page. Playwright's full-page mode measures the page before the root's
// zoom and would add a blank strip, so the window is made as tall as the page instead.
export async function shot(page, name) {
  const size = page.viewportSize();
  const height = await page.evaluate(() => Math.ceil(document.documentElement.scrollHeight));
  await page.setViewportSize({ width: size.width, height: Math.max(size.height, height) });
  await page.screenshot({ path: join(artifacts, name + ".png") });
  await page.setViewportSize(size);
}
