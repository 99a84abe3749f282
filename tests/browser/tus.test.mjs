// The resumable uploads driven by tus-js-client, the protocol's own client, from node against a
// real helper: a whole upload in pieces, one whose connection is cut in the middle of a piece
// (the client asks where it stands and goes on), one taken up again by a new client from its
// address alone, as a reloaded page does, one whose helper is killed while a piece is half
// received, and one whose name is taken while it is on its way. Each file's SHA-256 from
// GET /v1/hash must be the source's.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import net from "node:net";
import * as tus from "tus-js-client";
import { withHelper, backendBin, helperBin } from "./harness.mjs";

const PIECE = 1024 * 1024;

// The helper with one linked account, a shared folder "inbox" and an access token for it.
async function prepared(h) {
  const lid = await h.link({ sub: "ada" });
  const folder = join(h.home, "inbox");
  mkdirSync(folder);
  assert.equal((await h.call("POST", "/admin/roots", { path: folder, linkId: lid })).status, 200);
  const root = (await h.call("GET", "/admin/state")).body.roots[0].id;
  const token = execFileSync(backendBin, ["mint", "access", "-dir", h.keyDir, "-sub", "ada", "-ws", "w1"],
    { env: { PATH: process.env.PATH, HOME: h.home } }).toString().trim();
  return { root, token, folder };
}

// A loopback relay to the helper that cuts the first connection once cutAfter bytes of requests
// have passed through it; later connections pass whole.
function relay(port, cutAfter) {
  const state = { cuts: 0, connections: 0 };
  let sent = 0;
  const server = net.createServer((client) => {
    state.connections++;
    const upstream = net.connect(port, "127.0.0.1");
    client.on("data", (chunk) => {
      sent += chunk.length;
      if (state.cuts === 0 && sent > cutAfter) {
        state.cuts++;
        client.destroy();
        upstream.destroy();
        return;
      }
      upstream.write(chunk);
    });
    upstream.on("data", (chunk) => client.write(chunk));
    for (const [a, b] of [[client, upstream], [upstream, client]]) {
      a.on("end", () => b.end());
      a.on("error", () => b.destroy());
    }
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ server, state, port: server.address().port })));
}

// A loopback relay to the helper that passes the first holdAfter bytes of requests and then
// nothing more, so the helper is left waiting in the middle of a request's body; held resolves
// once those bytes have passed.
function holdingRelay(port, holdAfter) {
  let sent = 0;
  let onHeld;
  const held = new Promise((r) => { onHeld = r; });
  const sockets = [];
  const server = net.createServer((client) => {
    const upstream = net.connect(port, "127.0.0.1");
    sockets.push(client, upstream);
    client.on("data", (chunk) => {
      if (sent >= holdAfter) return;
      const part = chunk.subarray(0, holdAfter - sent);
      sent += part.length;
      upstream.write(part);
      if (sent >= holdAfter) onHeld();
    });
    upstream.on("data", (chunk) => client.write(chunk));
    for (const [a, b] of [[client, upstream], [upstream, client]]) {
      a.on("end", () => b.end());
      a.on("error", () => b.destroy());
    }
  });
  const close = () => { for (const s of sockets) s.destroy(); server.close(); };
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({ held, close, port: server.address().port })));
}

// Kills the helper with SIGKILL and starts it again on the same settings; gives its new origin.
async function killAndRestart(h) {
  const ended = new Promise((r) => h.helper.on("exit", r));
  h.helper.kill("SIGKILL");
  await ended;
  const env = { PATH: process.env.PATH, HOME: h.home, XDG_CONFIG_HOME: join(h.home, ".config"), LANG: "C",
    LANGUAGE: "", LC_ALL: "", LC_MESSAGES: "", VANTRY_INTERNET_PROBES: "", ASAN_OPTIONS: process.env.ASAN_OPTIONS || "",
    USER: "vantry-test" };
  h.helper = spawn(helperBin, ["-config", h.config, "-background", "-api", h.api], { env, stdio: ["ignore", "pipe", "pipe"] });
  const port = await new Promise((resolve, reject) => {
    let seen = "";
    h.helper.stdout.on("data", (c) => {
      seen += c;
      const m = seen.match(/on http:\/\/127\.0\.0\.1:(\d+)\//);
      if (m) resolve(m[1]);
    });
    h.helper.on("exit", (code) => reject(new Error(`the helper ended with ${code}: ${seen}`)));
  });
  h.origin = `http://127.0.0.1:${port}`;
  return h.origin;
}

// Uploads data through tus-js-client to endpoint; gives the upload's address.
function upload(data, { endpoint, host, token, root, name, uploadUrl, abortAfter, onProgress, onUrl, onAnswered, onMade,
  onRequest }) {
  return new Promise((resolve, reject) => {
    const u = new tus.Upload(data, {
      endpoint,
      uploadUrl,
      chunkSize: PIECE,
      retryDelays: [0, 50, 100, 200],
      headers: { Authorization: `Bearer ${token}`, Host: host },
      metadata: { root, path: "", name },
      onBeforeRequest: onRequest,
      onProgress: onProgress && ((sent) => onProgress(sent, u)),
      onUploadUrlAvailable: () => onUrl && onUrl(u.url),
      onChunkComplete: (_size, accepted) => {
        if (onAnswered) onAnswered(accepted);
        if (abortAfter !== undefined && accepted >= abortAfter) u.abort().then(() => resolve(u.url), reject);
      },
      onSuccess: () => resolve(u.url),
      onError: reject,
    });
    if (onMade) onMade(u);
    u.start();
  });
}

async function hashOf(h, token, root, name) {
  const res = await fetch(`${h.origin}/v1/hash?root=${root}&path=${encodeURIComponent(name)}&algo=sha256`,
    { headers: { Authorization: `Bearer ${token}` } });
  assert.equal(res.status, 200);
  return (await res.json()).hash;
}

const sha256 = (b) => createHash("sha256").update(b).digest("hex");

test("tus-js-client uploads in pieces, through a cut connection and after starting again", async () => {
  await withHelper({}, async (h) => {
    const { root, token } = await prepared(h);
    const host = new URL(h.origin).host;
    const endpoint = `${h.origin}/v1/uploads`;

    // A whole upload in pieces.
    const whole = randomBytes(3 * PIECE + 123);
    const at = await upload(whole, { endpoint, host, token, root, name: "whole.bin" });
    assert.match(at, /\/v1\/uploads\/r_[0-9a-f]+\/[0-9a-f]{32}$/);
    assert.equal(await hashOf(h, token, root, "whole.bin"), sha256(whole));

    // The connection cut in the middle of the third piece: the client asks for the offset
    // and sends the rest.
    const helperPort = Number(new URL(h.origin).port);
    const r = await relay(helperPort, 2.5 * PIECE);
    try {
      const cut = randomBytes(4 * PIECE + 7);
      await upload(cut, { endpoint: `http://127.0.0.1:${r.port}/v1/uploads`, host, token, root, name: "cut.bin" });
      assert.equal(r.state.cuts, 1);
      assert.ok(r.state.connections >= 2, "the client came back on a new connection");
      assert.equal(await hashOf(h, token, root, "cut.bin"), sha256(cut));
    } finally {
      r.server.close();
    }

    // Stopped after two pieces, then taken up by a new client that knows only the address.
    const later = randomBytes(5 * PIECE);
    const url = await upload(later, { endpoint, host, token, root, name: "later.bin", abortAfter: 2 * PIECE });
    const head = await fetch(url, { method: "HEAD", headers: { Authorization: `Bearer ${token}`, "Tus-Resumable": "1.0.0" } });
    assert.equal(head.headers.get("upload-offset"), String(2 * PIECE));
    const seen = [];
    await upload(later, { endpoint, host, token, root, name: "later.bin", uploadUrl: url, onProgress: (sent) => seen.push(sent) });
    assert.ok(seen.length > 0 && seen[0] > 2 * PIECE - 1, `resumed from the offset, not from zero: ${seen[0]}`);
    assert.equal(await hashOf(h, token, root, "later.bin"), sha256(later));
  });
});

// The kill falls while the helper is in the middle of the third piece's body: the relay passes
// half of it and then holds the rest, and the test waits for that piece's first bytes in the
// staged file (a state the live helper reaches), never for the killed helper or the stopped
// client to do anything.
test("an upload survives the helper killed in the middle of a piece and started again", async () => {
  await withHelper({}, async (h) => {
    const { root, token, folder } = await prepared(h);
    const host = new URL(h.origin).host;
    const data = randomBytes(6 * PIECE + 5);
    const holdAfter = 2.5 * PIECE;
    const r = await holdingRelay(Number(new URL(h.origin).port), holdAfter);
    let url;
    let client;
    let answered = 0;
    upload(data, {
      endpoint: `http://127.0.0.1:${r.port}/v1/uploads`, host, token, root, name: "killed.bin",
      onUrl: (u) => { url = u; }, onMade: (u) => { client = u; }, onAnswered: (at) => { answered = at; },
    }).catch(() => {});
    await r.held;
    const id = new URL(url).pathname.split("/").pop();
    const part = join(folder, ".vantry-helper-recycle", "uploads", `${id}.part`);
    for (let i = 0; statSync(part).size <= 2 * PIECE; i++) {
      assert.ok(i < 3000, "the helper never received the third piece");
      await new Promise((res) => setTimeout(res, 10));
    }
    const origin = await killAndRestart(h);
    await client.abort();
    r.close();

    const path = new URL(url).pathname;
    const head = await fetch(origin + path, { method: "HEAD", headers: { Authorization: `Bearer ${token}`, "Tus-Resumable": "1.0.0" } });
    assert.equal(head.status, 200);
    const offset = Number(head.headers.get("upload-offset"));
    assert.equal(answered, 2 * PIECE);
    assert.ok(offset >= answered && offset <= holdAfter, `kept what was answered and no more than arrived: ${offset}`);
    const staged = readFileSync(part);
    assert.equal(staged.length, offset);
    assert.ok(staged.equals(data.subarray(0, offset)), "the staged bytes are the client's");

    await upload(data, { endpoint: `${origin}/v1/uploads`, host: new URL(origin).host, token, root, name: "killed.bin",
      uploadUrl: origin + path });
    assert.ok(readFileSync(join(folder, "killed.bin")).equals(data), "the file is the source");
    assert.equal(await hashOf(h, token, root, "killed.bin"), sha256(data));
  });
});

// The name taken while the upload is on its way, under conflict "fail": the client, with its own
// retry rules, reports the refusal with its message, never success, and never sends the file
// again (only its last byte, once per retry); the file in the way is untouched and nothing else
// appears. Once the person removes that file, the same client started again finishes the upload
// from its last byte.
test("tus-js-client reports a refusal at the end and finishes once the way is clear", async () => {
  await withHelper({}, async (h) => {
    const { root, token, folder } = await prepared(h);
    const host = new URL(h.origin).host;
    const data = randomBytes(3 * PIECE + 9);
    const inTheWay = join(folder, "taken.bin");
    const sent = [];
    let client;
    const failed = await upload(data, {
      endpoint: `${h.origin}/v1/uploads`, host, token, root, name: "taken.bin", onMade: (u) => { client = u; },
      onRequest: (req) => { sent.push(`${req.getMethod()} ${req.getHeader("Upload-Offset") ?? ""}`); },
      onAnswered: (at) => { if (at === PIECE) writeFileSync(inTheWay, "theirs"); },
    }).then(() => null, (err) => err);
    assert.ok(failed, "the client reported success for an upload that was not put in place");
    assert.match(String(failed.message), /A file or folder with that name already exists/);
    assert.equal(failed.originalResponse.getStatus(), 409);
    const last = String(data.length - 1);
    const retries = sent.slice(sent.indexOf(`PATCH ${3 * PIECE}`) + 1);
    assert.ok(retries.length > 0 && retries.every((r) => r === "HEAD " || r === `PATCH ${last}`), sent.join(", "));
    assert.equal(sent.filter((r) => r.startsWith("POST")).length, 1, "the upload was made once");
    assert.equal(readFileSync(inTheWay, "utf8"), "theirs");
    assert.deepEqual(readdirSync(folder).filter((n) => !n.startsWith(".vantry-helper-recycle")), ["taken.bin"]);

    rmSync(inTheWay);
    sent.length = 0;
    await new Promise((resolve, reject) => {
      client.options.onSuccess = resolve;
      client.options.onError = reject;
      client.start();
    });
    assert.deepEqual(sent, ["HEAD ", `PATCH ${last}`]);
    assert.ok(readFileSync(inTheWay).equals(data), "the file is the source");
    assert.equal(await hashOf(h, token, root, "taken.bin"), sha256(data));
  });
});
