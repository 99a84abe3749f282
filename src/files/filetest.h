// Shared by the tests of the file routes: a service with one linked account, "l_a", helpers
// to share folders and call the routes as that account, and readers of the JSON replies.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "service/testing.h"

namespace server {

// Replies the writing routes share.
inline constexpr std::string_view kExists = "A file or folder with that name already exists";
inline constexpr std::string_view kNotFound = "The file or folder was not found";
inline constexpr std::string_view kBadName = "A name cannot be empty or contain / \\ : * ? \" < > |";

inline std::string enc(std::string_view s) { return QueryEscape(s); }

inline base::json::value parse(const http::ClientResponse& res) { return ParseBody(res); }

inline std::string message(const http::ClientResponse& res) {
  auto v = parse(res);
  if (!v.is_object() || !v.as_object().contains("customMessage")) return "";
  return std::string(v.as_object().at("customMessage").as_string());
}

// Moves this process into a mount namespace of its own, whose mounts never reach the system's.
// Only a process without threads can; tests call it in the child of a death test.
inline bool privateMounts() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

class FileService : public ::testing::Test {
 protected:
  FileService() { token = s.Link("l_a", "owner-a"); }

  std::string path(const std::string& rel) const { return s.dir() / rel; }
  std::string share(const std::string& folder, const std::string& name = "") {
    auto root = s.store().AddRoot(path(folder), name, "l_a");
    EXPECT_TRUE(root) << (root ? "" : root.error().text);
    return root ? root->ID : "";
  }
  http::ClientResponse call(std::string_view route, const std::string& root, const std::string& rel,
                            std::vector<http::ClientHeader> headers = {}, std::string extra = "",
                            std::string method = "GET") {
    headers.push_back(s.Bearer(token));
    return s.Do(method, fmt::format("/v1/{}?root={}&path={}{}", route, enc(root), enc(rel), extra), headers);
  }

  TestService s;
  std::string token;
};

}  // namespace server
