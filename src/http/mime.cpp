#include "http/mime.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/ascii.h"
#include "base/unicode.h"

namespace http {

namespace {

struct Builtin {
  std::string_view ext;
  std::string_view type;
};

// The common types every computer answers the same way, whatever its own files hold.
constexpr Builtin kBuiltin[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

// RFC 9110 token characters.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7F) return false;
    if (std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view Extension(std::string_view name) {
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

MimeTable::MimeTable() {
  for (const Builtin& b : kBuiltin) Add(b.ext, b.type);
  shrink();
}

MimeTable MimeTable::Load(std::span<const std::string_view> files) {
  MimeTable table;
  for (std::string_view f : files) table.AddFile(f);
  table.shrink();
  return table;
}

void MimeTable::shrink() {
  text_.shrink_to_fit();
  entries_.shrink_to_fit();
}

std::vector<MimeTable::Entry>::const_iterator MimeTable::find(std::string_view ext) const {
  return std::lower_bound(entries_.begin(), entries_.end(), ext,
                          [this](const Entry& e, std::string_view x) { return at(e.ext, e.extLen) < x; });
}

std::string_view MimeTable::TypeByExtension(std::string_view ext) const {
  if (ext.empty()) return {};
  const std::string lower = base::ToLower(ext);
  auto it = find(lower);
  if (it == entries_.end() || at(it->ext, it->extLen) != lower) return {};
  return at(it->type, it->typeLen);
}

bool MimeTable::Add(std::string_view ext, std::string_view type) {
  if (ext.size() < 2 || ext.front() != '.') return false;
  std::string_view media = type.substr(0, type.find(';'));
  std::string_view params = type.substr(media.size());
  media = trim(media);
  size_t slash = media.find('/');
  if (slash == std::string_view::npos || !isToken(media.substr(0, slash)) || !isToken(media.substr(slash + 1)))
    return false;
  std::string value(type);
  if (base::LowerASCII(media.substr(0, slash)) == "text" &&
      base::LowerASCII(params).find("charset=") == std::string::npos)
    value = base::LowerASCII(media) + std::string(trim(params)) + "; charset=utf-8";
  const std::string lower = base::ToLower(ext);
  if (text_.size() + lower.size() + value.size() > UINT32_MAX) return false;
  if (last_.typeLen == 0 || at(last_.type, last_.typeLen) != value) {
    last_.type = uint32_t(text_.size());
    last_.typeLen = uint32_t(value.size());
    text_ += value;
  }
  auto it = entries_.begin() + (find(lower) - entries_.cbegin());
  if (it == entries_.end() || at(it->ext, it->extLen) != lower) {
    Entry e;
    e.ext = uint32_t(text_.size());
    e.extLen = uint32_t(lower.size());
    text_ += lower;
    it = entries_.insert(it, e);
  }
  it->type = last_.type;
  it->typeLen = last_.typeLen;
  return true;
}

bool MimeTable::AddFile(std::string_view path) {
  std::ifstream in{std::string(path)};
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string type;
    if (!(fields >> type) || type.front() == '#') continue;
    std::string ext;
    while (fields >> ext) {
      if (ext.front() == '#') break;
      Add("." + ext, type);
    }
  }
  return true;
}

}  // namespace http
