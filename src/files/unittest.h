// Shared by the unit suites of the file service's work apart from HTTP (files::Bin,
// files::Writes, files::Search): a temporary folder, settings with one linked account "l_a"
// and its Caller, the dependencies the domain classes take, and what a route would answer to a
// result (read through failErr, the one writer of error replies).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <stop_token>
#include <string>

#include "base/json.h"
#include "config/store.h"
#include "core/reply.h"
#include "files/folders.h"
#include "files/sweep.h"
#include "http/message.h"
#include "http/mime.h"
#include "paths/keepout.h"
#include "support/tempdir.h"

namespace server {

// What a reply to a result says: its status (200 for any success) and the message shown.
struct Answer {
  int status = 200;
  std::string message;
};

template <class T>
Answer answer(const base::Result<T>& r) {
  if (r) return {};
  http::RecordedResponse w;
  failErr(w, r.error());
  auto v = base::ParseJSON(w.Body());
  std::string shown;
  if (v && v->is_object() && v->as_object().contains("customMessage"))
    shown = std::string(v->as_object().at("customMessage").as_string());
  return {w.Status(), shown};
}

class FolderWork : public ::testing::Test {
 protected:
  FolderWork() : store(std::move(*config::Store::Open(dir / "settings/config.json"))) {
    caller.link.ID = "l_a";
    caller.link.OwnerID = "owner-a";
    EXPECT_TRUE(store->AddLink(caller.link));
  }

  std::string path(const std::string& rel) const { return dir / rel; }
  // Shares the folder rel with the account; its id.
  std::string share(const std::string& folder) {
    auto r = store->AddRoot(path(folder), "", caller.link.ID);
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
    return r ? r->ID : "";
  }
  FolderDeps deps() { return FolderDeps{*store, mime, ownState, &sweep, &stop}; }

  testsupport::TempDir dir;
  std::unique_ptr<config::Store> store;
  http::MimeTable mime;
  paths::KeepOut ownState;
  StaleSweep sweep{base::Now()};
  std::stop_source stopping;
  std::stop_token stop = stopping.get_token();
  base::Clock clock = [] { return base::Now(); };
  files::Caller caller;
};

}  // namespace server
