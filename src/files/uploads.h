// Resumable uploads: the tus 1.0.0 protocol (core, creation, creation-with-upload, termination,
// expiration, checksum with sha256) under /v1/uploads. An upload names its destination when it
// is made (root, path, name and conflict in Upload-Metadata, judged exactly as PUT /v1/file
// judges them), takes its bytes in pieces of any number of requests and, with the last byte,
// is put in place exactly as a finished PUT is.
//
// Its bytes and its small record wait in the shared folder's own hidden place, beside the bin
// (".vantry-helper-recycle/uploads": on the shared folder's volume, never listed, searched or
// counted, and untouched by the bin's deletes and purges), so they outlive a closed tab, a cut
// connection and a restarted helper. Each piece is flushed to disk before its reply gives the
// new offset, so a kill loses at most what was not answered. An upload belongs to the account
// that made it; any other account finds nothing there. One untouched for kUploadLifetime
// expires and is removed when it is next met or at the next start.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/timefmt.h"
#include "core/routes.h"
#include "files/folders.h"

namespace server {

// How long an upload waits for its next piece.
inline constexpr std::chrono::hours kUploadLifetime{24};
// Unfinished uploads one account may hold at once, over all its shared folders.
inline constexpr int kMaxOpenUploads = 32;

struct UploadDeps {
  FolderDeps folders;
  const base::Clock& now;
};

class UploadsArea : InFolders {
 public:
  explicit UploadsArea(const UploadDeps& deps) : InFolders(deps.folders), now(deps.now) {}
  void Register(Routes& routes);
  // Removes the expired uploads of every shared folder, and what a helper killed between the
  // two files of a new upload left; the start of serving runs it once.
  void SweepExpired() const;
  // Before anything else runs at start: the bytes of an upload whose placing a kill cut short,
  // under their temporary name beside the destination, go back to be staged, out of reach of
  // the sweeps of stale temporary names; SweepExpired then puts the upload in place.
  void KeepPlacing() const;

 private:
  struct Record;
  struct Found;
  void create(http::Request& r, http::Response& w);
  void one(http::Request& r, http::Response& w);
  void head(const Found& f, http::Response& w);
  void append(http::Request& r, http::Response& w, const Found& f);
  void finish(const files::Caller& caller, http::Response& w, const Found& f, int status);
  // Puts the whole upload id, claimed by the caller, in place in the folder at names, carrying
  // on from wherever an earlier attempt stopped; its reply entry.
  base::Result<base::json::object> complete(const Resolved& at, const paths::Dir& staging, const std::string& id) const;
  // An upload one request (or the start's sweep) works on alone, until the claim ends.
  struct Claim {
    const UploadsArea* area;
    std::string id;
    Claim(const UploadsArea* a, std::string i) : area(a), id(std::move(i)) {}
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim();
  };
  // None when another holds it.
  std::optional<Claim> claim(const std::string& id) const;
  void terminate(http::Response& w, const Found& f);
  // The upload the request's path names, when it is the caller's and has not expired;
  // otherwise the reply is written (404) and there is none.
  std::optional<Found> find(const http::Request& r, http::Response& w) const;
  // Receives the request's body as the piece at offset and moves offset past it; false when
  // it refused or failed, the reply then written.
  bool takePiece(http::Request& r, http::Response& w, const Found& f, std::int64_t& offset);
  // The caller's unfinished uploads over all the account's shared folders (expired ones go).
  int openUploads(const files::Caller& caller) const;
  // fn(shared folder, it opened, its staging folder, the names there) for every shared folder
  // with a staging folder.
  using StagingFn =
      std::function<void(const config::Root&, const paths::Root&, const paths::Dir&, const std::vector<std::string>&)>;
  void eachStaging(const StagingFn& fn) const;
  static base::Result<Record> loadRecord(const paths::Dir& staging, const std::string& file);
  bool expired(base::Time touched) const { return now() - touched >= kUploadLifetime; }

  const base::Clock& now;
  // Uploads a request is writing to or placing at this moment; a second piece for one of them
  // waits for the client to try again (423, as tus servers answer), never interleaves.
  mutable std::mutex busyMu_;
  mutable std::set<std::string, std::less<>> busy_;
};

}  // namespace server
