// Light or dark mode and the language's font, on every page before it is drawn. The mode is
// the one stored under "vch-theme" if the user chose one, else the system's preference.
(function () {
  "use strict";
  var KEY = "vch-theme";
  var root = document.documentElement;
  var boot = {};
  try { boot = JSON.parse(document.getElementById("boot").textContent) || {}; } catch (e) { boot = {}; }
  var words = boot.words || {};
  if (boot.font) root.style.setProperty("--script-font", boot.font);
  var media = window.matchMedia ? window.matchMedia("(prefers-color-scheme: dark)") : null;

  function stored() {
    try {
      var v = window.localStorage.getItem(KEY);
      return v === "dark" || v === "light" ? v : null;
    } catch (e) { return null; }
  }

  // Sets the mode (the stored or system one unless given) and the button's label, which names
  // the mode a click switches to.
  function apply(chosen) {
    var mode = chosen || stored() || (media && media.matches ? "dark" : "light");
    root.setAttribute("data-theme", mode);
    var button = document.getElementById("theme");
    if (button) {
      var label = words[mode === "dark" ? "theme.light" : "theme.dark"] || "";
      button.title = label;
      button.setAttribute("aria-label", label);
    }
    try {
      if (window.chrome && window.chrome.webview) window.chrome.webview.postMessage("theme:" + mode);
    } catch (e) { /* the host may not listen */ }
  }

  apply();
  if (media) {
    var follow = function () { apply(); };
    if (media.addEventListener) media.addEventListener("change", follow);
    else if (media.addListener) media.addListener(follow);
  }
  document.addEventListener("DOMContentLoaded", function () {
    apply();
    var button = document.getElementById("theme");
    if (button) button.addEventListener("click", function () {
      var next = root.getAttribute("data-theme") === "dark" ? "light" : "dark";
      try { window.localStorage.setItem(KEY, next); } catch (e) { /* storage off: this page only */ }
      apply(next);
    });
  });
})();
