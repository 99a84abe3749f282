// Test support for the suites of the archive producer and of its route: an archive read back by
// archive_readback.py (Python's zipfile or tarfile, and every installed archive tool), and what the
// process holds.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include <boost/json.hpp>

#include "support/tempdir.h"

namespace archive::testing {

namespace json = boost::json;

inline std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  return out;
}

// archive_readback.py's view of the archive at path: each entry by name, as "d <mtime>" for a folder and
// "f <size> <sha256> <mtime>" for a file; every installed tool must have accepted it.
inline std::map<std::string, std::string> ReadBack(const std::string& path, bool zip) {
  const std::string text =
      Shell(std::string("python3 ") + VANTRY_READBACK + " " + path + " " + (zip ? "zip" : "tar") + " 2>&1");
  std::map<std::string, std::string> out;
  json::value v;
  try {
    v = json::parse(text);
  } catch (const std::exception&) {
    ADD_FAILURE() << "readback: " << text;
    return out;
  }
  for (const auto& [tool, said] : v.at("tools").as_object()) {
    EXPECT_TRUE(said.at("ok").as_bool()) << tool << ": " << said.at("said").as_string();
  }
  for (const auto& e : v.at("entries").as_array()) {
    const auto& o = e.as_object();
    std::string name(o.at("name").as_string());
    std::string desc = o.at("type").as_string() == "d" ? "d " + std::to_string(o.at("mtime").as_int64())
                                                       : "f " + std::to_string(o.at("size").as_int64()) + " " +
                                                             std::string(o.at("sha256").as_string()) + " " +
                                                             std::to_string(o.at("mtime").as_int64());
    EXPECT_TRUE(out.emplace(name, desc).second) << "twice: " << name;
  }
  return out;
}

inline std::string Sha256(const std::string& bytes) {
  testsupport::TempDir t;
  testsupport::WriteFile(t / "f", bytes);
  std::string out = Shell("sha256sum " + (t / "f"));
  return out.substr(0, 64);
}

// The descriptors this process holds, and its threads.
inline int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}
inline int Threads() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace archive::testing
