// JSON as the helper speaks it, on top of Boost.JSON: an encoder with HTML-safe escapes
// ("<", ">" and "&" as \u003c, \u003e, \u0026) in a compact form for replies and a two-space
// indented form for files, and a reader that matches member names without regard to letter
// case and ignores unknown members. Object members keep the order they were inserted in;
// code that writes a map inserts its keys sorted.
#pragma once

#include <boost/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

namespace json = boost::json;

// Compact encoding (no spaces, no line end).
std::string EncodeJSON(const json::value& v);
// Two spaces per level, "key": value, one member per line, no line end after the last brace.
std::string EncodeJSONIndent(const json::value& v);
// Appends one JSON string literal with the escapes above.
void AppendJSONString(std::string& out, std::string_view s);

// Parses one JSON text; trailing data or an empty text is an error.
Result<json::value> ParseJSON(std::string_view text);
// Parses the first JSON value of text; what follows it is not read. The error is the
// parser's own message.
Result<json::value> ParseFirstJSON(std::string_view text);

// Boost.JSON reads a zero with an exponent too large for a double ("0e400") as NaN: zero
// times an overflowed power. JSON has no NaN, so every NaN a parse gives is such a zero;
// this sets each back to zero (the NaN's sign is the processor's, not the text's, so every
// such zero is positive). The parse functions above already do.
void MendZeros(json::value& v);

// The member of o named key: an exact match first, else the first whose name equals it
// without regard to ASCII letter case. Null when absent.
const json::value* FindMember(const json::object& o, std::string_view key);

// Reads typed members of one object. A missing member or null leaves the target as it was;
// a member of the wrong type records the first error, which Done() returns.
class ObjectReader {
 public:
  ObjectReader(const json::object& o, std::string_view what) : obj_(o), what_(what) {}
  ObjectReader& Str(std::string_view key, std::string& out);
  ObjectReader& Int(std::string_view key, std::int64_t& out);
  ObjectReader& Bool(std::string_view key, bool& out);
  ObjectReader& StrList(std::string_view key, std::vector<std::string>& out);
  // The member itself, when present and not null (for nested objects and lists).
  const json::value* Get(std::string_view key) const;
  void TypeError(std::string_view key, std::string_view want);
  Status Done() const;

 private:
  const json::object& obj_;
  std::string what_;
  std::string err_;
};

}  // namespace base
