#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "settings/render.h"

using namespace server::render;
using ::testing::HasSubstr;

namespace {

const base::EmbeddedFile kFiles[] = {{"a.css", "b{color:red}"}, {"bad.js", "x</SCRIPT>"}};
const base::FileTree kTree{kFiles};

std::string run(std::string_view text, const Data& data, const Words& words = {}) {
  auto t = Template::Parse(text, kTree);
  EXPECT_TRUE(t) << text << ": " << (t ? "" : t.error().text);
  return t ? t->Execute(data, words) : "";
}

}  // namespace

TEST(Render, EscapesEachValueForItsPlace) {
  const std::string evil = "\"'<img onerror=x>&";
  Data d{{"V", evil},
         {"J", base::json::value(base::json::object{{"w", "</script><b>&"}})},
         {"Link", std::string("javascript:alert(1)")},
         {"Ok", std::string("https://x.example/a?b=1&c=2")},
         {"Icon", TrustedURL{"data:image/png;base64,AAAA"}}};
  EXPECT_EQ(run("<p>{{.V}}</p>", d), "<p>&#34;&#39;&lt;img onerror=x&gt;&amp;</p>");
  EXPECT_EQ(run("<p title=\"{{.V}}\">", d), "<p title=\"&#34;&#39;&lt;img onerror=x&gt;&amp;\">");
  EXPECT_EQ(run("<a href=\"{{.Link}}\">", d), "<a href=\"#unsafe-url\">");
  EXPECT_EQ(run("<a href='{{.Ok}}'>", d), "<a href='https://x.example/a?b=1&amp;c=2'>");
  EXPECT_EQ(run("<link href=\"{{.Icon}}\">", d), "<link href=\"data:image/png;base64,AAAA\">");
  EXPECT_EQ(run("<a href=\"{{.Icon}}\">x</a><p>{{.Icon}}</p>", d),
            "<a href=\"data:image/png;base64,AAAA\">x</a><p>data:image/png;base64,AAAA</p>");
  EXPECT_EQ(
      run("<script id=\"b\" type=\"application/json\">{{.J}}</script><p>{{.V}}</p>", d),
      "<script id=\"b\" type=\"application/json\">{\"w\":\"\\u003c/script\\u003e\\u003cb\\u003e\\u0026\"}</script>"
      "<p>&#34;&#39;&lt;img onerror=x&gt;&amp;</p>");
  // A data URL that is not marked as trusted is refused like any other scheme.
  EXPECT_EQ(run("<a href=\"{{.V}}\">", Data{{"V", std::string("data:text/html,x")}}), "<a href=\"#unsafe-url\">");
}

TEST(Render, WordsConditionsAndIncludes) {
  Words w{{"hi", "Hello {name} & {name}, {other}"}, {"plain", "<b>"}};
  Data d{{"Admin", true}, {"Empty", std::string()}, {"Who", std::string("<Ann>")}};
  EXPECT_EQ(run("{{t \"plain\"}}|{{t \"missing\"}}|{{tr \"hi\" \"name\" .Who \"other\"}}", d, w),
            "&lt;b&gt;||Hello &lt;Ann&gt; &amp; &lt;Ann&gt;, {other}");
  EXPECT_EQ(run("{{if .Admin}}A{{if .Empty}}E{{else}}N{{end}}{{else}}B{{end}}{{if .Missing}}M{{end}}", d), "AN");
  EXPECT_EQ(run("<style>{{include \"a.css\"}}</style>", d), "<style>b{color:red}</style>");
}

TEST(Render, RefusesValuesWhereEscapingCannotHelp) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"<script>var x = {{.V}}</script>", "inside <script>"},
      {"<style>{{.V}}</style>", "inside <style>"},
      {"<p {{.V}}>", "quoted attribute"},
      {"<p title={{.V}}>", "quoted attribute"},
      {"<p onclick=\"{{.V}}\">", "could run as code"},
      {"<p style=\"{{.V}}\">", "could run as code"},
      {"<p>{{include \"a.css\"}}</p>", "include only"},
      {"<script>{{include \"bad.js\"}}</script>", "would close"},
      {"<script>{{include \"none.js\"}}</script>", "no such file"},
      {"{{if .A}}<p title=\"{{else}}x{{end}}\">", "different places"},
      {"{{if .A}}x", "without {{end}}"},
      {"x{{end}}", "without {{if}}"},
      {"{{t key}}", "take a \"key\""},
      {"{{frobnicate}}", "unknown action"},
      {"{{.V", "not closed"},
  };
  for (const auto& c : cases) {
    auto t = Template::Parse(c.text, kTree);
    ASSERT_FALSE(t) << c.text;
    EXPECT_THAT(t.error().text, HasSubstr(c.error)) << c.text;
  }
}
