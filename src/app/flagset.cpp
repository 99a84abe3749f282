#include "app/flagset.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.h"

namespace app {

namespace {

// The spellings of true and false a switch accepts after "=".
bool parseBool(std::string_view v, bool& out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return out = true, true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return out = false, true;
  return false;
}

std::string quoted(std::string_view s) {
  std::string out;
  base::AppendJSONString(out, s);
  return out;
}

}  // namespace

void FlagSet::String(std::string name, std::string* target, std::string help) {
  flags_.push_back({std::move(name), std::move(help), target, nullptr});
}

void FlagSet::Bool(std::string name, bool* target, std::string help) {
  flags_.push_back({std::move(name), std::move(help), nullptr, target});
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name + (f->text ? " string" : "");
    // A short flag keeps its help on the same line after a tab; others get their own line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    out += line + f->help + "\n";
  }
  return out;
}

FlagSet::Outcome FlagSet::Parse(std::span<const std::string> args, std::string& message) {
  auto fail = [&](std::string problem) {
    message = problem + "\n" + Usage();
    return Outcome::Error;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the flags
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail(fmt::format("bad flag syntax: {}", arg));
    std::string_view value;
    bool hasValue = false;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const Flag* f = find(name);
    if (!f) {
      if (name == "help" || name == "h") {
        message = Usage();
        return Outcome::Help;
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    if (f->on) {
      bool v = true;
      if (hasValue && !parseBool(value, v))
        return fail(fmt::format("invalid boolean value {} for -{}: parse error", quoted(value), name));
      *f->on = v;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      value = args[++i];
    }
    *f->text = std::string(value);
  }
  return Outcome::Parsed;
}

}  // namespace app
