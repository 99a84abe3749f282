#include "http/mime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace http {
namespace {

TEST(Mime, Extension) {
  struct {
    std::string_view name, want;
  } cases[] = {
      {"report.pdf", ".pdf"}, {"archive.tar.gz", ".gz"}, {"README", ""}, {".bashrc", ".bashrc"},
      {"trailing.", "."},     {"dir.d/file", ""},        {"", ""},       {"a b.Ünï", ".Ünï"},
  };
  for (auto& c : cases) EXPECT_EQ(Extension(c.name), c.want) << c.name;
}

TEST(Mime, BuiltinTypesByLowerCasedExtension) {
  MimeTable t;
  EXPECT_EQ(t.TypeOf("a.png"), "image/png");
  EXPECT_EQ(t.TypeOf("a.pdf"), "application/pdf");
  EXPECT_EQ(t.TypeOf("REPORT.PDF"), "application/pdf");
  EXPECT_EQ(t.TypeOf("data.Json"), "application/json");
  EXPECT_EQ(t.TypeOf("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(t.TypeOf("README"), "");
  EXPECT_EQ(t.TypeOf("file."), "");
  EXPECT_EQ(t.TypeOf("x.unknownext"), "");
  EXPECT_EQ(t.TypeByExtension(""), "");
}

class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    char tmpl[] = "/tmp/vantry-mime-XXXXXX";
    int fd = ::mkstemp(tmpl);
    ::close(fd);
    path_ = tmpl;
    std::ofstream(path_) << content;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(Mime, FilesMergeOverTheBuiltinTable) {
  TempFile first(
      "# a comment line\n"
      "application/x-first\tfoo bar   # baz is a comment\n"
      "\n"
      "application/x-lonely\n"
      "text/x-notes\tnotes\n"
      "not-a-type\tbad\n"
      "image/x-portable-network\tpng\n"
      "application/x-umlaut\täbc\n");
  TempFile second("application/x-second foo\n");
  std::string_view files[] = {first.path(), "/nonexistent/mime.types", second.path()};
  MimeTable t = MimeTable::Load(files);

  EXPECT_EQ(t.TypeOf("x.bar"), "application/x-first");
  EXPECT_EQ(t.TypeOf("x.FOO"), "application/x-second");  // the later file wins
  EXPECT_EQ(t.TypeOf("x.baz"), "");                       // after "#"
  EXPECT_EQ(t.TypeOf("x.notes"), "text/x-notes; charset=utf-8");
  EXPECT_EQ(t.TypeOf("x.bad"), "");
  EXPECT_EQ(t.TypeOf("x.png"), "image/x-portable-network");  // a file wins over the built-in table
  EXPECT_EQ(t.TypeOf("x.pdf"), "application/pdf");          // the rest of the built-in table stays
  EXPECT_EQ(t.TypeOf("Ä.ÄBC"), "application/x-umlaut");     // Unicode lower case
}

TEST(Mime, AddRejectsMalformedEntries) {
  MimeTable t;
  EXPECT_FALSE(t.Add("noDot", "text/plain"));
  EXPECT_FALSE(t.Add(".", "text/plain"));
  EXPECT_FALSE(t.Add(".x", "text"));
  EXPECT_FALSE(t.Add(".x", "text/"));
  EXPECT_FALSE(t.Add(".x", "te xt/plain"));
  EXPECT_TRUE(t.Add(".X", "Text/Plain"));
  EXPECT_EQ(t.TypeOf("a.x"), "text/plain; charset=utf-8");
  EXPECT_TRUE(t.Add(".y", "text/plain; charset=iso-8859-1"));
  EXPECT_EQ(t.TypeOf("a.y"), "text/plain; charset=iso-8859-1");
}

// The system's own files, where this computer has them; their content varies, so only
// entries every mime.types carries are checked.
TEST(Mime, SystemFiles) {
  if (!std::filesystem::exists("/etc/mime.types")) GTEST_SKIP() << "no /etc/mime.types";
  MimeTable t = MimeTable::Load();
  EXPECT_EQ(t.TypeOf("clip.MP4"), "video/mp4");
  EXPECT_EQ(t.TypeOf("notes.txt"), "text/plain; charset=utf-8");
  EXPECT_EQ(t.TypeOf("a.html"), "text/html; charset=utf-8");
  EXPECT_EQ(t.TypeOf("a.png"), "image/png");
}

}  // namespace
}  // namespace http
