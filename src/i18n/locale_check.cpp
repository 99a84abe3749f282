#include "i18n/locale_check.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <expected>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <boost/json/basic_parser_impl.hpp>

#include "base/unicode.h"
#include "i18n/i18n.h"

namespace i18n {

namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

// Collects the members of a top-level object of strings, in file order and with duplicates
// kept (a DOM parse would silently keep only the last of two equal keys). Anything else (a
// nested value, a number, a top-level array) is recorded as the first problem and stops.
class FlatObjectHandler {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  Members members;
  std::string problem;

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_array_begin(boost::json::error_code& ec) { return refuse("an array", ec); }
  bool on_array_end(std::size_t, boost::json::error_code&) { return true; }
  bool on_object_begin(boost::json::error_code& ec) {
    if (depth_++ > 0) return refuse("a nested object", ec);
    return true;
  }
  bool on_object_end(std::size_t, boost::json::error_code&) {
    --depth_;
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code& ec) {
    if (depth_ == 0) return refuse("a string", ec);
    text_.append(s.data(), s.size());
    members.emplace_back(std::exchange(key_, {}), std::exchange(text_, {}));
    return true;
  }
  bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_int64(std::int64_t, boost::json::string_view, boost::json::error_code& ec) { return refuse("a number", ec); }
  bool on_uint64(std::uint64_t, boost::json::string_view, boost::json::error_code& ec) {
    return refuse("a number", ec);
  }
  bool on_double(double, boost::json::string_view, boost::json::error_code& ec) { return refuse("a number", ec); }
  bool on_bool(bool, boost::json::error_code& ec) { return refuse("a boolean", ec); }
  bool on_null(boost::json::error_code& ec) { return refuse("a null", ec); }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  bool refuse(std::string_view what, boost::json::error_code& ec) {
    std::string where = key_.empty() ? std::string("at the top") : fmt::format("as the value of \"{}\"", key_);
    problem = fmt::format("holds {} {}; only one flat object of strings is allowed", what, where);
    ec = boost::json::error::extra_data;
    return false;
  }

  int depth_ = 0;
  std::string key_;
  std::string text_;
};

// The members of a locale file, or the reason it is not one flat JSON object of strings.
std::expected<Members, std::string> readMembers(std::string_view text) {
  boost::json::basic_parser<FlatObjectHandler> parser{boost::json::parse_options{}};
  boost::json::error_code ec;
  parser.write_some(false, text.data(), text.size(), ec);
  if (!parser.handler().problem.empty()) return std::unexpected(parser.handler().problem);
  if (ec) return std::unexpected(fmt::format("is not valid JSON: {}", ec.message()));
  return std::move(parser.handler().members);
}

// Two-space indentation, one member per line, and a final newline.
std::string layoutProblem(std::string_view text) {
  if (!text.ends_with("}\n")) return "does not end with \"}\" and a newline";
  size_t lineNo = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end - start);
    ++lineNo;
    bool brace = line == "{" || line == "}";
    if (!brace && !(line.starts_with("  \"") && line.size() > 2))
      return fmt::format("line {} is not a member indented by two spaces", lineNo);
    start = end + 1;
  }
  return "";
}

bool wordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The "{name}" placeholders of a text.
std::set<std::string> placeholders(std::string_view text) {
  std::set<std::string> names;
  for (size_t open = text.find('{'); open != std::string_view::npos; open = text.find('{', open + 1)) {
    size_t close = text.find('}', open);
    if (close == std::string_view::npos) break;
    std::string_view name = text.substr(open + 1, close - open - 1);
    if (!name.empty() && std::ranges::all_of(name, wordChar)) names.emplace(name);
  }
  return names;
}

std::string joined(const std::set<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "{" : ", {") + n + "}";
  return out.empty() ? "none" : out;
}

// Dotted names of ASCII letters.
bool validKey(std::string_view key) {
  if (key.empty() || key.front() == '.' || key.back() == '.' || key.contains("..")) return false;
  return std::ranges::all_of(key, [](char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '.'; });
}

// A text that would read the same in any language: nothing but brand names, placeholders,
// punctuation and spaces.
bool languageNeutral(std::string_view text) {
  std::string rest(text);
  for (std::string_view brand : {"Vantry Connect", "Vantry"})
    for (size_t at = rest.find(brand); at != std::string::npos; at = rest.find(brand)) rest.erase(at, brand.size());
  for (const auto& name : placeholders(text))
    for (size_t at = rest.find("{" + name + "}"); at != std::string::npos; at = rest.find("{" + name + "}"))
      rest.erase(at, name.size() + 2);
  return std::ranges::none_of(rest, [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
}

constexpr std::array<std::string_view, 4> kArabicExtras = {"zero", "two", "few", "many"};
constexpr std::array<std::string_view, 2> kSlavicExtras = {"few", "many"};
constexpr std::array<std::string_view, 1> kRomanceExtras = {"many"};

}  // namespace

std::span<const std::string_view> ExtraPluralCategories(std::string_view file) {
  if (file == "ar") return kArabicExtras;
  if (file == "ru") return kSlavicExtras;
  if (file == "es" || file == "fr" || file == "it" || file == "pt-BR" || file == "pt-PT") return kRomanceExtras;
  return {};
}

std::vector<std::string> CheckLocaleFile(std::string_view file, std::string_view text, std::string_view english) {
  std::vector<std::string> problems;
  auto problem = [&](std::string what) { problems.push_back(fmt::format("{}.json: {}", file, what)); };

  if (text.starts_with("\xEF\xBB\xBF")) problem("starts with a byte-order mark");
  if (!base::ValidUTF8(text)) problem("is not valid UTF-8");
  if (!problems.empty()) return problems;
  auto members = readMembers(text);
  if (!members) {
    problem(members.error());
    return problems;
  }
  if (auto layout = layoutProblem(text); !layout.empty()) problem(layout);

  std::map<std::string, std::string, std::less<>> texts;
  for (auto& [key, value] : *members) {
    if (!validKey(key)) problem(fmt::format("key \"{}\" is not a dotted name of ASCII letters", key));
    if (value.empty()) problem(fmt::format("\"{}\" is empty", key));
    if (!texts.emplace(key, value).second) problem(fmt::format("\"{}\" appears twice", key));
  }
  if (file == "en") return problems;

  auto englishMembers = readMembers(english);
  if (!englishMembers) {
    problem("cannot be compared: en.json " + englishMembers.error());
    return problems;
  }
  std::map<std::string, std::string, std::less<>> en(englishMembers->begin(), englishMembers->end());

  // The keys this file must hold: English's, plus each family's extra categories, whose
  // reference text is the family's ".other".
  std::map<std::string, std::string, std::less<>> expected = en;
  for (const auto& [key, value] : en) {
    if (!key.ends_with(".other")) continue;
    std::string stem = key.substr(0, key.size() - std::string_view(".other").size());
    for (std::string_view category : ExtraPluralCategories(file))
      expected.emplace(stem + "." + std::string(category), value);
  }

  for (const auto& [key, _] : expected)
    if (!texts.contains(key)) problem(fmt::format("\"{}\" is missing", key));
  for (const auto& [key, _] : texts)
    if (!expected.contains(key)) problem(fmt::format("\"{}\" is not a key of this language", key));

  std::vector<std::string> same;
  for (const auto& [key, value] : texts) {
    auto ref = expected.find(key);
    if (ref == expected.end()) continue;
    auto want = placeholders(ref->second);
    auto got = placeholders(value);
    if (got != want) problem(fmt::format("\"{}\" has placeholders {} instead of {}", key, joined(got), joined(want)));
    auto enText = en.find(key);
    if (enText != en.end() && value == enText->second && !languageNeutral(value)) same.push_back(key);
  }
  if (std::ssize(same) > kMaxSameAsEnglish) {
    std::string keys;
    for (const auto& k : same) keys += (keys.empty() ? "" : ", ") + k;
    problem(fmt::format("{} texts are still the English ones ({}); at most {} may be", same.size(), keys,
                        kMaxSameAsEnglish));
  }
  return problems;
}

std::vector<std::string> CheckLocales(const base::FileTree& tree) {
  std::vector<std::string> problems;
  std::set<std::string, std::less<>> names;
  for (const auto& row : Locales) names.insert("locales/" + std::string(row.File) + ".json");
  for (const auto& f : tree.Files())
    if (!names.contains(f.name)) problems.push_back(fmt::format("{}: not a locale file of the catalogue", f.name));

  auto english = tree.Read("locales/en.json");
  std::set<std::string_view> seen;
  for (const auto& row : Locales) {
    if (!seen.insert(row.File).second) continue;
    auto text = tree.Read("locales/" + std::string(row.File) + ".json");
    if (!text) {
      problems.push_back(fmt::format("{}.json: missing", row.File));
      continue;
    }
    auto found = CheckLocaleFile(row.File, *text, english.value_or(""));
    problems.insert(problems.end(), found.begin(), found.end());
  }
  return problems;
}

}  // namespace i18n
