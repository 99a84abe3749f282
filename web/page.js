// The settings application: draws the linked accounts, the link code, each account's shares, the
// folder picker and the start switch from the state it fetches, and changes them only through
// the helper's /admin/ endpoints on this page's own origin. Nothing here uses innerHTML: every
// text from the helper or a translation is set as text.
(function () {
  "use strict";

  var boot = {};
  try { boot = JSON.parse(document.getElementById("boot").textContent) || {}; } catch (e) { boot = {}; }
  var lang = boot.lang || "en-GB";
  var words = boot.words || {};
  var srvEn = boot.srvEn || {};
  var locales = boot.locales || [];

  var CODE_LIFE_MS = 600000;
  var TICK_MS = 1000;
  var WATCH_MS = 3000;
  var POLL_MS = 15000;
  var TOAST_MS = 3200;
  var COPIED_MS = 1800;
  var CHAR_STEP_MS = 35;

  var S = {
    state: null,
    view: "",
    adding: false,
    browsing: { path: "", parent: "", folders: null },
    sizes: {},
    countdown: 0,
    watch: 0,
    drawnCode: "",
    switching: null,
    switchSeq: 0
  };

  function $(id) { return document.getElementById(id); }

  // ---- words ----------------------------------------------------------------------------

  function t(key, values) {
    var text = Object.prototype.hasOwnProperty.call(words, key) ? String(words[key]) : key;
    if (!values) return text;
    return text.replace(/\{([^{}]+)\}/g, function (all, name) {
      return Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : all;
    });
  }

  var rules, numbers;
  try { rules = new Intl.PluralRules(lang); } catch (e) { rules = new Intl.PluralRules("en"); }
  try { numbers = new Intl.NumberFormat(lang); } catch (e) { numbers = new Intl.NumberFormat("en"); }

  // A text as nodes, each filled-in value isolated in a bdi of its own so that a name or a path
  // keeps its own direction inside the sentence. A value given as a node (see ltr) goes in as
  // it is; placeholders without a value stay as written.
  function tNodes(key, values) {
    var text = t(key);
    var out = [];
    var last = 0;
    text.replace(/\{([^{}]+)\}/g, function (all, name, at) {
      if (!Object.prototype.hasOwnProperty.call(values, name)) return all;
      var v = values[name];
      out.push(text.slice(last, at), typeof v === "object" ? v.cloneNode(true) : el("bdi", { text: String(v) }));
      last = at + all.length;
      return all;
    });
    out.push(text.slice(last));
    return out.filter(function (part) { return part !== ""; });
  }

  function has(key) { return Object.prototype.hasOwnProperty.call(words, key); }

  function plural(key, n) {
    var cat = rules.select(n);
    var text = has(key + "." + cat) ? words[key + "." + cat] : has(key + ".other") ? words[key + ".other"] : key;
    return String(text).replace("{n}", numbers.format(n));
  }

  // A helper's English message in the page language, when a "srv." key knows it.
  function message(msg) {
    var lower = msg.toLowerCase();
    for (var key in srvEn) {
      if (!Object.prototype.hasOwnProperty.call(srvEn, key)) continue;
      var en = String(srvEn[key]);
      var at = en.indexOf("{error}");
      if (at < 0) {
        if (en.toLowerCase() === lower) return t(key);
      } else if (msg.slice(0, at) === en.slice(0, at)) {
        return t(key, { error: msg.slice(at) });
      }
    }
    return msg;
  }

  // ---- elements -------------------------------------------------------------------------

  function el(tag, props, children) {
    var node = document.createElement(tag);
    if (props) {
      for (var k in props) {
        if (!Object.prototype.hasOwnProperty.call(props, k) || props[k] === undefined || props[k] === null) continue;
        if (k === "text") node.textContent = props[k];
        else if (k === "className") node.className = props[k];
        else if (k === "onclick") node.addEventListener("click", props[k]);
        else if (k === "hidden" || k === "disabled") node[k] = !!props[k];
        else node.setAttribute(k, props[k]);
      }
    }
    (children || []).forEach(function (c) {
      if (c === null || c === undefined || c === false) return;
      node.appendChild(typeof c === "string" ? document.createTextNode(c) : c);
    });
    return node;
  }

  var ICONS = {
    drive: "M3 13h18v6a1 1 0 0 1-1 1H4a1 1 0 0 1-1-1v-6zM5.5 4h13l2.5 9H3zM17 16.5h.01",
    folder: "M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z",
    tick: "M5 12.5l4.5 4.5L19 7.5",
    copy: "M9 9h10v10H9zM5 15V5h10"
  };

  function icon(name) {
    var ns = "http://www.w3.org/2000/svg";
    var svg = document.createElementNS(ns, "svg");
    svg.setAttribute("viewBox", "0 0 24 24");
    svg.setAttribute("aria-hidden", "true");
    svg.setAttribute("class", "ico");
    var path = document.createElementNS(ns, "path");
    path.setAttribute("d", ICONS[name]);
    svg.appendChild(path);
    return svg;
  }

  function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); }

  // A value that reads left to right in every language (a path, an address, a code, a version,
  // a size): isolated so that right-to-left text around it cannot reorder its characters.
  function ltr(text) { return el("bdi", { dir: "ltr", text: String(text) }); }

  // A name someone chose (an account, a workspace, a folder): isolated, in its own direction.
  function named(text) { return el("bdi", { text: String(text) }); }

  function fill(node, parts) {
    clear(node);
    parts.forEach(function (p) { node.appendChild(typeof p === "string" ? document.createTextNode(p) : p); });
  }

  // ---- the message strip ------------------------------------------------------------------

  var toastTimer = 0;
  // text: a string, or the parts that tNodes gives.
  function toast(text, error) {
    var strip = $("toast");
    fill(strip, Array.isArray(text) ? text : [text]);
    strip.className = "toast show" + (error ? " error" : "");
    clearTimeout(toastTimer);
    toastTimer = setTimeout(function () { strip.className = "toast" + (error ? " error" : ""); }, TOAST_MS);
  }
  function failed(err) { toast(err && err.message ? err.message : t("error.generic"), true); }

  // ---- requests -------------------------------------------------------------------------

  function request(method, path, body) {
    var init = { method: method, headers: {}, credentials: "same-origin", cache: "no-store" };
    if (body !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    return fetch(path, init).then(function (res) {
      return res.text().then(function (text) {
        var data = {};
        try { data = text ? JSON.parse(text) : {}; } catch (e) { data = {}; }
        if (data === null || typeof data !== "object") data = {};
        if (!res.ok) {
          var msg = typeof data.customMessage === "string" && data.customMessage ? message(data.customMessage) : t("error.generic");
          throw new Error(msg);
        }
        return data;
      });
    }, function () { throw new Error(t("error.generic")); });
  }

  // ---- the phone bridge -------------------------------------------------------------------

  var bridge = { platform: "", storage: true, request: function () {} };
  try {
    var app = window.VantryApp;
    if (app && typeof app.platform === "function") {
      bridge.platform = String(app.platform());
      bridge.storage = typeof app.hasStorage === "function" ? !!app.hasStorage() : true;
      bridge.request = function () { try { app.request(); } catch (e) { /* the app answers by reloading */ } };
    }
  } catch (e) { /* no bridge: a desktop browser */ }

  // ---- account texts ----------------------------------------------------------------------

  function links() { return (S.state && S.state.links) || []; }
  function roots() { return (S.state && S.state.roots) || []; }
  function findLink(id) {
    var all = links();
    for (var i = 0; i < all.length; i++) if (all[i].id === id) return all[i];
    return null;
  }
  function who(l) { return l.accountName || l.email || t("account.fallback"); }
  function where(l) { return l.workspaceName || t("workspace.fallback"); }
  function initials(l) {
    var parts = who(l).trim().split(/\s+/).filter(Boolean).slice(0, 2);
    var out = parts.map(function (w) { return Array.from(w)[0].toLocaleUpperCase(lang); }).join("");
    return out || "VC";
  }
  function isDrive(path) {
    if (/^[A-Za-z]:\\?$/.test(path) || path === "/") return true;
    return ((S.state && S.state.places) || []).indexOf(path) >= 0;
  }
  function sharesOf(l) { return roots().filter(function (r) { return r.linkId === l.id; }); }
  // The helper decides when two paths are one folder (letter case as the volume treats it) and
  // gives each shared folder and each browsed folder a key by that rule.
  function alreadyShared(l, key) {
    return !!key && sharesOf(l).some(function (r) { return r.key === key; });
  }
  function threeStep() { return [t("where.fileManager"), t("where.addDisk"), t("where.local")].join(" → "); }
  function since(l) {
    var d = new Date(l.linkedAt);
    var text = l.linkedAt;
    try { text = new Intl.DateTimeFormat(lang, { dateStyle: "medium", timeStyle: "short" }).format(d); } catch (e) { /* as sent */ }
    return t("linked.since", { date: text });
  }

  function formatSize(bytes) {
    var units = ["B", "KB", "MB", "GB", "TB"];
    var v = Math.max(0, Number(bytes) || 0);
    var i = 0;
    while (v >= 1024 && i < units.length - 1) { v /= 1024; i++; }
    var digits = i === 0 ? 0 : v < 10 ? 1 : 0;
    if (i > 0 && digits === 0) v = Math.round(v);
    var text = new Intl.NumberFormat(lang, { minimumFractionDigits: digits, maximumFractionDigits: digits }).format(v);
    return text + " " + units[i];
  }

  // ---- the confirmation box ----------------------------------------------------------------

  // title and text: the parts that tNodes gives.
  function confirmBox(title, text, mainLabel, danger) {
    return new Promise(function (resolve) {
      var before = document.activeElement;
      var titleId = "modal-title";
      var main = el("button", { type: "button", className: "btn " + (danger ? "danger" : "primary"), text: mainLabel });
      var cancel = el("button", { type: "button", className: "btn", text: t("cancel") });
      var box = el("div", { className: "modal", role: "dialog", "aria-modal": "true", "aria-labelledby": titleId }, [
        el("h2", { id: titleId }, title),
        el("p", {}, text),
        el("div", { className: "modal-actions" }, [cancel, main])
      ]);
      var back = el("div", { className: "modal-back" }, [box]);
      function close(answer) {
        document.removeEventListener("keydown", onKey, true);
        if (back.parentNode) back.parentNode.removeChild(back);
        if (before && before.focus && document.contains(before)) before.focus();
        resolve(answer);
      }
      function onKey(e) {
        if (e.key === "Escape") { e.preventDefault(); close(false); }
        else if (e.key === "Tab") {  // keep the focus inside the box
          e.preventDefault();
          (document.activeElement === main ? cancel : main).focus();
        }
      }
      main.addEventListener("click", function () { close(true); });
      cancel.addEventListener("click", function () { close(false); });
      back.addEventListener("click", function (e) { if (e.target === back) close(false); });
      document.addEventListener("keydown", onKey, true);
      document.body.appendChild(back);
      main.focus();
    });
  }

  // ---- actions ----------------------------------------------------------------------------

  function unlink(l) {
    var vals = { account: who(l), workspace: where(l) };
    confirmBox(tNodes("unlink.title", vals), tNodes("unlink.text", vals), t("unlink"), true).then(function (yes) {
      if (!yes) return;
      request("POST", "/admin/unlink", { id: l.id }).then(function () {
        S.view = "";
        toast(tNodes("unlink.done", vals));
        window.scrollTo(0, 0);
        return load(false);
      }, failed);
    });
  }

  function removeShare(l, r) {
    var vals = { name: r.name, account: who(l), workspace: where(l) };
    confirmBox(tNodes("remove.title", vals), tNodes("remove.text", vals), t("remove"), true).then(function (yes) {
      if (!yes) return;
      request("POST", "/admin/roots/remove", { id: r.id }).then(function () {
        delete S.sizes[r.id];
        toast(tNodes("remove.done", vals));
        return load(false);
      }, failed);
    });
  }

  function askShare(l, path) {
    var vals = { path: ltr(path), account: who(l), workspace: where(l), where: threeStep() };
    confirmBox(tNodes("shareAsk.title", vals), tNodes("shareAsk.text", vals), t("share"), false).then(function (yes) {
      if (!yes) return;
      request("POST", "/admin/roots", { path: path, linkId: l.id }).then(function () {
        toast(tNodes("shareAsk.done", vals));
        return load(false);
      }, failed);
    });
  }

  function openAccount(l) {
    S.view = l.id;
    draw();
    window.scrollTo(0, 0);
  }

  // ---- accounts ---------------------------------------------------------------------------

  // The account's screen offers Unlink; its card on the list does not, since a click anywhere
  // on the card opens the account, and a button inside it is easily hit instead.
  function accountHead(l, withUnlink) {
    var name = l.accountName && l.email;
    var unlinkButton = null;
    if (withUnlink) {
      unlinkButton = el("button", { type: "button", className: "btn quiet", text: t("unlink") });
      unlinkButton.addEventListener("click", function () { unlink(l); });
    }
    return el("div", { className: "acct-head" }, [
      el("span", { className: "badge-initials", "aria-hidden": "true", text: initials(l) }),
      el("div", { className: "acct-main" }, [
        el("div", { className: "acct-name" }, [named(who(l))]),
        name ? el("div", { className: "acct-mail" }, [ltr(l.email)]) : null,
        el("div", { className: "chips" }, [
          el("span", { className: "chip" }, [named(where(l))]),
          el("span", { className: "chip ok", text: t("linked.chip") }),
          unlinkButton
        ]),
        el("div", { className: "since", text: since(l) })
      ])
    ]);
  }

  // The summary line's parts. A count of none is left out ("1 folder", never "0 drives · 1
  // folder"); the size is isolated so that its digits and unit keep their order inside
  // right-to-left text.
  function summary(l) {
    var shares = sharesOf(l);
    if (!shares.length) return [t("summary.none")];
    var drives = shares.filter(function (r) { return isDrive(r.path); }).length;
    var counts = [];
    if (drives) counts.push(plural("summary.drives", drives));
    if (shares.length > drives) counts.push(plural("summary.folders", shares.length - drives));
    var known = shares.every(function (r) { return typeof S.sizes[r.id] === "number"; });
    var total = shares.reduce(function (sum, r) { return sum + (S.sizes[r.id] || 0); }, 0);
    return [counts.join(" · ") + " · ", known ? ltr(formatSize(total)) : named(t("summary.counting")), " " + t("summary.shared")];
  }

  function accountCard(l) {
    var card = el("section", {
      className: "card acct", tabindex: "0",
      "aria-label": t("linked.open", { account: who(l), workspace: where(l) })
    }, [
      el("div", { className: "card-label", text: t("linked.title") }),
      accountHead(l),
      el("div", { className: "summary" }, [el("span", {}, summary(l)), el("span", { className: "more", "aria-hidden": "true", text: "›" })])
    ]);
    card.addEventListener("click", function () { openAccount(l); });
    card.addEventListener("keydown", function (e) {
      if (e.key === "Enter" && e.target === card) { e.preventDefault(); openAccount(l); }
    });
    return card;
  }

  function accountScreen(l) {
    var shares = sharesOf(l);
    var list = shares.length ? el("ul", { className: "shares" }, shares.map(function (r) {
      var remove = el("button", { type: "button", className: "btn small", text: t("remove") });
      remove.addEventListener("click", function () { removeShare(l, r); });
      return el("li", { className: "share-item" }, [
        icon(isDrive(r.path) ? "drive" : "folder"),
        el("div", { className: "share-text" }, [
          el("div", { className: "share-name" }, [named(r.name)]),
          el("div", { className: "share-path" }, [ltr(r.path)])
        ]),
        remove
      ]);
    })) : el("p", { className: "muted", text: t("sharedWith.empty") });
    var wrap = document.createDocumentFragment();
    wrap.appendChild(el("section", { className: "card" }, [el("div", { className: "card-label", text: t("linked.title") }), accountHead(l, true)]));
    wrap.appendChild(el("section", { className: "card" }, [
      el("h2", { text: t("sharedWith.title") }),
      list,
      el("p", { className: "note", text: t("sharedWith.note") })
    ]));
    return wrap;
  }

  // ---- sizes ------------------------------------------------------------------------------

  function countSizes() {
    roots().forEach(function (r) {
      if (Object.prototype.hasOwnProperty.call(S.sizes, r.id)) return;
      S.sizes[r.id] = null;
      request("GET", "/admin/size?id=" + encodeURIComponent(r.id)).then(function (d) {
        return typeof d.bytes === "number" ? d.bytes : 0;
      }, function () { return 0; }).then(function (bytes) {
        if (!Object.prototype.hasOwnProperty.call(S.sizes, r.id)) return;
        S.sizes[r.id] = bytes;
        if (!S.view) draw();
      });
    });
  }

  // ---- the link code ------------------------------------------------------------------------

  function stopCountdown() {
    clearInterval(S.countdown);
    S.countdown = 0;
  }

  function msLeft() { return Math.max(0, Date.parse(S.state.codeExpires) - Date.now()); }

  function showTime() {
    var body = $("link-body");
    var bar = body.querySelector(".bar > span");
    var left = body.querySelector(".left");
    if (!bar || !left) return 0;
    var ms = msLeft();
    bar.style.width = (100 * ms / CODE_LIFE_MS) + "%";
    left.textContent = ms > 0 ? plural("code.minLeft", Math.ceil(ms / 60000)) : t("code.expired");
    return ms;
  }

  function startCountdown() {
    showTime();
    if (S.countdown) return;
    S.countdown = setInterval(function () {
      if (showTime() > 0) return;
      stopCountdown();
      load(false);
    }, TICK_MS);
  }

  function copyCode(code, button, codeEl) {
    function done() {
      clear(button);
      button.appendChild(icon("tick"));
      button.appendChild(document.createTextNode(t("copied")));
      setTimeout(function () {
        clear(button);
        button.appendChild(icon("copy"));
        button.appendChild(document.createTextNode(t("copy")));
      }, COPIED_MS);
    }
    function fail() {
      var range = document.createRange();
      range.selectNodeContents(codeEl);
      var sel = window.getSelection();
      sel.removeAllRanges();
      sel.addRange(range);
      toast(tNodes("copy.press", { keys: ltr(/Mac/.test(navigator.platform || "") ? "⌘C" : "Ctrl+C") }));
    }
    var ok = false;
    try {
      var field = el("textarea", { readonly: "", "aria-hidden": "true", tabindex: "-1" });
      field.value = code;
      field.style.position = "fixed";
      field.style.opacity = "0";
      document.body.appendChild(field);
      field.select();
      ok = document.execCommand("copy");
      document.body.removeChild(field);
    } catch (e) { ok = false; }
    if (ok) return done();
    if (navigator.clipboard && navigator.clipboard.writeText) navigator.clipboard.writeText(code).then(done, fail);
    else fail();
  }

  function buildCode() {
    var st = S.state;
    var code = String(st.code || "");
    var body = $("link-body");
    clear(body);
    var codeEl = el("div", { className: "code", dir: "ltr", role: "img", "aria-label": t("code.aria", { code: code }) });
    Array.from(code).forEach(function (ch, i) {
      var span = el("span", { className: ch === "-" ? "sep" : null, "aria-hidden": "true", text: ch });
      span.style.animationDelay = (i * CHAR_STEP_MS) + "ms";
      codeEl.appendChild(span);
    });
    var steps = t("code.steps").split("{path}");
    var stepsEl = el("p", { className: "steps" });
    steps.forEach(function (part, i) {
      if (i > 0) stepsEl.appendChild(el("b", { text: threeStep() }));
      stepsEl.appendChild(document.createTextNode(part));
    });
    var copy = el("button", { type: "button", className: "btn small", "aria-label": t("copy.aria") }, [icon("copy"), t("copy")]);
    copy.addEventListener("click", function () { copyCode(code, copy, codeEl); });
    var fresh = el("button", { type: "button", className: "btn small", text: t("code.new") });
    fresh.addEventListener("click", function () {
      request("POST", "/admin/code").then(function (d) {
        S.state.code = d.code;
        S.state.codeExpires = d.codeExpires;
        S.drawnCode = "";
        drawCode();
        toast(t("code.newDone"));
      }, failed);
    });
    body.appendChild(stepsEl);
    body.appendChild(el("div", { className: "code-label", text: t("code.label") }));
    body.appendChild(el("div", { className: "code-box" }, [codeEl, copy]));
    body.appendChild(el("div", { className: "bar" }, [el("span")]));
    body.appendChild(el("div", { className: "time" }, [el("span", { text: t("code.once") }), el("span", { className: "left" })]));
    body.appendChild(el("div", { className: "new-row" }, [el("span", { text: t("code.newHint") }), fresh]));
    if (!st.keys) body.appendChild(el("p", { className: "warn-text" }, tNodes("code.noKeys", { api: ltr(st.apiBase || "") })));
    if (links().length) {
      var cancel = el("button", { type: "button", className: "btn", text: t("cancel") });
      cancel.addEventListener("click", function () { S.adding = false; draw(); });
      body.appendChild(el("div", { className: "code-actions" }, [cancel]));
    }
  }

  function drawCode() {
    var st = S.state;
    var key = [st.code, st.codeExpires, links().length > 0, !!st.keys, st.apiBase].join("|");
    if (S.drawnCode !== key) {
      buildCode();
      S.drawnCode = key;
    }
    startCountdown();
  }

  // ---- the folder picker --------------------------------------------------------------------

  // A failed browse changes nothing: a listing never received stays unknown (not empty), so the
  // next draw, or a click on the place, asks again.
  function browse(path) {
    return request("GET", "/admin/browse?path=" + encodeURIComponent(path || "")).then(function (r) {
      S.browsing = { path: r.path || "", key: r.key || "", parent: r.parent || "", folders: r.folders || [] };
      drawPicker();
    }, function (err) {
      failed(err);
      drawPicker();
    });
  }

  // A folder's row: a click or Enter browses into it.
  function folderRow(top, label, sub, side, path) {
    var row = el("div", { className: "folder", role: "listitem", tabindex: "0" }, [
      icon(top ? "drive" : "folder"),
      el("div", { className: "folder-text" }, [
        el("div", { className: "folder-name" }, [label]),
        sub ? el("div", { className: "folder-path" }, [ltr(sub)]) : null
      ]),
      side
    ]);
    row.addEventListener("click", function () { browse(path); });
    row.addEventListener("keydown", function (e) {
      if (e.key === "Enter") { e.preventDefault(); browse(path); }
    });
    return row;
  }

  function drawPicker() {
    var l = findLink(S.view);
    if (!l) return;
    var b = S.browsing;
    var top = !b.path;
    fill($("where"), [top ? t("thisComputer") : ltr(b.path)]);
    $("up").disabled = top;
    var share = $("share");
    share.hidden = top;
    var already = !top && alreadyShared(l, b.key);
    share.disabled = already;
    share.textContent = t(already ? "share.already" : "share.folder");
    $("pick").hidden = !(top && bridge.platform === "ios");
    var list = $("folders");
    clear(list);
    if (!b.folders) {
      // Not listed yet (the browse failed): the place itself, to ask again.
      list.appendChild(folderRow(top, top ? t("thisComputer") : ltr(b.path), "", null, b.path));
      return;
    }
    var folders = b.folders;
    if (!folders.length) {
      list.appendChild(el("div", { className: "empty", text: t("noFolders") }));
      return;
    }
    folders.forEach(function (f) {
      var shared = alreadyShared(l, f.key);
      var side;
      if (shared) {
        side = el("span", { className: "badge-shared", text: t("shared") });
      } else {
        side = el("button", { type: "button", className: "btn small", text: t("share") });
        side.addEventListener("click", function (e) { e.stopPropagation(); askShare(l, f.path); });
        side.addEventListener("keydown", function (e) { e.stopPropagation(); });
      }
      list.appendChild(folderRow(top, named(f.name), top ? f.path : "", side, f.path));
    });
  }

  // ---- the connection notice ----------------------------------------------------------------

  function updateOffline() {
    var st = S.state || {};
    var offline = navigator.onLine === false || st.connection === "offline";
    var down = !offline && st.connection === "server-down";
    $("offline").hidden = !(offline || down);
    $("offline-title").textContent = t(down ? "offline.down.title" : "offline.none.title");
    $("offline-text").textContent = t(down ? "offline.down.text" : "offline.none.text");
  }

  // ---- drawing and loading ------------------------------------------------------------------

  // While the code is on screen: a new link opens its account, and a newer code than the one
  // drawn (the load at expiry failed, or another window asked for one) is drawn with its own
  // countdown. A code is newer when it expires later, so an answer overtaken by "New code"
  // cannot bring the old code back.
  function restartWatch(codeShown) {
    clearInterval(S.watch);
    S.watch = 0;
    if (!codeShown) return;
    S.watch = setInterval(function () {
      var asked = S.switchSeq;
      request("GET", "/admin/state").then(function (st) {
        if ((st.links || []).length > links().length) load(true);
        else if (S.state && st.code !== S.state.code && Date.parse(st.codeExpires) > Date.parse(S.state.codeExpires)) {
          adopt(st, asked);
          draw();
        }
      }, function () { /* the next tick asks again */ });
    }, WATCH_MS);
  }

  function draw() {
    updateOffline();
    var st = S.state;
    if (!st) return;
    if (S.view && !findLink(S.view)) S.view = "";
    var current = S.view ? findLink(S.view) : null;
    var all = links();
    var linked = all.length > 0;

    $("run-state").textContent = t("run.state") + (linked ? " · " + plural("run.accounts", all.length) : "");
    $("back").hidden = !current;
    if (current) {
      fill($("head-title"), [named(who(current))]);
      fill($("head-note"), tNodes("head.note.account", { workspace: where(current) }));
    } else {
      $("head-title").textContent = t("head.settings");
      $("head-note").textContent = t(linked ? "head.note.linked" : "head.note.empty");
    }

    var area = $("accounts");
    clear(area);
    if (current) area.appendChild(accountScreen(current));
    else all.forEach(function (l) { area.appendChild(accountCard(l)); });

    $("storage-card").hidden = !(bridge.platform === "android" && !bridge.storage);

    var update = st.update;
    $("update").hidden = !(update && update.version);
    if (update && update.version) {
      fill($("update-title"), tNodes("update.title", { version: ltr(update.version) }));
      $("update-get").href = /^https?:\/\//i.test(String(update.url || "")) ? update.url : "#";
    }

    var codeShown = !current && (!linked || S.adding);
    $("code-card").hidden = !codeShown;
    if (codeShown) {
      $("code-title").textContent = t(linked ? "code.title.more" : "code.title.first");
      drawCode();
    } else {
      stopCountdown();
    }
    $("add-row").hidden = !(!current && linked && !S.adding);
    $("share-card").hidden = !current;
    $("start-card").hidden = !!current;

    if (current) {
      if (!S.browsing.folders) browse(S.browsing.path);
      else drawPicker();
    }

    var sw = $("autostart");
    sw.disabled = st.autostart === null || st.autostart === undefined;
    sw.checked = S.switching !== null ? S.switching : st.autostart === true;

    if (!current) countSizes();
    restartWatch(codeShown);
  }

  // Makes a fetched state the page's own. asked: switchSeq when the state was asked for; it moves
  // when a switch change starts and when it settles. If it moved since, or a change is still in
  // flight, the state's switch value is older than what the page knows, and the page keeps its
  // own.
  function adopt(st, asked) {
    if (S.state && (S.switching !== null || asked !== S.switchSeq)) st.autostart = S.state.autostart;
    S.state = st;
    var ids = {};
    (st.roots || []).forEach(function (r) { ids[r.id] = true; });
    Object.keys(S.sizes).forEach(function (id) { if (!ids[id]) delete S.sizes[id]; });
  }

  function load(justLinked) {
    var before = links().map(function (l) { return l.id; });
    var asked = S.switchSeq;
    return request("GET", "/admin/state").then(function (st) {
      if (st.lang && st.lang !== lang) return reloadHere();
      adopt(st, asked);
      if (justLinked) {
        S.adding = false;
        var fresh = (st.links || []).filter(function (l) { return before.indexOf(l.id) < 0; })[0];
        if (fresh) {
          S.view = fresh.id;
          toast(tNodes("linked.toast", { account: who(fresh), workspace: where(fresh) }));
          window.scrollTo(0, 0);
        }
      }
      draw();
    }, failed);
  }

  // ---- keeping the page current --------------------------------------------------------------

  // A reload in another language comes back to the screen the person was on: the account and
  // the folder its picker stood in, kept for this window only.
  var SCREEN_KEY = "vch-screen";

  function reloadHere() {
    try {
      window.sessionStorage.setItem(SCREEN_KEY, JSON.stringify({ view: S.view, path: S.browsing.path }));
    } catch (e) { /* storage off: the page starts on the list */ }
    window.location.reload();
  }

  function takeScreen() {
    var saved = null;
    try {
      saved = JSON.parse(window.sessionStorage.getItem(SCREEN_KEY) || "null");
      window.sessionStorage.removeItem(SCREEN_KEY);
    } catch (e) { saved = null; }
    if (!saved || typeof saved !== "object") return;
    if (typeof saved.view === "string") S.view = saved.view;
    if (typeof saved.path === "string") S.browsing.path = saved.path;
  }

  // What the page draws from a state, apart from the connection and the link code, which have
  // their own ticks.
  function drawnPart(st) {
    return JSON.stringify([st.links, st.roots, st.update, st.autostart, st.keys, st.apiBase, st.places]);
  }

  // The regular look at the state, and the one when the page is seen again: shares, accounts and
  // the language may have changed elsewhere (the command line, another window). The page redraws
  // only when something it shows changed, so a person's place and focus stay put otherwise.
  function refresh() {
    var asked = S.switchSeq;
    request("GET", "/admin/state").then(function (st) {
      if (st.lang && st.lang !== lang) return reloadHere();
      if (!S.state) return;
      // A link made while the code is on screen opens its account, as the code's watch does.
      if (!$("code-card").hidden && (st.links || []).length > links().length) return load(true);
      if (drawnPart(st) !== drawnPart(S.state)) {
        adopt(st, asked);
        draw();
        return;
      }
      S.state.online = st.online;
      S.state.connection = st.connection;
      updateOffline();
    }, function () { /* ignored: the next look asks again */ });
  }

  // ---- the language picker ------------------------------------------------------------------

  function currentLocale() {
    for (var i = 0; i < locales.length; i++) if (locales[i].code === lang) return locales[i];
    return locales[0] || { code: lang, native: lang, english: lang, dir: "ltr" };
  }

  var langPop = null;

  function closeLang(focusButton) {
    if (!langPop) return;
    langPop.remove();
    langPop = null;
    document.removeEventListener("mousedown", outside, true);
    var button = $("lang");
    button.setAttribute("aria-expanded", "false");
    if (focusButton) button.focus();
  }

  function outside(e) {
    if (langPop && !langPop.contains(e.target) && !$("lang").contains(e.target)) closeLang(false);
  }

  function chooseLang(code) {
    request("POST", "/admin/lang", { lang: code }).then(reloadHere, failed);
  }

  function openLang() {
    var button = $("lang");
    var input = el("input", {
      type: "search", placeholder: t("lang.search"), "aria-label": t("lang.search"), role: "combobox",
      "aria-controls": "lang-list", "aria-expanded": "true", "aria-autocomplete": "list", autocomplete: "off", spellcheck: "false"
    });
    var list = el("ul", { id: "lang-list", className: "lang-list", role: "listbox", "aria-label": t("lang.title") });
    var shown = locales.slice();
    var hi = Math.max(0, shown.indexOf(currentLocale()));

    function render() {
      clear(list);
      if (!shown.length) {
        list.appendChild(el("li", { className: "empty", role: "presentation", text: t("lang.none") }));
        input.removeAttribute("aria-activedescendant");
        return;
      }
      shown.forEach(function (loc, i) {
        var item = el("li", {
          id: "lang-opt-" + i, className: "lang-item" + (i === hi ? " active" : ""), role: "option",
          "aria-selected": i === hi ? "true" : "false", "data-code": loc.code
        }, [
          el("span", {}, [
            el("span", { className: "lang-native", lang: loc.code, dir: loc.dir, text: loc.native }),
            el("span", { className: "lang-english", text: loc.english })
          ]),
          loc.code === lang ? el("span", { className: "lang-tick", "aria-hidden": "true", text: "✓" }) : null
        ]);
        item.addEventListener("click", function () { chooseLang(loc.code); });
        list.appendChild(item);
      });
      input.setAttribute("aria-activedescendant", "lang-opt-" + hi);
      var active = list.children[hi];
      if (active && active.scrollIntoView) active.scrollIntoView({ block: "nearest" });
    }

    input.addEventListener("input", function () {
      var q = input.value.trim().toLowerCase();
      shown = locales.filter(function (loc) {
        return !q || String(loc.native).toLowerCase().indexOf(q) >= 0 || String(loc.english).toLowerCase().indexOf(q) >= 0 ||
          String(loc.code).toLowerCase().indexOf(q) >= 0;
      });
      hi = 0;
      render();
    });
    input.addEventListener("keydown", function (e) {
      if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        hi = Math.min(Math.max(hi + (e.key === "ArrowDown" ? 1 : -1), 0), Math.max(shown.length - 1, 0));
        render();
      } else if (e.key === "Enter") {
        e.preventDefault();
        if (shown[hi]) chooseLang(shown[hi].code);
      }
    });

    langPop = el("div", { className: "lang-pop", role: "dialog", "aria-label": t("lang.title") }, [
      el("h2", { text: t("lang.title") }), input, list
    ]);
    langPop.addEventListener("keydown", function (e) {
      if (e.key === "Escape") { e.preventDefault(); closeLang(true); }
    });
    document.body.appendChild(langPop);
    button.setAttribute("aria-expanded", "true");
    document.addEventListener("mousedown", outside, true);
    render();
    input.focus();
  }

  // ---- start --------------------------------------------------------------------------------

  function start() {
    var langButton = $("lang");
    if (langButton) {
      var label = t("lang.button", { name: currentLocale().native });
      langButton.title = label;
      langButton.setAttribute("aria-label", label);
      langButton.addEventListener("click", function () { if (langPop) closeLang(false); else openLang(); });
    }
    $("back").addEventListener("click", function () { S.view = ""; draw(); window.scrollTo(0, 0); });
    $("add-account").addEventListener("click", function () {
      S.adding = true;
      draw();
      $("code-card").scrollIntoView({ behavior: "smooth", block: "center" });
    });
    $("up").addEventListener("click", function () { browse(S.browsing.parent || ""); });
    $("share").addEventListener("click", function () {
      var l = findLink(S.view);
      if (l && S.browsing.path) askShare(l, S.browsing.path);
    });
    $("pick").addEventListener("click", function () { bridge.request(); });
    $("storage-allow").addEventListener("click", function () { bridge.request(); });
    // The switch keeps the asked-for position while its change is in flight, whatever redraws
    // meanwhile; after each answer (success or not) it shows what the helper then reports. Only
    // the latest of overlapping changes settles the switch.
    $("autostart").addEventListener("change", function (e) {
      var on = e.target.checked;
      var mine = ++S.switchSeq;
      // An answer to an earlier change: the helper may have taken it last, so once no change is
      // in flight its state is read again.
      function overtaken() { if (S.switching === null) return load(false); }
      S.switching = on;
      request("POST", "/admin/autostart", { enabled: on }).then(function (d) {
        if (mine !== S.switchSeq) return overtaken();
        S.switching = null;
        S.switchSeq++;
        if (S.state) S.state.autostart = typeof d.autostart === "boolean" ? d.autostart : on;
        toast(t(on ? "autostart.on" : "autostart.off"));
        return load(false);
      }, function (err) {
        if (mine !== S.switchSeq) return overtaken();
        S.switching = null;
        S.switchSeq++;
        failed(err);
        return load(false);
      });
    });
    window.addEventListener("offline", updateOffline);
    window.addEventListener("online", function () { updateOffline(); load(false); });
    setInterval(refresh, POLL_MS);
    document.addEventListener("visibilitychange", function () {
      if (document.visibilityState === "visible") refresh();
    });
    takeScreen();
    load(false);
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
