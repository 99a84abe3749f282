#include <gtest/gtest.h>

#include <regex>

#include "config/store.h"
#include "support/tempdir.h"

using namespace config;
using namespace std::chrono;

namespace {

struct Codes : ::testing::Test {
  testsupport::TempDir t;
  std::unique_ptr<Store> s = std::move(*Store::Open(t / "c.json"));
  base::Time t0 = base::Time(seconds(1'700'000'000));
};

std::string bare(std::string code) {
  std::erase(code, '-');
  return code;
}

}  // namespace

TEST_F(Codes, FormAndLifetime) {
  auto [code, expires] = s->LinkCode(t0);
  EXPECT_TRUE(std::regex_match(code, std::regex("[A-HJKMNP-Z2-9]{4}-[A-HJKMNP-Z2-9]{4}"))) << code;
  EXPECT_EQ(expires, t0 + minutes(10));
  EXPECT_EQ(s->LinkCode(t0 + minutes(9)).first, code);
  auto [later, laterExpires] = s->LinkCode(t0 + minutes(10));
  EXPECT_NE(later, code);
  EXPECT_EQ(laterExpires, t0 + minutes(20));
}

TEST_F(Codes, ExpiresExactlyAtTenMinutes) {
  auto code = s->LinkCode(t0).first;
  EXPECT_FALSE(s->UseLinkCode(code, t0 + minutes(10)));
  EXPECT_TRUE(s->UseLinkCode(code, t0 + minutes(10) - nanoseconds(1)));
}

TEST_F(Codes, NormalisedTextIsAcceptedOnce) {
  EXPECT_FALSE(s->UseLinkCode("", t0));
  EXPECT_FALSE(s->UseLinkCode("ABCD-EFGH", t0));  // no code yet
  struct Case {
    std::string (*typed)(const std::string&);
    bool ok;
  };
  Case cases[] = {
      {[](const std::string& c) { return c; }, true},
      {[](const std::string& c) {
         std::string l;
         for (char ch : c) l += char(std::tolower(ch));
         return l;
       },
       true},
      {[](const std::string& c) { return bare(c); }, true},
      {[](const std::string& c) { return " \t" + c + "\n "; }, true},
      {[](const std::string& c) {
         std::string d;
         for (char ch : bare(c)) d += std::string(1, ch) + "-";
         return d;
       },
       true},
      {[](const std::string& c) { return c.substr(0, 2) + " " + c.substr(2); }, false},
      {[](const std::string&) { return std::string(); }, false},
  };
  for (const auto& c : cases) {
    std::string code = s->NewLinkCode(t0).first;
    EXPECT_EQ(s->UseLinkCode(c.typed(code), t0), c.ok) << c.typed(code);
    if (c.ok) {
      EXPECT_FALSE(s->UseLinkCode(code, t0)) << "used up";
    }
  }
}

TEST_F(Codes, NewLinkCodeReplacesAValidCode) {
  auto old = s->LinkCode(t0).first;
  auto [fresh, expires] = s->NewLinkCode(t0 + minutes(3));
  EXPECT_NE(fresh, old);
  EXPECT_EQ(expires, t0 + minutes(13));
  EXPECT_FALSE(s->UseLinkCode(old, t0 + minutes(3)));
  EXPECT_TRUE(s->UseLinkCode(fresh, t0 + minutes(3)));
  auto next = s->LinkCode(t0 + minutes(4));
  EXPECT_NE(next.first, fresh);
  EXPECT_EQ(next.second, t0 + minutes(14));
}
