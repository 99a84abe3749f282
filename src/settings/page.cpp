// GET /: the settings page. One template, parsed once, renders either the full page (for the
// holder of the settings cookie) or the plain one; every reply carries its own script nonce
// in a policy that allows nothing else to run or load.
#include <sodium.h>

#include <array>
#include <cstdlib>

#include "base/log.h"
#include "base/unicode.h"
#include "core/reply.h"
#include "i18n/i18n.h"
#include "settings/admin.h"
#include "settings/page.h"

// The files of web/, compiled in by the build (page.html, its style sheet, scripts and icon).
std::span<const base::EmbeddedFile> webFiles();

namespace server {

namespace json = base::json;

namespace {

// Sixteen random bytes become 24 base64 characters in the policy and the page.
constexpr size_t kNonceBytes = 16;
// Marks a word that replaces the one without the suffix when the device is "phone"; see PageWords.
constexpr std::string_view kPhoneSuffix = ".phone";

// The length sodium gives includes the zero it writes at the end: 25 for 16 bytes, of which 24 are
// kept. Left in, that zero would end up inside the policy header and the data URL.
std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

// Called once for each rendered page, so no two replies are meant to share a value.
std::string newNonce() {
  std::array<unsigned char, kNonceBytes> raw;
  randombytes_buf(raw.data(), raw.size());
  return base64(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

json::object wordsJSON(const i18n::WordMap& words) {
  json::object o;
  o.reserve(words.size());
  for (const auto& [k, v] : words) o[k] = v;
  return o;
}

}  // namespace

base::FileTree WebFiles() { return base::FileTree(webFiles()); }

// The first call parses and later calls reuse the result. A template that is absent or does not
// parse ends the program with status 1 at that first call.
const render::Template& PageTemplate() {
  static const render::Template parsed = [] {
    auto tree = WebFiles();
    auto html = tree.Read("page.html");
    auto t = html ? render::Template::Parse(*html, tree) : base::Fail("page.html is not built in");
    if (!t) {
      base::Logf("settings page template: {}", t.error().text);
      std::exit(1);
    }
    return std::move(*t);
  }();
  return parsed;
}

// Built once. A missing icon is no error: the URL then simply has no data after the comma.
const std::string& FaviconURL() {
  static const std::string url = [] {
    auto png = WebFiles().Read("icon.png");
    return "data:image/png;base64," + base64(png ? *png : std::string_view());
  }();
  return url;
}

// For a phone, the text of "x.phone" replaces that of "x", or adds "x" if it was absent. The
// variants are collected first because writing to the map while walking it could add entries under
// the loop.
i18n::WordMap PageWords(std::string_view lang, std::string_view device) {
  i18n::WordMap words = i18n::Words(lang);
  if (device != "phone") return words;
  std::vector<std::pair<std::string, std::string>> variants;
  for (const auto& [k, v] : words)
    if (k.size() >= kPhoneSuffix.size() && k.ends_with(kPhoneSuffix))
      variants.emplace_back(k.substr(0, k.size() - kPhoneSuffix.size()), v);
  for (auto& [k, v] : variants) words[k] = std::move(v);
  return words;
}

// The nonce must be the one written into the same page, or its scripts will not run.
// frame-ancestors is named separately because default-src does not cover it.
std::string ContentPolicy(std::string_view nonce) {
  return "default-src 'none'; style-src 'unsafe-inline'; img-src data:; connect-src 'self'; script-src 'nonce-" +
         std::string(nonce) + "'; frame-ancestors 'none'";
}

// Ordinary navigation often sends no Origin, so an empty one passes. A foreign origin is refused
// before anything is rendered, while a missing cookie only leads to the plain form.
void AdminArea::page(http::Request& r, http::Response& w) {
  std::string_view origin = r.headers.Get("Origin");
  if (!origin.empty() && !access_.isOwnOrigin(origin)) return fail(w, 403, "Open this page on this PC");
  renderPage(w, access_.isAdmin(r) ? PageForm::Full : PageForm::Plain);
}

void AdminArea::entryRefused(http::Response& w) { renderPage(w, PageForm::EntryRefused); }

void AdminArea::renderPage(http::Response& w, PageForm form) {
  const std::string nonce = newNonce();
  // Language, links and id all come from this one read, so a change made meanwhile cannot mix two
  // states in a page.
  const config::Data d = cfg.Get();
  const std::string lang = i18n::Choose(d.Lang);
  const i18n::Locale& row = i18n::Find(lang);
  const i18n::WordMap words = PageWords(lang, device_);

  // The English server texts and the catalogue are the same for every page.
  static const json::value srvEn = [] {
    json::object o;
    for (const auto& [k, v] : i18n::Words("en-GB"))
      if (k.starts_with("srv.")) o[k] = v;
    return json::value(std::move(o));
  }();
  // Built on the first page and kept for the life of the program.
  static const json::value locales = [] {
    json::array a;
    for (const auto& l : i18n::Locales) a.push_back(json::value_from(l));
    return json::value(std::move(a));
  }();
  json::object boot;
  boot["chosen"] = d.Lang;
  boot["font"] = row.Font;
  boot["lang"] = lang;
  boot["locales"] = locales;
  boot["srvEn"] = srvEn;
  boot["words"] = wordsJSON(words);

  // Code is the part of the language before the hyphen in capitals: "de-DE" gives "DE", and "ar",
  // which has no hyphen, gives "AR".
  render::Data data{
      {"Version", version},
      {"HelperID", d.HelperID},
      {"Linked", !d.Links.empty()},
      {"Admin", form == PageForm::Full},
      {"Entry", form == PageForm::EntryRefused},
      {"Nonce", nonce},
      {"Favicon", render::TrustedURL{FaviconURL()}},
      {"Lang", lang},
      {"Dir", std::string(row.Dir)},
      {"Device", device_},
      {"Code", base::ToUpper(std::string_view(lang).substr(0, lang.find('-')))},
      {"Boot", json::value(std::move(boot))},
  };
  std::string body = PageTemplate().Execute(data, words);

  // The headers have to be set before WriteHeader sends them. no-store matters because a kept copy
  // would show an old nonce and old state.
  auto& h = w.Header();
  h.Set("Content-Type", "text/html; charset=utf-8");
  h.Set("Cache-Control", "no-store");
  h.Set("X-Frame-Options", "DENY");
  h.Set("Referrer-Policy", "no-referrer");
  h.Set("Content-Security-Policy", ContentPolicy(nonce));
  w.WriteHeader(form == PageForm::EntryRefused ? 403 : 200);
  (void)w.Write(body);  // the caller may have gone; the page is then cut short
}

}  // namespace server
