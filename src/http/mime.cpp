#include "http/mime.h"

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
  for (const Builtin& b : kBuiltin) types_.emplace(b.ext, b.type);
}

MimeTable MimeTable::Load(std::span<const std::string_view> files) {
  MimeTable table;
  for (std::string_view f : files) table.AddFile(f);
  return table;
}

std::string_view MimeTable::TypeByExtension(std::string_view ext) const {
  if (ext.empty()) return {};
  auto it = types_.find(base::ToLower(ext));
  return it == types_.end() ? std::string_view{} : std::string_view(it->second);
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
  types_.insert_or_assign(base::ToLower(ext), std::move(value));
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
