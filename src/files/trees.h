// The trees that the route suites and the unit suites of the file service both build, each
// below the folder top (which they share as "share").
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/tempdir.h"

namespace server::trees {

// A time stamp the trees carry: 2024-01-02T03:04:05Z.
inline constexpr time_t kStamp = 1704164645;

// Sets the access and change times of p (never following a link) to kStamp.
inline void Stamp(const std::string& p) {
  struct timespec ts[2] = {{kStamp, 0}, {kStamp, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// The bin's: share/docs/{report.pdf, deep/x.txt}  share/other/report.pdf  share/top.txt
inline void Bin(const std::filesystem::path& top) {
  using testsupport::WriteFile;
  std::filesystem::create_directories(top / "share/docs/deep");
  std::filesystem::create_directories(top / "share/other");
  WriteFile(top / "share/docs/report.pdf", "REPORT");
  WriteFile(top / "share/other/report.pdf", "OTHER");
  WriteFile(top / "share/docs/deep/x.txt", "X");
  WriteFile(top / "share/top.txt", "TOP");
}

// The transfers', made afresh:
//   share/docs/report.pdf  share/docs/photos/{a.jpg, ln -> a.jpg}  share/docs/photos-old/
//   share/other/  share/top.txt  share/tolink -> docs/report.pdf
inline void Transfer(const std::filesystem::path& top) {
  namespace fs = std::filesystem;
  using testsupport::WriteFile;
  fs::remove_all(top / "share");
  fs::create_directories(top / "share/docs/photos");
  fs::create_directories(top / "share/docs/photos-old");
  fs::create_directories(top / "share/other");
  WriteFile(top / "share/docs/report.pdf", "REPORT");
  WriteFile(top / "share/docs/photos/a.jpg", "JPEG");
  WriteFile(top / "share/top.txt", "TOP");
  fs::create_symlink("a.jpg", top / "share/docs/photos/ln");
  fs::create_symlink("docs/report.pdf", top / "share/tolink");
  ::chmod((top / "share/docs/photos/a.jpg").c_str(), 0444);
  Stamp(top / "share/docs/photos/a.jpg");
  Stamp(top / "share/docs/photos");
}

// The search's: matches at every level, hidden names, links of every kind and a pipe, and
// top/outside with a match of its own.
inline void Search(const std::filesystem::path& top) {
  namespace fs = std::filesystem;
  using testsupport::WriteFile;
  fs::create_directories(top / "share/reports/Sub");
  fs::create_directories(top / "share/other/.vantry-helper-recycle");
  fs::create_directories(top / "share/.vantry-helper-recycle");
  fs::create_directories(top / "outside");
  WriteFile(top / "share/Report.pdf", "12345");
  WriteFile(top / "share/reports/q1-report.txt", "q1");
  WriteFile(top / "share/reports/Sub/REPORT-final.doc", "final");
  WriteFile(top / "share/other/.vantry-helper-recycle/report-x.txt", "x");
  WriteFile(top / "share/.vantry-helper-recycle/report-old.txt", "hidden at the top");
  WriteFile(top /
                "share/\xC3\x9Cn\xC3\xAF"
                "code-REPORT.txt",
            "u");
  WriteFile(top / "outside/report-secret.txt", "outside");
  fs::create_symlink(top / "share/reports", top / "share/link_report");
  fs::create_symlink(top / "outside", top / "share/out_report");
  fs::create_symlink("report_loop", top / "share/report_loop");
  fs::create_symlink("Report.pdf", top / "share/reports/Sub/report_file_link");
  EXPECT_EQ(::mkfifo((top / "share/reports/report_pipe").c_str(), 0644), 0);
}

// Below top/share afterwards: each of there is (a link counts itself), none of gone is, and no
// temporary name of the helper's is left anywhere.
inline void ExpectShare(const std::filesystem::path& top, const std::vector<std::string>& there,
                        const std::vector<std::string>& gone) {
  namespace fs = std::filesystem;
  for (const auto& p : there) EXPECT_TRUE(fs::exists(fs::symlink_status(top / "share" / p))) << p;
  for (const auto& p : gone) EXPECT_FALSE(fs::exists(fs::symlink_status(top / "share" / p))) << p;
  std::vector<std::string> temps;
  for (const auto& e : fs::recursive_directory_iterator(top / "share"))
    if (e.path().filename().string().starts_with(".vantry-")) temps.push_back(e.path());
  EXPECT_THAT(temps, ::testing::IsEmpty());
}

}  // namespace server::trees
