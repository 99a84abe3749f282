// Search by name without the engine: files::Search on a temporary folder with matches at every
// level, hidden names, links of every kind and a pipe; the walk rules, and the refusals. The
// requests' own form, limits, budgets and usage are the search suite's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "files/search.h"
#include "files/trees.h"
#include "files/unittest.h"

using namespace server;
using testsupport::WriteFile;
namespace fs = std::filesystem;

namespace {

class SearchWork : public FolderWork {
 protected:
  SearchWork() {
    trees::Search(dir.path());
    root = share("share");
  }
  base::Result<files::Found> find(const std::string& rootID, const std::string& rel, const std::string& q) {
    return search.Find(caller, rootID, rel, q, 200);
  }
  static std::vector<std::string> ids(const files::Found& f) {
    std::vector<std::string> out;
    for (const auto& e : f.items) out.push_back(e.ID);
    return out;
  }

  Usage usage{UsageDeps{clock, stop, ownState}};
  files::Search search{SearchDeps{deps(), clock, stop, usage}};
  std::string root;
};

}  // namespace

TEST_F(SearchWork, FindsNamesInWalkOrderWithTheWalkRules) {
  const std::string unicode =
      "\xC3\x9Cn\xC3\xAF"
      "code-REPORT.txt";
  struct Case {
    std::string rel, q;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      // Letter case ignored, anywhere in the name; links and the pipe never match nor lead
      // anywhere; the recycle bin at the top hidden, the one below not.
      {"",
       "report",
       {"Report.pdf", "other/.vantry-helper-recycle/report-x.txt", "reports", "reports/Sub/REPORT-final.doc",
        "reports/q1-report.txt", unicode}},
      // The query is trimmed and lower-cased in Unicode; names that need it too.
      {"", "  \xC3\x9CN\xC3\x8F ", {unicode}},
      // The start is never a result; ids stay relative to the shared folder.
      {"reports", "REPORT", {"reports/Sub/REPORT-final.doc", "reports/q1-report.txt"}},
      {"other", "report", {"other/.vantry-helper-recycle/report-x.txt"}},
      // Only names match, not the folders above them; a matching folder is still entered.
      {"", "other", {"other"}},
      {"", "sub", {"reports/Sub"}},
      {"", "secret", {}},
      {"Report.pdf", "report", {}},
  };
  for (const auto& c : cases) {
    auto res = find(root, c.rel, c.q);
    ASSERT_TRUE(res) << c.rel << " " << c.q << " " << res.error().text;
    EXPECT_EQ(ids(*res), c.want) << c.rel << " " << c.q;
    EXPECT_FALSE(res->truncated) << c.q;
  }
  auto q1 = find(root, "", "q1-");
  ASSERT_TRUE(q1);
  ASSERT_FALSE(q1->items.empty());
  EXPECT_EQ(q1->items.at(0).Name, "q1-report.txt");
  EXPECT_EQ(q1->items.at(0).Type, "file");
  EXPECT_EQ(q1->items.at(0).Size, 2);
  auto reports = find(root, "", "reports");
  ASSERT_TRUE(reports);
  ASSERT_FALSE(reports->items.empty());
  EXPECT_EQ(reports->items.at(0).Type, "folder");
}

TEST_F(SearchWork, RefusesBadQueriesAndPlaces) {
  struct Case {
    std::string root, rel, q;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {root, "", "   ", 400, "Type what to look for"},
      {root, "", "", 400, "Type what to look for"},
      {"r_nothing", "", "report", 404, "That shared folder is not on this device"},
      {root, "out_report", "report", 403, "That path is outside the shared folder"},
      {root, "../outside", "report", 403, "That path is outside the shared folder"},
  };
  for (const auto& c : cases) {
    auto res = find(c.root, c.rel, c.q);
    EXPECT_EQ(answer(res).status, c.status) << c.rel << " " << c.q;
    EXPECT_EQ(answer(res).message, c.message) << c.rel << " " << c.q;
  }
  // Below a folder that is not there, nothing is found.
  for (const char* rel : {"missing", "missing/deeper"}) {
    auto res = find(root, rel, "report");
    ASSERT_TRUE(res) << rel;
    EXPECT_THAT(res->items, ::testing::IsEmpty()) << rel;
    EXPECT_FALSE(res->truncated) << rel;
  }
}
