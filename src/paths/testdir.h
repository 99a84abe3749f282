// Test helper: a temporary folder tree, removed with everything in it when the test ends.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace paths::testkit {

class TempTree {
 public:
  TempTree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantry-paths-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    // The real path, so expectations never depend on a link in the temporary folder's path.
    base_ = std::filesystem::canonical(tmpl).string();
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& Base() const { return base_; }
  std::string operator/(std::string_view rel) const { return base_ + "/" + std::string(rel); }

  void Dir(std::string_view rel) const { std::filesystem::create_directories(*this / rel); }
  void File(std::string_view rel, std::string_view content = "x") const {
    std::ofstream(*this / rel, std::ios::binary) << content;
  }
  void Link(std::string_view rel, std::string_view target) const {
    std::filesystem::create_symlink(std::string(target), *this / rel);
  }
  bool Exists(std::string_view rel) const {
    struct stat st;
    return ::lstat((*this / rel).c_str(), &st) == 0;
  }
  std::string Read(std::string_view rel) const {
    std::ifstream in(*this / rel, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string base_;
};

}  // namespace paths::testkit
