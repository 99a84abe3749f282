#include "base/json.h"

#include <fmt/format.h>

#include <cmath>

#include "base/ascii.h"
#include "base/unicode.h"

namespace base {

namespace {

void appendNumber(std::string& out, const json::value& v) {
  if (v.is_int64()) out += fmt::format("{}", v.get_int64());
  else if (v.is_uint64()) out += fmt::format("{}", v.get_uint64());
  else {
    double d = v.get_double();
    out += std::isfinite(d) ? fmt::format("{}", d) : "null";
  }
}

void encode(std::string& out, const json::value& v, int indent, int depth) {
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(indent * d), ' ');
  };
  switch (v.kind()) {
    case json::kind::null: out += "null"; break;
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: appendNumber(out, v); break;
    case json::kind::string: AppendJSONString(out, v.get_string()); break;
    case json::kind::array: {
      const auto& a = v.get_array();
      if (a.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& item : a) {
        if (!first) out += ',';
        first = false;
        if (indent) newline(depth + 1);
        encode(out, item, indent, depth + 1);
      }
      if (indent) newline(depth);
      out += ']';
      break;
    }
    case json::kind::object: {
      const auto& o = v.get_object();
      if (o.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (const auto& m : o) {
        if (!first) out += ',';
        first = false;
        if (indent) newline(depth + 1);
        AppendJSONString(out, m.key());
        out += indent ? ": " : ":";
        encode(out, m.value(), indent, depth + 1);
      }
      if (indent) newline(depth);
      out += '}';
      break;
    }
  }
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // A run of characters that stand for themselves goes in at once.
    size_t run = i;
    while (run < s.size()) {
      const auto b = static_cast<unsigned char>(s[run]);
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&') break;
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      Rune r = DecodeRune(s.substr(i));
      size_t n = r.valid ? r.len : 0;
      if (n == 0) {
        out += "\\ufffd";
        ++i;
        continue;
      }
      std::string_view seq = s.substr(i, n);
      if (seq == "\xE2\x80\xA8") out += "\\u2028";       // line and paragraph separators
      else if (seq == "\xE2\x80\xA9") out += "\\u2029";  // break JavaScript strings
      else out += seq;
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<':
      case '>':
      case '&':
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

std::string EncodeJSON(const json::value& v) {
  std::string out;
  encode(out, v, 0, 0);
  return out;
}

std::string EncodeJSONIndent(const json::value& v) {
  std::string out;
  encode(out, v, 2, 0);
  return out;
}

Result<json::value> ParseJSON(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) {
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Fail("unexpected end of JSON input");
    return Fail(fmt::format("invalid JSON: {}", ec.message()));
  }
  MendZeros(v);
  return v;
}

Result<json::value> ParseFirstJSON(std::string_view text) {
  json::stream_parser p;
  boost::system::error_code ec;
  p.write_some(text.data(), text.size(), ec);  // stops after the first value
  if (!ec && !p.done()) p.finish(ec);
  if (ec) return Fail(ec.message());
  json::value v = p.release();
  MendZeros(v);
  return v;
}

void MendZeros(json::value& v) {
  switch (v.kind()) {
    case json::kind::double_:
      if (std::isnan(v.get_double())) v = 0.0;
      break;
    case json::kind::array:
      for (auto& item : v.get_array()) MendZeros(item);
      break;
    case json::kind::object:
      for (auto& m : v.get_object()) MendZeros(m.value());
      break;
    default: break;
  }
}

const json::value* FindMember(const json::object& o, std::string_view key) {
  if (auto it = o.find(key); it != o.end()) return &it->value();
  for (const auto& m : o) {
    if (EqualFoldASCII(m.key(), key)) return &m.value();
  }
  return nullptr;
}

const json::value* ObjectReader::Get(std::string_view key) const {
  const json::value* v = FindMember(obj_, key);
  return v && !v->is_null() ? v : nullptr;
}

void ObjectReader::TypeError(std::string_view key, std::string_view want) {
  if (err_.empty()) err_ = fmt::format("json: \"{}\" of {} must be {}", key, what_, want);
}

ObjectReader& ObjectReader::Str(std::string_view key, std::string& out) {
  if (const json::value* v = Get(key)) {
    if (v->is_string()) out = std::string(v->get_string());
    else TypeError(key, "a string");
  }
  return *this;
}

ObjectReader& ObjectReader::Int(std::string_view key, std::int64_t& out) {
  if (const json::value* v = Get(key)) {
    if (v->is_int64()) out = v->get_int64();
    else if (v->is_uint64() && v->get_uint64() <= uint64_t(INT64_MAX)) out = int64_t(v->get_uint64());
    else if (v->is_double() && std::trunc(v->get_double()) == v->get_double() && std::fabs(v->get_double()) < 9.2e18)
      out = static_cast<std::int64_t>(v->get_double());
    else TypeError(key, "a whole number");
  }
  return *this;
}

ObjectReader& ObjectReader::Bool(std::string_view key, bool& out) {
  if (const json::value* v = Get(key)) {
    if (v->is_bool()) out = v->get_bool();
    else TypeError(key, "true or false");
  }
  return *this;
}

ObjectReader& ObjectReader::StrList(std::string_view key, std::vector<std::string>& out) {
  if (const json::value* v = Get(key)) {
    if (!v->is_array()) {
      TypeError(key, "a list of strings");
      return *this;
    }
    std::vector<std::string> items;
    for (const auto& item : v->get_array()) {
      if (!item.is_string()) {
        TypeError(key, "a list of strings");
        return *this;
      }
      items.emplace_back(item.get_string());
    }
    out = std::move(items);
  }
  return *this;
}

Status ObjectReader::Done() const {
  if (!err_.empty()) return Fail(err_);
  return {};
}

}  // namespace base
