#include "settings/render.h"

#include <fmt/format.h>

#include <cctype>

#include "base/ascii.h"
#include "base/html.h"
#include "i18n/i18n.h"

namespace server::render {

namespace {

// Follows the literal mark-up far enough to know where the next action writes.
class Scanner {
 public:
  enum State { Text, TagName, Tag, AttrName, AfterEq, AttrValue, AttrUnquoted, Comment, Raw, JSONScript };

  void feed(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) i = step(s, i);
  }

  base::Result<Place> here() const {
    switch (state_) {
      case Text: return Place::Text;
      case JSONScript: return Place::JSONScript;
      case AttrValue:
        if (attr_.starts_with("on") || attr_ == "style")
          return base::Fail("a value in the attribute " + attr_ + " could run as code");
        return attr_ == "href" || attr_ == "src" || attr_ == "action" ? Place::URLAttr : Place::Attr;
      case Raw: return base::Fail("a value inside <" + rawTag_ + "> is not allowed");
      default: return base::Fail("a value inside a tag must stand in a quoted attribute");
    }
  }
  bool inRaw() const { return state_ == Raw; }
  const std::string& rawTag() const { return rawTag_; }
  // Whether an action would be written the same way here and at o.
  bool operator==(const Scanner& o) const {
    if (state_ != o.state_) return false;
    if (state_ == AttrValue) return attr_ == o.attr_ && quote_ == o.quote_;
    if (state_ == Raw || state_ == JSONScript) return rawTag_ == o.rawTag_;
    return true;
  }

 private:
  // Handles s[i] (and what it must look ahead at); gives the index of the last character used.
  size_t step(std::string_view s, size_t i) {
    const char c = s[i];
    const bool space = std::isspace(static_cast<unsigned char>(c)) != 0;
    switch (state_) {
      case Text:
        if (s.substr(i).starts_with("<!--")) {
          state_ = Comment;
          return i + 3;
        }
        if (c == '<') {
          state_ = TagName;
          tag_.clear();
          attrs_.clear();
          closing_ = false;
        }
        return i;
      case Comment:
        if (s.substr(i).starts_with("-->")) {
          state_ = Text;
          return i + 2;
        }
        return i;
      case Raw:
      case JSONScript:
        if (base::HasPrefixFoldASCII(s.substr(i), "</" + rawTag_)) {
          state_ = Text;
          return step(s, i);
        }
        return i;
      case TagName:
        if (c == '/' && tag_.empty()) {
          closing_ = true;
        } else if (c == '>') {
          endTag();
        } else if (space || c == '/') {
          state_ = Tag;
        } else {
          tag_ += base::LowerASCII(c);
        }
        return i;
      case Tag:
        if (c == '>') {
          endTag();
        } else if (!space && c != '/') {
          state_ = AttrName;
          attr_.assign(1, base::LowerASCII(c));
        }
        return i;
      case AttrName:
        if (c == '=') {
          state_ = AfterEq;
        } else if (space || c == '>') {
          attrs_[attr_] = "";
          state_ = Tag;
          if (c == '>') endTag();
        } else {
          attr_ += base::LowerASCII(c);
        }
        return i;
      case AfterEq:
        if (c == '"' || c == '\'') {
          quote_ = c;
          value_.clear();
          state_ = AttrValue;
        } else if (!space) {
          value_.assign(1, c);
          state_ = AttrUnquoted;
        }
        return i;
      case AttrValue:
        if (c == quote_) {
          attrs_[attr_] = value_;
          state_ = Tag;
        } else {
          value_ += c;
        }
        return i;
      case AttrUnquoted:
        if (space || c == '>') {
          attrs_[attr_] = value_;
          state_ = Tag;
          if (c == '>') endTag();
        } else {
          value_ += c;
        }
        return i;
    }
    return i;
  }

  // Script and style elements hold raw text up to their end tag; a script of type
  // "application/json" holds data that actions write as JSON.
  void endTag() {
    state_ = Text;
    if (closing_) return;
    if (tag_ == "script") {
      rawTag_ = tag_;
      state_ = base::LowerASCII(attrs_["type"]) == "application/json" ? JSONScript : Raw;
    } else if (tag_ == "style") {
      rawTag_ = tag_;
      state_ = Raw;
    }
  }

  State state_ = Text;
  bool closing_ = false;
  char quote_ = 0;
  std::string tag_, attr_, value_, rawTag_;
  std::map<std::string, std::string> attrs_;
};

}  // namespace

struct Arg {
  bool field = false;
  std::string text;  // the literal, or the field's name
};

struct Node {
  enum Kind { Lit, Field, Word, WordFill, If } kind = Lit;
  std::string text;  // literal text, field name or word key
  Place place = Place::Text;
  std::vector<Arg> args;
  std::vector<Node> then, otherwise;
};

namespace {

constexpr std::string_view kOpen = "{{", kClose = "}}";

// Splits an action into words: "quoted" literals (no escapes), .Fields and bare words.
base::Result<std::vector<Arg>> words(std::string_view s) {
  std::vector<Arg> out;
  size_t i = 0;
  while (i < s.size()) {
    if (std::isspace(static_cast<unsigned char>(s[i]))) {
      ++i;
    } else if (s[i] == '"') {
      size_t end = s.find('"', i + 1);
      if (end == std::string_view::npos) return base::Fail("unclosed quote in {{" + std::string(s) + "}}");
      out.push_back({false, std::string(s.substr(i + 1, end - i - 1))});
      i = end + 1;
    } else {
      size_t end = i;
      while (end < s.size() && !std::isspace(static_cast<unsigned char>(s[end]))) ++end;
      std::string_view w = s.substr(i, end - i);
      if (w.starts_with('.')) out.push_back({true, std::string(w.substr(1))});
      else out.push_back({false, "\x01" + std::string(w)});  // a keyword, told apart from literals
      i = end;
    }
  }
  return out;
}

bool isKeyword(const Arg& a, std::string_view k) {
  return !a.field && a.text.size() == k.size() + 1 && a.text[0] == '\x01' && a.text.substr(1) == k;
}
bool isLiteral(const Arg& a) { return !a.field && (a.text.empty() || a.text[0] != '\x01'); }

class Parser {
 public:
  Parser(std::string_view text, const base::FileTree& tree) : text_(text), tree_(tree) {}

  // Nodes up to the end of the text or to an {{else}} / {{end}}, which *stop names.
  base::Result<std::vector<Node>> list(std::string* stop) {
    std::vector<Node> out;
    while (pos_ < text_.size()) {
      size_t open = text_.find(kOpen, pos_);
      std::string_view lit = text_.substr(pos_, open == std::string_view::npos ? std::string_view::npos : open - pos_);
      if (!lit.empty()) {
        scan_.feed(lit);
        out.push_back(Node{Node::Lit, std::string(lit), Place::Text, {}, {}, {}});
      }
      if (open == std::string_view::npos) {
        pos_ = text_.size();
        break;
      }
      size_t close = text_.find(kClose, open);
      if (close == std::string_view::npos) return base::Fail("an action is not closed with }}");
      std::string_view action = text_.substr(open + kOpen.size(), close - open - kOpen.size());
      pos_ = close + kClose.size();
      BASE_ASSIGN_OR_RETURN(auto w, words(action));
      if (w.empty()) return base::Fail("an empty action");
      const Arg& head = w[0];
      if (isKeyword(head, "else") || isKeyword(head, "end")) {
        if (!stop) return base::Fail("{{" + std::string(action) + "}} without {{if}}");
        *stop = head.text.substr(1);
        return out;
      }
      auto node = action1(w, action);
      BASE_TRY(node);
      if (node->kind == Node::Lit) {
        if (!node->text.empty()) out.push_back(std::move(*node));
      } else {
        out.push_back(std::move(*node));
      }
    }
    if (stop) return base::Fail("{{if}} without {{end}}");
    return out;
  }

 private:
  base::Result<Node> action1(const std::vector<Arg>& w, std::string_view action) {
    const Arg& head = w[0];
    const std::string where = "{{" + std::string(action) + "}}";
    if (isKeyword(head, "if")) {
      if (w.size() != 2 || !w[1].field) return base::Fail(where + ": if takes one .Field");
      Node n{Node::If, w[1].text, Place::Text, {}, {}, {}};
      const Scanner before = scan_;
      std::string stop;
      BASE_ASSIGN_OR_RETURN(auto then, list(&stop));
      n.then = std::move(then);
      const Scanner afterThen = scan_;
      if (stop == "else") {
        scan_ = before;
        std::string end;
        auto other = list(&end);
        BASE_TRY(other);
        if (end != "end") return base::Fail(where + ": a second {{else}}");
        n.otherwise = std::move(*other);
      } else {
        scan_ = before;
      }
      if (!(scan_ == afterThen)) return base::Fail(where + ": the branches end in different places of the mark-up");
      return n;
    }
    if (isKeyword(head, "include")) {
      if (w.size() != 2 || !isLiteral(w[1])) return base::Fail(where + ": include takes one \"file\"");
      auto file = tree_.Read(w[1].text);
      if (!file) return base::Fail(where + ": no such file");
      if (!scan_.inRaw()) return base::Fail(where + ": include only inside <style> or <script>");
      if (base::LowerASCII(*file).find("</" + scan_.rawTag()) != std::string::npos)
        return base::Fail(where + ": the file would close its <" + scan_.rawTag() + ">");
      return Node{Node::Lit, std::string(*file), Place::Text, {}, {}, {}};
    }
    auto place = scan_.here();
    if (!place) return base::Fail(where + ": " + place.error().text);
    if (head.field) {
      if (w.size() != 1) return base::Fail(where + ": a field stands alone");
      return Node{Node::Field, head.text, *place, {}, {}, {}};
    }
    if (isKeyword(head, "t") || isKeyword(head, "tr")) {
      const bool fill = isKeyword(head, "tr");
      if (w.size() < 2 || !isLiteral(w[1]) || (!fill && w.size() != 2))
        return base::Fail(where + ": t and tr take a \"key\" first");
      for (size_t i = 2; i < w.size(); ++i)
        if (!w[i].field && !isLiteral(w[i])) return base::Fail(where + ": tr takes \"texts\" and .Fields");
      return Node{fill ? Node::WordFill : Node::Word, w[1].text, *place, {w.begin() + 2, w.end()}, {}, {}};
    }
    return base::Fail(where + ": unknown action");
  }

  std::string_view text_;
  const base::FileTree& tree_;
  size_t pos_ = 0;
  Scanner scan_;
};

// A link the page may follow: no scheme (relative), or http, https or mailto.
bool safeURL(std::string_view u) {
  size_t colon = u.find(':');
  if (colon == std::string_view::npos || u.find_first_of("/?#") < colon) return true;
  std::string scheme = base::LowerASCII(u.substr(0, colon));
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

constexpr std::string_view kUnsafeURL = "#unsafe-url";

void writeText(std::string& out, std::string_view s, Place place) {
  switch (place) {
    case Place::Text:
    case Place::Attr: return base::AppendEscapedHTML(out, s);
    case Place::URLAttr: return base::AppendEscapedHTML(out, safeURL(s) ? s : kUnsafeURL);
    case Place::JSONScript: return base::AppendJSONString(out, s);
  }
}

void writeValue(std::string& out, const Value& v, Place place) {
  if (const auto* s = std::get_if<std::string>(&v)) return writeText(out, *s, place);
  if (const auto* b = std::get_if<bool>(&v)) {
    out += *b ? "true" : "false";
    return;
  }
  if (const auto* u = std::get_if<TrustedURL>(&v)) {
    if (place == Place::URLAttr) return base::AppendEscapedHTML(out, u->url);
    return writeText(out, u->url, place);
  }
  const auto& j = std::get<base::json::value>(v);
  if (place == Place::JSONScript) {
    out += base::EncodeJSON(j);
    return;
  }
  base::AppendEscapedHTML(out, base::EncodeJSON(j));
}

bool truthy(const Data& data, const std::string& name) {
  auto it = data.find(name);
  if (it == data.end()) return false;
  const Value& v = it->second;
  if (const auto* b = std::get_if<bool>(&v)) return *b;
  if (const auto* s = std::get_if<std::string>(&v)) return !s->empty();
  if (const auto* u = std::get_if<TrustedURL>(&v)) return !u->url.empty();
  return !std::get<base::json::value>(v).is_null();
}

std::string textOf(const Data& data, const Arg& a) {
  if (!a.field) return a.text;
  auto it = data.find(a.text);
  if (it == data.end()) return "";
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  if (const auto* b = std::get_if<bool>(&it->second)) return *b ? "true" : "false";
  if (const auto* u = std::get_if<TrustedURL>(&it->second)) return u->url;
  return base::EncodeJSON(std::get<base::json::value>(it->second));
}

void execute(std::string& out, const std::vector<Node>& nodes, const Data& data, const Words& words) {
  for (const Node& n : nodes) {
    switch (n.kind) {
      case Node::Lit: out += n.text; break;
      case Node::Field:
        if (auto it = data.find(n.text); it != data.end()) writeValue(out, it->second, n.place);
        break;
      case Node::Word:
      case Node::WordFill: {
        auto it = words.find(n.text);
        if (it == words.end()) break;
        std::vector<std::string> texts;
        for (const Arg& a : n.args) texts.push_back(textOf(data, a));
        std::vector<std::string_view> pairs(texts.begin(), texts.end());
        writeText(out, i18n::Fill(it->second, pairs), n.place);
        break;
      }
      case Node::If: execute(out, truthy(data, n.text) ? n.then : n.otherwise, data, words); break;
    }
  }
}

}  // namespace

base::Result<Template> Template::Parse(std::string_view text, const base::FileTree& tree) {
  Parser p(text, tree);
  BASE_ASSIGN_OR_RETURN(auto nodes, p.list(nullptr));
  Template t;
  t.nodes_ = std::make_shared<const std::vector<Node>>(std::move(nodes));
  return t;
}

std::string Template::Execute(const Data& data, const Words& words) const {
  std::string out;
  if (nodes_) execute(out, *nodes_, data, words);
  return out;
}

}  // namespace server::render
