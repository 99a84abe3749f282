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

// A folder of the system's memory file system (/dev/shm) when there is one, else "" (the
// temporary folder): for trees whose removal would take long on a slow disk.
inline std::string MemoryFolder() {
  struct stat st;
  return ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "";
}

class TempTree {
 public:
  // A new folder in parent, or in the temporary folder when parent is "".
  explicit TempTree(std::string_view parent = "") {
    std::string dir = parent.empty() ? std::filesystem::temp_directory_path().string() : std::string(parent);
    std::string tmpl = dir + "/vantry-paths-XXXXXX";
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
