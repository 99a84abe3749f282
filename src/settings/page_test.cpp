#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <regex>
#include <set>

#include "base/json.h"
#include "service/testing.h"
#include "settings/page.h"

using namespace server;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

std::string admin(TestService& s) { return "vch_admin=" + s.store().Get().AdminSecret; }

http::ClientResponse page(TestService& s, bool asAdmin, std::string origin = "") {
  std::vector<http::ClientHeader> h;
  if (asAdmin) h.push_back({"Cookie", admin(s)});
  if (!origin.empty()) h.push_back({"Origin", origin});
  return s.Do("GET", "/", h);
}

base::json::object bootOf(const std::string& html) {
  const std::string open = "<script id=\"boot\" type=\"application/json\">";
  auto at = html.find(open);
  EXPECT_NE(at, std::string::npos);
  at += open.size();
  auto v = base::ParseJSON(html.substr(at, html.find("</script>", at) - at));
  EXPECT_TRUE(v && v->is_object());
  return v && v->is_object() ? v->as_object() : base::json::object{};
}

void setLang(TestService& s, std::string lang) {
  ASSERT_TRUE(s.store().Update([&](config::Data& d) -> base::Status {
    d.Lang = lang;
    return {};
  }));
}

}  // namespace

TEST(Page, RefusesForeignOriginsAndServesItsOwn) {
  TestService s;
  ASSERT_TRUE(s.store().Update([](config::Data& d) -> base::Status {
    d.AllowedOrigins.push_back("https://app.example");
    return {};
  }));
  EXPECT_EQ(page(s, true).status, 200);
  EXPECT_EQ(page(s, true, fmt::format("http://LOCALHOST:{}", s.port())).status, 200);
  auto refused = page(s, true, "https://app.example");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "{\"customMessage\":\"Open this page on this PC\",\"statusCode\":403}\n");
  EXPECT_EQ(s.Do("GET", "/index.html").status, 404) << "only / itself is the page";
}

TEST(Page, FullAndPlainForms) {
  TestService s;
  auto full = page(s, true);
  ASSERT_EQ(full.status, 200);
  EXPECT_EQ(full.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(full.Header("Cache-Control"), "no-store");
  EXPECT_EQ(full.Header("X-Frame-Options"), "DENY");
  EXPECT_EQ(full.Header("Referrer-Policy"), "no-referrer");
  for (const char* id :
       {"lang",          "theme",      "run-state", "offline",    "offline-title", "offline-text", "update",
        "update-title",  "update-get", "back",      "head",       "head-title",    "head-note",    "storage-card",
        "storage-allow", "accounts",   "code-card", "code-title", "link-body",     "add-row",      "add-account",
        "share-card",    "up",         "where",     "folders",    "pick",          "share",        "start-card",
        "autostart",     "toast",      "boot"})
    EXPECT_THAT(full.body, HasSubstr(fmt::format("id=\"{}\"", id))) << id;
  EXPECT_THAT(full.body, HasSubstr("<button id=\"lang\" class=\"pill\" type=\"button\" aria-haspopup=\"dialog\" "
                                   "aria-expanded=\"false\">EN</button>"));
  EXPECT_THAT(full.body, HasSubstr("<link rel=\"icon\" type=\"image/png\" href=\"data:image/png;base64,iVBORw0KGgo"));
  EXPECT_THAT(full.body, HasSubstr("Link your Vantry account"));
  EXPECT_THAT(full.body, Not(HasSubstr("vantry-helper -open")));

  auto plain = page(s, false);
  ASSERT_EQ(plain.status, 200);
  EXPECT_THAT(plain.body, Not(HasSubstr("id=\"lang\"")));
  EXPECT_THAT(plain.body, Not(HasSubstr("id=\"code-card\"")));
  EXPECT_THAT(plain.body, HasSubstr("id=\"boot\""));
  EXPECT_THAT(plain.body, HasSubstr("This PC is not linked to Vantry yet"));
  EXPECT_THAT(plain.body, HasSubstr("or run vantry-helper -open."));
  std::regex scripts("<script nonce=");
  EXPECT_EQ(std::distance(std::sregex_iterator(plain.body.begin(), plain.body.end(), scripts), std::sregex_iterator()),
            1)
      << "the plain page runs the theme script only";
  // A wrong cookie is no error: the plain page again.
  auto wrong = s.Do("GET", "/", {{"Cookie", "vch_admin=nope"}});
  EXPECT_EQ(wrong.status, 200);
  EXPECT_THAT(wrong.body, Not(HasSubstr("id=\"lang\"")));
}

TEST(Page, EachResponseHasItsOwnNonceUsedByBothScripts) {
  TestService s;
  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    auto res = page(s, true);
    std::smatch m;
    std::string policy(res.Header("Content-Security-Policy"));
    ASSERT_TRUE(std::regex_match(policy, m,
                                 std::regex("default-src 'none'; style-src 'unsafe-inline'; img-src data:; "
                                            "connect-src 'self'; script-src 'nonce-([A-Za-z0-9+/]{22}==)'; "
                                            "frame-ancestors 'none'")))
        << policy;
    const std::string nonce = m[1];
    seen.insert(nonce);
    std::regex used("nonce=\"([^\"]*)\"");
    int scripts = 0;
    for (auto it = std::sregex_iterator(res.body.begin(), res.body.end(), used); it != std::sregex_iterator(); ++it) {
      EXPECT_EQ((*it)[1], nonce);
      ++scripts;
    }
    EXPECT_EQ(scripts, 2);
  }
  EXPECT_EQ(seen.size(), 2u);
}

TEST(Page, LanguageDirectionFontAndBoot) {
  TestService s;
  setLang(s, "fa");
  auto fa = page(s, true);
  EXPECT_THAT(fa.body, HasSubstr("<html lang=\"fa\" dir=\"rtl\" data-device=\"\">"));
  EXPECT_THAT(fa.body, HasSubstr(">FA</button>"));
  auto boot = bootOf(fa.body);
  EXPECT_EQ(boot["font"], "'Segoe UI','Noto Sans Arabic',Tahoma");
  EXPECT_EQ(boot["chosen"], "fa");
  EXPECT_EQ(boot["lang"], "fa");
  // The English server texts whatever the page language: the 19 "srv." keys.
  const auto& srvEn = boot["srvEn"].as_object();
  EXPECT_EQ(srvEn.size(), 19u);
  EXPECT_EQ(srvEn.at("srv.openOnPC"), "Open this page on this PC");
  const auto& locales = boot["locales"].as_array();
  ASSERT_EQ(locales.size(), 27u);
  const std::string first =
      R"j({"code":"en-GB","english":"English (United Kingdom)","native":"English (UK)","dir":"ltr"})j";
  EXPECT_EQ(base::EncodeJSON(locales[0]), first);

  // Nothing chosen: the environment decides, and "chosen" stays empty.
  setLang(s, "");
  ::setenv("LANGUAGE", "de_DE.UTF-8", 1);
  auto de = page(s, true);
  ::unsetenv("LANGUAGE");
  EXPECT_THAT(de.body, HasSubstr("<html lang=\"de-DE\" dir=\"ltr\""));
  EXPECT_THAT(de.body, HasSubstr(">DE</button>"));
  EXPECT_EQ(bootOf(de.body)["chosen"], "");
}

TEST(Page, PhoneWordsAndValuesThatCannotBreakOut) {
  TestService s;
  s.srv().SetDevice("phone");
  // The stored language reaches the boot record as stored: here it tries to close the element.
  setLang(s, "</script><img src=x onerror=alert(1)>");
  auto res = page(s, true);
  EXPECT_THAT(res.body, HasSubstr("data-device=\"phone\""));
  auto boot = bootOf(res.body);
  EXPECT_EQ(boot["words"].as_object().at("run.state"), "Running on this phone");
  EXPECT_EQ(boot["words"].as_object().at("run.state.phone"), "Running on this phone");
  EXPECT_EQ(boot["chosen"], "</script><img src=x onerror=alert(1)>");
  EXPECT_THAT(res.body, HasSubstr("\\u003c/script\\u003e\\u003cimg src=x onerror=alert(1)\\u003e"));
  EXPECT_THAT(res.body, HasSubstr("Running on this phone"));
}

TEST(Page, BuiltInIconIsA64PixelRGBAPNG) {
  auto png = WebFiles().Read("icon.png");
  ASSERT_TRUE(png);
  ASSERT_GT(png->size(), 26u);
  EXPECT_EQ(png->substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  auto be32 = [&](size_t at) {
    return (std::uint32_t(std::uint8_t((*png)[at])) << 24) | (std::uint32_t(std::uint8_t((*png)[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t((*png)[at + 2])) << 8) | std::uint32_t(std::uint8_t((*png)[at + 3]));
  };
  EXPECT_EQ(png->substr(12, 4), "IHDR");
  EXPECT_EQ(be32(16), 64u);
  EXPECT_EQ(be32(20), 64u);
  EXPECT_EQ((*png)[24], 8) << "8 bits a channel";
  EXPECT_EQ((*png)[25], 6) << "RGBA";
}

// A window's address is good once: followed again (a reload, a copy in another browser) or too
// late, it answers a page in the person's language that says so and how to open the settings,
// never a JSON error, and never a cookie.
TEST(Page, AUsedEntryKeyAnswersAPageInThePersonsLanguage) {
  TestService s;
  const std::string url = s.srv().AdminURL();
  const std::string target = url.substr(url.find("/admin/enter"));
  ASSERT_EQ(s.Do("GET", target).status, 303);
  for (auto [lang, title] : {std::pair{"en-GB", "This settings address no longer works"},
                             {"de-DE", "Diese Adresse der Einstellungen gilt nicht mehr"}}) {
    setLang(s, lang);
    for (const std::string& key : {target, std::string("/admin/enter?k=nothing"), std::string("/admin/enter")}) {
      auto used = s.Do("GET", key);
      EXPECT_EQ(used.status, 403) << key;
      EXPECT_EQ(used.Header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(used.Header("Set-Cookie"), "");
      EXPECT_THAT(used.Header("Content-Security-Policy"), HasSubstr("script-src 'nonce-"));
      EXPECT_THAT(used.body, HasSubstr(fmt::format("<html lang=\"{}\"", lang)));
      EXPECT_THAT(used.body, HasSubstr(title));
      EXPECT_THAT(used.body, HasSubstr("vantry-helper -open"));
      EXPECT_THAT(used.body, Not(HasSubstr("statusCode")));
    }
  }
}
