// Read-only file trees compiled into the program (locale files, the settings page). The build
// generates each tree with vantry_embed (cmake/embed.cmake) as a function returning its files.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace base {

struct EmbeddedFile {
  std::string_view name;  // path inside the tree, "/" between folders
  std::string_view data;
};

class FileTree {
 public:
  explicit FileTree(std::span<const EmbeddedFile> files) : files_(files) {}
  std::optional<std::string_view> Read(std::string_view name) const {
    for (const auto& f : files_)
      if (f.name == name) return f.data;
    return std::nullopt;
  }
  std::span<const EmbeddedFile> Files() const { return files_; }

 private:
  std::span<const EmbeddedFile> files_;
};

}  // namespace base
