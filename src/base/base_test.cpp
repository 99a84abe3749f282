#include <gtest/gtest.h>

#include "base/ascii.h"
#include "base/error.h"
#include "base/json.h"
#include "base/pathclean.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/timefmt.h"
#include "base/unicode.h"

#include <memory>
#include <random>
#include <string>

using namespace base;
using namespace std::chrono;

TEST(JSON, EscapesHtmlAndControlCharacters) {
  json::value v = json::string("a<b>&\"\\\n\x01\xE2\x80\xA8\xff");
  EXPECT_EQ(EncodeJSON(v), R"("a\u003cb\u003e\u0026\"\\\n\u0001\u2028\ufffd")");
}

TEST(JSON, IndentedFormForFiles) {
  json::object o;
  o["b"] = 1;
  o["a"] = json::array{"x", "y"};
  o["e"] = json::array{};
  o["n"] = nullptr;
  o["o"] = json::object{};
  EXPECT_EQ(EncodeJSONIndent(o),
            "{\n  \"b\": 1,\n  \"a\": [\n    \"x\",\n    \"y\"\n  ],\n  \"e\": [],\n  \"n\": null,\n  \"o\": {}\n}");
  EXPECT_EQ(EncodeJSON(o), R"({"b":1,"a":["x","y"],"e":[],"n":null,"o":{}})");
}

TEST(JSON, ReaderMatchesNamesIgnoringCaseAndReportsWrongTypes) {
  auto v = ParseJSON(R"({"PORT": 5, "Name": "x", "unknown": [1], "flag": null})");
  ASSERT_TRUE(v);
  std::int64_t port = 0;
  std::string name;
  bool flag = true;
  ObjectReader r(v->get_object(), "test");
  r.Int("port", port).Str("name", name).Bool("flag", flag);
  EXPECT_TRUE(r.Done());
  EXPECT_EQ(port, 5);
  EXPECT_EQ(name, "x");
  EXPECT_TRUE(flag);

  auto w = ParseJSON(R"({"port": "x"})");
  ObjectReader r2(w->get_object(), "test");
  r2.Int("port", port);
  EXPECT_FALSE(r2.Done());
  EXPECT_FALSE(ParseJSON(""));
  EXPECT_FALSE(ParseJSON("{} x"));
}

TEST(JSON, ZeroWithAHugeExponentIsZero) {
  // The parser alone gives NaN for these, which equals nothing, not even itself.
  const std::string_view text = R"({"a": 0e400, "b": [-0.0E999, 1e-400], "c": 0.000e+338})";
  for (auto parse : {ParseJSON, ParseFirstJSON}) {
    auto v = parse(text);
    ASSERT_TRUE(v);
    const auto& o = v->get_object();
    EXPECT_EQ(o.at("a").get_double(), 0.0);
    EXPECT_EQ(o.at("b").get_array()[0].get_double(), 0.0);
    EXPECT_EQ(o.at("b").get_array()[1].get_double(), 0.0);
    EXPECT_EQ(o.at("c").get_double(), 0.0);
    EXPECT_EQ(*v, *parse(text));
    std::int64_t a = 7;
    EXPECT_TRUE(ObjectReader(o, "test").Int("a", a).Done());
    EXPECT_EQ(a, 0);
  }
}

TEST(Time, FractionTrimmedAndParsedBack) {
  struct Case {
    Time t;
    const char* text;
  };
  Time base = sys_days(year(2024) / 3 / 9) + hours(7) + minutes(5) + seconds(2);
  Case cases[] = {
      {base, "2024-03-09T07:05:02Z"},
      {base + milliseconds(120), "2024-03-09T07:05:02.12Z"},
      {base + nanoseconds(1), "2024-03-09T07:05:02.000000001Z"},
      {base + nanoseconds(999999999), "2024-03-09T07:05:02.999999999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t), c.text);
    auto back = ParseRFC3339(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.t);
  }
  EXPECT_EQ(*ParseRFC3339("2024-03-09T09:05:02+02:00"), base);
  for (const char* bad : {"", "2024-03-09", "2024-03-09T07:05:02", "2024-13-09T07:05:02Z", "2024-03-09T07:05:02.Z"})
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
}

TEST(Time, HeldParseKeepsYearsBeyondTheTypeAtItsEnds) {
  EXPECT_FALSE(ParseRFC3339("9999-01-01T00:00:00Z"));
  EXPECT_EQ(*ParseRFC3339Held("9999-01-01T00:00:00Z"), *ParseRFC3339("2261-12-31T23:59:59.999999999Z"));
  EXPECT_EQ(*ParseRFC3339Held("0001-06-01T12:00:00+05:00"), *ParseRFC3339("1678-01-01T00:00:00Z"));
  EXPECT_EQ(*ParseRFC3339Held("2024-03-09T09:05:02+02:00"), *ParseRFC3339("2024-03-09T07:05:02Z"));
  EXPECT_FALSE(ParseRFC3339Held("9999-13-01T00:00:00Z")) << "only the year is held; a bad date stays bad";
}

TEST(Unicode, FoldTrimAndCase) {
  EXPECT_TRUE(EqualFold("/Users/ÄBC", "/users/äbc"));
  EXPECT_FALSE(EqualFold("a", "b"));
  EXPECT_EQ(TrimSpace(" \t\u00a0x y\u3000\n"), "x y");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(ToUpper("ab-ç"), "AB-Ç");
}

TEST(ASCII, FoldsAndTrimsOnlyASCII) {
  EXPECT_TRUE(EqualFoldASCII("Content-LENGTH", "content-length"));
  EXPECT_FALSE(EqualFoldASCII("content-length", "content-lengt"));
  // Protocol names never match through Unicode folding: the Kelvin sign is not a "k".
  EXPECT_FALSE(EqualFoldASCII("\u212a", "k"));
  EXPECT_FALSE(EqualFoldASCII("\u00c4", "\u00e4"));
  EXPECT_EQ(LowerASCII("Text/HTML; Charset=\u00c4"), "text/html; charset=\u00c4");
  EXPECT_TRUE(HasPrefixFoldASCII("HTTPS://x", "https://"));
  EXPECT_FALSE(HasPrefixFoldASCII("http", "https://"));
  EXPECT_EQ(TrimSpaceASCII(" \t\"a b\"\r\n"), "\"a b\"");
  EXPECT_EQ(TrimSpaceASCII("\u00a0x\u00a0"), "\u00a0x\u00a0");
  EXPECT_EQ(TrimTrailingSlashes("http://localhost:3013//"), "http://localhost:3013");
  EXPECT_EQ(TrimTrailingSlashes("/"), "");
}

TEST(Random, HexDigits) {
  std::string h = RandomHex(8);
  EXPECT_EQ(h.size(), 16u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(RandomHex(8), h);
}

// Every length across the padding's edges (55, 56, 63, 64 bytes and the second block's), and
// large inputs cut into pieces at random places, give libsodium's digest, whichever of the two
// does the work here (the SHA extensions wherever the processor has them).
TEST(Sha256, AgreesWithLibsodium) {
  std::mt19937 rng(35);
  std::string data(3 * 1024 * 1024 + 77, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  auto sodium = [](std::string_view s) {
    Sha256Digest d;
    crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(s.data()), s.size());
    return d;
  };
  for (std::size_t n = 0; n <= 300; ++n) {
    Sha256 h;
    h.Update(data.data(), n);
    EXPECT_EQ(h.Final(), sodium(std::string_view(data).substr(0, n))) << n << " bytes";
  }
  for (int round = 0; round < 200; ++round) {
    const std::size_t n = round < 100 ? rng() % 1000 : rng() % data.size();
    Sha256 h;
    for (std::size_t at = 0; at < n;) {
      const std::size_t piece = std::min<std::size_t>(n - at, rng() % (round % 2 ? 200 : 200000));
      h.Update(data.data() + at, piece);
      at += piece;
    }
    EXPECT_EQ(h.Final(), sodium(std::string_view(data).substr(0, n))) << n << " bytes in round " << round;
  }
  RecordProperty("shaExtensions", Sha256::Accelerated() ? "yes" : "no");
}

TEST(Error, KindFollowsErrnoAndSurvivesWrapping) {
  EXPECT_EQ(Error::Sys(ENOENT, "open x").kind, ErrKind::NotFound);
  EXPECT_EQ(Error::Sys(ENOTEMPTY, "x").kind, ErrKind::Exists);
  EXPECT_EQ(Error::Sys(EPERM, "x").kind, ErrKind::Denied);
  Error e = Error::Sys(EACCES, "open x").Wrap("settings");
  EXPECT_EQ(e.kind, ErrKind::Denied);
  EXPECT_EQ(e.text.rfind("settings: open x: ", 0), 0u);
}

// BASE_TRY hands the first failure on unchanged, whatever value type either side has, and
// goes on past a success.
TEST(Error, TryHandsTheFirstFailureOn) {
  int steps = 0;
  auto step = [&](bool ok) -> Status {
    ++steps;
    if (!ok) return Fail("step failed", ErrKind::Exists);
    return {};
  };
  auto run = [&](bool first, bool second) -> Result<int> {
    BASE_TRY(step(first));
    Result<std::string> text = second ? Result<std::string>("7") : Fail("no text", ErrKind::NotFound);
    BASE_TRY(text);
    return std::stoi(*text);
  };
  EXPECT_EQ(run(true, true).value(), 7);
  auto failed = run(false, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrKind::Exists);
  EXPECT_EQ(steps, 2) << "nothing runs after the failed step";
  EXPECT_EQ(run(true, false).error().text, "no text");
}

// BASE_ASSIGN_OR_RETURN declares or assigns the value and returns the failure unchanged.
TEST(Error, AssignOrReturnTakesTheValueOrHandsTheFailureOn) {
  auto make = [](bool ok) -> Result<std::unique_ptr<int>> {
    if (!ok) return Fail("none", ErrKind::NotFound);
    return std::make_unique<int>(5);
  };
  auto run = [&](bool first, bool second) -> Result<int> {
    BASE_ASSIGN_OR_RETURN(auto a, make(first));  // a move-only value is moved out
    std::unique_ptr<int> b;
    BASE_ASSIGN_OR_RETURN(b, make(second));
    return *a + *b + 1;
  };
  EXPECT_EQ(run(true, true).value(), 11);
  EXPECT_EQ(run(false, true).error().kind, ErrKind::NotFound);
  EXPECT_EQ(run(true, false).error().text, "none");
}

TEST(PathClean, LexicalRules) {
  struct Case {
    const char* in;
    const char* out;
  };
  Case cases[] = {{"", "."},
                  {"/", "/"},
                  {"//a//b/", "/a/b"},
                  {"/a/./b/../c", "/a/c"},
                  {"/../a", "/a"},
                  {"a/../../b", "../b"},
                  {"./", "."},
                  {"a/b/..", "a"},
                  {"/Users/x/", "/Users/x"}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}
