// The settings page's renderer: a small HTML template language whose every value is escaped for
// the place it is written, decided once when the template is parsed from the mark-up around it.
//
//   {{.Name}}                  a value of the data
//   {{t "key"}}                the word of key ("" when absent)
//   {{tr "key" "name" .Value}} that word with each "{name}" replaced, pairs in order
//   {{if .Name}} … {{else}} … {{end}}   true bools and non-empty texts count as true
//   {{include "file"}}         a file of the tree, copied as it is (style sheet, script)
//
// Places: HTML text and quoted attribute values are entity-escaped; href and src values must be
// http(s), mailto or relative links unless they are a TrustedURL; inside a script element of
// type "application/json" a value is written as JSON with "<", ">" and "&" as \u escapes, so it
// can never close the element. Values inside other script or style elements, inside a tag
// outside quotes, or in an event-handler attribute are refused at parse time.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/embed.h"
#include "base/error.h"
#include "base/json.h"

namespace server::render {

// A URL the program made itself (the icon's data URL): written without the link check.
struct TrustedURL {
  std::string url;
};

using Value = std::variant<std::string, bool, TrustedURL, base::json::value>;
using Data = std::map<std::string, Value, std::less<>>;
using Words = std::map<std::string, std::string, std::less<>>;

// Where in the document an action writes.
enum class Place { Text, Attr, URLAttr, JSONScript };

struct Node;

class Template {
 public:
  // Parses text; included files are read from tree. Errors name the first problem found.
  static base::Result<Template> Parse(std::string_view text, const base::FileTree& tree);
  // The document for data, with words for t and tr. A field that data lacks writes nothing.
  std::string Execute(const Data& data, const Words& words) const;

 private:
  std::shared_ptr<const std::vector<Node>> nodes_;
};

}  // namespace server::render
