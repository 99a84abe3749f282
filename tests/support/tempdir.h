// A temporary folder for one test, removed with everything in it when the test ends, and the
// few file operations tests use to build and inspect trees in it.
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

namespace testsupport {

// A folder of the system's memory file system (/dev/shm) when there is one, else "" (the
// temporary folder): for trees whose removal would take long on a slow disk.
inline std::string MemoryFolder() {
  struct stat st;
  return ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "";
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// An open file holding bytes that has no name (removed at once), for tests that send file
// regions; -1 when it cannot be made. The caller closes it.
inline int UnnamedFile(std::string_view bytes) {
  std::string name = std::filesystem::temp_directory_path().string() + "/vantry-file-XXXXXX";
  int fd = ::mkstemp(name.data());
  if (fd < 0) return -1;
  ::unlink(name.c_str());
  if (::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class TempDir {
 public:
  // A new folder in parent, or in the temporary folder when parent is "". A test cannot run
  // without it, so failing to make one ends the process.
  explicit TempDir(std::string_view parent = "") {
    std::string dir = parent.empty() ? std::filesystem::temp_directory_path().string() : std::string(parent);
    std::string tmpl = dir + "/vantry-test-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    // The real path, so expectations never depend on a link in the temporary folder's path.
    path_ = std::filesystem::canonical(tmpl).string();
  }
  ~TempDir() {
    std::error_code ec;
    // A test may have taken its own rights away to provoke failures.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

  void Dir(std::string_view rel) const { std::filesystem::create_directories(*this / rel); }
  void File(std::string_view rel, std::string_view content = "x") const {
    WriteFile(*this / rel, std::string(content));
  }
  void Link(std::string_view rel, std::string_view target) const {
    std::filesystem::create_symlink(std::string(target), *this / rel);
  }
  bool Exists(std::string_view rel) const {
    struct stat st;
    return ::lstat((*this / rel).c_str(), &st) == 0;
  }
  std::string Read(std::string_view rel) const { return ReadFile(*this / rel); }

 private:
  std::string path_;
};

}  // namespace testsupport
