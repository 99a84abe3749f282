#include "http/message.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "support/tempdir.h"

namespace http {
namespace {

TEST(Headers, NamesIgnoreLetterCase) {
  Headers h;
  h.Add("Set-Cookie", "a=1");
  h.Add("set-cookie", "b=2");
  h.Add("Content-Type", "text/plain");
  EXPECT_EQ(h.Get("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.Values("Set-Cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
  h.Set("SET-cookie", "c=3");
  EXPECT_EQ(h.Values("set-cookie"), (std::vector<std::string_view>{"c=3"}));
  h.Del("content-type");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.Get("Content-Type"), "");
  ASSERT_EQ(h.All().size(), 1u);
  EXPECT_EQ(h.All()[0].name, "SET-cookie");
}

TEST(Request, QueryDecodesLikeAForm) {
  struct Case {
    std::string raw, key, want;
    bool has;
  };
  const Case cases[] = {
      {"root=r_1&path=a%2Fb", "path", "a/b", true},
      {"q=a+b%20c", "q", "a b c", true},
      {"a=1&a=2", "a", "1", true},
      {"x=%zz&x=2", "x", "2", true},  // a pair with a bad escape is skipped, not the query
      {"a=1;b=2&b=3", "b", "3", true},  // a pair with ";" is skipped
      {"download", "download", "", true},
      {"k=", "k", "", true},
      {"a%20b=%C3%A9", "a b", "\xc3\xa9", true},
      {"", "a", "", false},
      {"ab=1", "a", "", false},
  };
  for (const Case& c : cases) {
    Request r;
    r.rawQuery = c.raw;
    EXPECT_EQ(r.Query(c.key), c.want) << c.raw;
    EXPECT_EQ(r.HasQuery(c.key), c.has) << c.raw;
  }
}

TEST(RecordedResponse, RecordsStatusBodyAndFileRegions) {
  const int fd = testsupport::UnnamedFile("0123456789");
  ASSERT_GE(fd, 0);

  RecordedResponse w;
  ASSERT_TRUE(w.SendFile(fd, 2, 5));
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), "23456");
  EXPECT_FALSE(w.SendFile(fd, 8, 5)) << "a region past the end is an error";

  RecordedResponse head(true);
  PlainText(head, 404, "404 page not found\n");
  EXPECT_EQ(head.Status(), 404);
  EXPECT_EQ(head.Body(), "");
  EXPECT_EQ(head.Header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(head.Header().Get("X-Content-Type-Options"), "nosniff");
  close(fd);
}

}  // namespace
}  // namespace http
