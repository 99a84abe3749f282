// Fake system programs for tests (launchctl, open, browsers, xdg-open): small shell scripts in
// a folder that a test puts first on PATH, each recording the arguments of every call in a log
// of its own. Programs that are started detached finish on their own time, so tests wait for
// the calls they expect.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/tempdir.h"

namespace testsupport {

class FakeBin {
 public:
  explicit FakeBin(std::string dir) : dir_(std::move(dir)) { std::filesystem::create_directories(dir_); }

  const std::string& dir() const { return dir_; }

  // Adds the program name; script runs after the call was recorded (for example to block or
  // to write something).
  void Add(const std::string& name, const std::string& script = "") const {
    std::string path = dir_ + "/" + name;
    WriteFile(path,
              "#!/bin/sh\nprintf '%s\\0' \"$@\" '" + std::string(1, kEnd) + "' >> '" + log(name) + "'\n" + script);
    ::chmod(path.c_str(), 0755);
  }

  // The calls of name so far, each the list of its arguments.
  std::vector<std::vector<std::string>> Calls(const std::string& name) const {
    std::vector<std::vector<std::string>> calls;
    std::string text = ReadFile(log(name));
    std::vector<std::string> args;
    for (size_t at = 0, nul; (nul = text.find('\0', at)) != std::string::npos; at = nul + 1) {
      std::string arg = text.substr(at, nul - at);
      if (arg == std::string(1, kEnd)) {
        calls.push_back(std::move(args));
        args.clear();
      } else {
        args.push_back(std::move(arg));
      }
    }
    return calls;
  }

  // Waits until name was called at least n times; false when that took longer than timeout.
  bool WaitCalls(const std::string& name, size_t n,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Calls(name).size() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  static constexpr char kEnd = '\x1e';  // the argument that closes one call in the log
  std::string log(const std::string& name) const { return dir_ + "/" + name + ".calls"; }
  std::string dir_;
};

}  // namespace testsupport
