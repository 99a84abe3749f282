// Runs the built program as a user would, for end-to-end tests: arguments, environment,
// standard output and error captured, signals, exit status.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

class Process {
 public:
  // env entries replace or add to the test's own environment; an empty value sets the variable
  // empty (VANTRY_INTERNET_PROBES and VANTRY_UPDATE_MANIFEST mean "off" by that).
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }
  // The next line of standard output (without its line end), or none at the end or time-out.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The same for standard error.
  std::optional<std::string> ReadErrLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void Signal(int sig);
  // Waits for the end and gives the status and whatever output was left unread.
  Outcome Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  void pump(std::chrono::milliseconds timeout);
  std::optional<std::string> readLine(int& fd, std::string& buffer, std::chrono::milliseconds timeout);
  int pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string outBuf_, errBuf_;
  std::optional<int> status_;
};

// Starts, waits and gives the outcome.
Outcome Run(const std::string& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env = {});

}  // namespace testsupport
