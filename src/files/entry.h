// Entry: the one record in which every file operation of the API describes a file or folder,
// and entryFor, which builds it from what the file system says of an item.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "http/mime.h"
#include "paths/pinned.h"

namespace server {

inline constexpr std::string_view kTypeFile = "file";
inline constexpr std::string_view kTypeFolder = "folder";

struct Entry {
  std::string ID;          // canonical relative path inside the shared folder; "" for the folder itself
  std::string Name;        // the last component (the display name for the shared folder itself)
  std::string Type;        // kTypeFolder or kTypeFile
  std::int64_t Size = 0;   // bytes of a file; 0 for a folder
  std::string MimeType;    // files only; "" when the extension is missing or not registered
  base::Time ModifiedAt{};
};

// The Entry for the item id named name, as info describes it: "folder" only when info says
// folder (a link examined without following it is a "file" of its own size). Touches no disk.
Entry entryFor(const http::MimeTable& types, std::string id, std::string name, const paths::Info& info);

// The JSON object with the keys id, name, type, size, mimeType (left out when empty) and
// modifiedAt (RFC 3339 in UTC, fraction trimmed), in that order.
base::json::object ToJSON(const Entry& e);
// Appends exactly the compact encoding of ToJSON(e), without building it: for long listings.
void AppendJSON(std::string& out, const Entry& e);

// Appends what AppendJSON appends of entryFor(id, name, info), without building the Entry, for
// one listing's many entries: the last extension's MIME type is remembered. Not for use by
// several threads at once.
class EntryWriter {
 public:
  explicit EntryWriter(const http::MimeTable& types) : types_(types) {}
  void Append(std::string& out, std::string_view id, std::string_view name, const paths::Info& info);

 private:
  const http::MimeTable& types_;
  std::string ext_;  // the last extension looked up, as the name has it
  std::string_view type_;
};

// The order a listing shows items in, as indexes into items: folders before files; within
// each, by the Unicode lower case of the names, then byte order. Keeps one small key an item.
std::vector<std::uint32_t> ListingOrder(const std::vector<paths::DirEntry>& items);

}  // namespace server
