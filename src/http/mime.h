// MIME types by file-name extension: a built-in table of common types merged with the
// system's mime.types files, so the answer can differ from one computer to another. Both the
// file listings and the content server ask the same table.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// The extension of a file name: from its last "." to the end, dot included; "" when the name
// has no dot. A name whose only dot is its first character is all extension. A "/" ends the
// search, so a path's folders never lend their dots.
std::string_view Extension(std::string_view name);

// An immutable-once-built map from lower-cased extension to MIME type. Safe to share between
// threads for lookups. Kept compact, since every running helper holds it for good: the
// extensions and types are text in one string (a line's extensions share its type) and the
// entries a sorted list of places in it, about 70 KB for a system's 1,500 extensions where a
// hash map of strings took 180 KB.
class MimeTable {
 public:
  // The system's mime.types files, read in this order; where two name the same extension the
  // later one wins, and every file wins over the built-in table.
  static constexpr std::array<std::string_view, 4> kSystemFiles = {
      "/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types", "/etc/httpd/conf/mime.types"};

  // The built-in table alone.
  MimeTable();
  // The built-in table merged with files; a missing or unreadable file is skipped, and so is a
  // malformed line.
  static MimeTable Load(std::span<const std::string_view> files = kSystemFiles);

  // The type for an extension (dot included), which is Unicode lower-cased first; "" when
  // the extension is empty or not registered.
  std::string_view TypeByExtension(std::string_view ext) const;
  // The type for a file name's extension; "" when it has none or it is not registered.
  std::string_view TypeOf(std::string_view name) const { return TypeByExtension(Extension(name)); }

  // Registers type for ext (dot included), as a line of a mime.types file would. A "text/"
  // type without a charset gets "; charset=utf-8". False, and nothing changes, when ext does
  // not start with "." or type is not "type/subtype" with optional parameters.
  bool Add(std::string_view ext, std::string_view type);
  // Reads one mime.types file: a type, then its extensions without dots, "#" starting a
  // comment. False when the file cannot be opened.
  bool AddFile(std::string_view path);

 private:
  struct Entry {
    uint32_t ext = 0, extLen = 0;    // the lower-cased extension in text_
    uint32_t type = 0, typeLen = 0;  // its type in text_
  };
  std::string_view at(uint32_t pos, uint32_t len) const { return std::string_view(text_).substr(pos, len); }
  // Where ext is in entries_, or where it would go.
  std::vector<Entry>::const_iterator find(std::string_view ext) const;
  // Gives back the room the lists grew into while they were being built.
  void shrink();

  std::string text_;
  std::vector<Entry> entries_;  // by extension
  Entry last_;                  // the last type added, kept for the next extension of its line
};

}  // namespace http
