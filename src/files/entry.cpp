#include "files/entry.h"

#include <algorithm>
#include <charconv>

#include "base/ascii.h"
#include "base/unicode.h"

namespace server {

namespace json = base::json;

Entry entryFor(const http::MimeTable& types, std::string id, std::string name, const paths::Info& info) {
  Entry e;
  e.ID = std::move(id);
  e.Type = std::string(kTypeFile);
  e.Size = info.size;
  e.ModifiedAt = info.modified;
  if (info.IsFolder()) {
    e.Type = std::string(kTypeFolder);
    e.Size = 0;
  } else {
    e.MimeType = std::string(types.TypeOf(name));
  }
  e.Name = std::move(name);
  return e;
}

json::object ToJSON(const Entry& e) {
  json::object o;
  o.reserve(6);
  o["id"] = e.ID;
  o["name"] = e.Name;
  o["type"] = e.Type;
  o["size"] = e.Size;
  if (!e.MimeType.empty()) o["mimeType"] = e.MimeType;
  o["modifiedAt"] = base::FormatRFC3339(e.ModifiedAt);
  return o;
}

namespace {

void appendEntry(std::string& out, std::string_view id, std::string_view name, std::string_view type, std::int64_t size,
                 std::string_view mime, base::Time modified) {
  out += "{\"id\":";
  base::AppendJSONString(out, id);
  out += ",\"name\":";
  base::AppendJSONString(out, name);
  out += ",\"type\":";
  base::AppendJSONString(out, type);
  out += ",\"size\":";
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof(digits), size).ptr;
  out.append(digits, end);
  if (!mime.empty()) {
    out += ",\"mimeType\":";
    base::AppendJSONString(out, mime);
  }
  // The time's text needs no escapes.
  out += ",\"modifiedAt\":\"";
  base::AppendRFC3339(out, modified);
  out += "\"}";
}

}  // namespace

void AppendJSON(std::string& out, const Entry& e) {
  appendEntry(out, e.ID, e.Name, e.Type, e.Size, e.MimeType, e.ModifiedAt);
}

void EntryWriter::Append(std::string& out, std::string_view id, std::string_view name, const paths::Info& info) {
  if (info.IsFolder()) return appendEntry(out, id, name, kTypeFolder, 0, {}, info.modified);
  const std::string_view ext = http::Extension(name);
  if (ext != ext_) {
    ext_.assign(ext);
    type_ = types_.TypeByExtension(ext);
  }
  appendEntry(out, id, name, kTypeFile, info.size, type_, info.modified);
}

namespace {

// The lower case of name; plain ASCII, the common case, without the Unicode tables.
std::string lowerName(std::string_view name) {
  if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return base::LowerASCII(name);
  }
  return base::ToLower(name);
}

}  // namespace

std::vector<std::uint32_t> ListingOrder(const std::vector<paths::DirEntry>& items) {
  struct Key {
    std::string lower;
    std::uint32_t index;
    bool folder;
  };
  std::vector<Key> keys;
  keys.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i)
    keys.push_back({lowerName(items[i].name), static_cast<std::uint32_t>(i), items[i].info.IsFolder()});
  std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
    if (a.folder != b.folder) return a.folder;
    if (const int c = a.lower.compare(b.lower); c != 0) return c < 0;
    return items[a.index].name < items[b.index].name;
  });
  std::vector<std::uint32_t> order;
  order.reserve(keys.size());
  for (const Key& k : keys) order.push_back(k.index);
  return order;
}

}  // namespace server
