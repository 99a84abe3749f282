// Command-line flags with the conventions users of the helper know from Go tools: -flag and
// --flag, "-flag value" and "-flag=value", switches by presence or =true/=false, parsing stops
// at the first argument that is not a flag or after "--", -h/-help ask for the usage listing.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app {

class FlagSet {
 public:
  enum class Outcome { Parsed, Help, Error };

  explicit FlagSet(std::string program) : program_(std::move(program)) {}
  void String(std::string name, std::string* target, std::string help);
  void Bool(std::string name, bool* target, std::string help);

  // Sets the targets from args (without the program name). On Help, message is the usage
  // listing; on Error, the problem's line followed by the usage listing.
  Outcome Parse(std::span<const std::string> args, std::string& message);
  // "Usage of <program>:" and every flag sorted by name with its help text.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string help;
    std::string* text = nullptr;
    bool* on = nullptr;
  };
  const Flag* find(std::string_view name) const;

  std::string program_;
  std::vector<Flag> flags_;
};

}  // namespace app
