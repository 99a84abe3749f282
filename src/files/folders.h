// What the areas that act inside the caller's shared folders share (files, writing, recycle
// bin, search): which shared folder a request may use, a place inside it, and the media types
// their entries name.
#pragma once

#include <optional>
#include <stop_token>
#include <string_view>

#include "base/error.h"
#include "config/store.h"
#include "files/resolved.h"
#include "files/sweep.h"
#include "http/message.h"
#include "http/mime.h"
#include "paths/keepout.h"
#include "paths/pinned.h"

namespace server {

namespace files {

// Who a request acts for, as the token check resolved it: the link of the account that called
// (empty for a request that did not pass the check). A plain value, so the work of the file
// areas is reached without a request.
struct Caller {
  config::Link link;
};

}  // namespace files

// The caller of a request that passed the token check (linkOf).
files::Caller CallerOf(const http::Request& r);

struct FolderDeps {
  const config::Store& cfg;
  const http::MimeTable& mime;
  const paths::KeepOut& ownState;  // the helper's own folders, out of every route's reach
  StaleSweep* sweep = nullptr;     // the writing areas': stale temporary names go on first write
  // Requested when the service stops: long work (copies, removals) ends at its next step. Set
  // before serving, read by the handlers.
  const std::stop_token* stop = nullptr;
};

// The base of those areas; it holds no state of its own.
class InFolders {
 protected:
  explicit InFolders(const FolderDeps& deps)
      : cfg(deps.cfg), mime_(deps.mime), ownState_(deps.ownState), sweep_(deps.sweep), stop_(deps.stop) {}

  // The caller's shared folder with that id; none when there is none or another link owns it.
  std::optional<config::Root> rootFor(const files::Caller& caller, std::string_view id) const;
  // rootFor (errNoRoot when none), the containment check of rel (canonical or not) on the
  // disk as it is now (ErrOutside, NotFound, ...), then the shared folder opened for pinned
  // access, which keeps the helper's own folders out (NotFound).
  base::Result<Resolved> resolve(const files::Caller& caller, std::string_view id, std::string_view rel) const;
  // The file a read of the shared folder id and path names: resolved as above, opened following
  // links and confirmed inside the shared folder before a byte is read. A caller's mistake (no
  // path, a folder) is a bad request.
  struct Opened {
    Resolved at;
    paths::OpenFile file;
  };
  base::Result<Opened> openFile(const files::Caller& caller, std::string_view id, std::string_view path) const;
  // Before a write into folder: what a killed operation left there goes (see StaleSweep).
  void writingInto(const paths::Dir& folder) const {
    if (sweep_) sweep_->Once(folder);
  }

  // The service's stop, for the long work of a request; one never requested without it.
  std::stop_token stopToken() const { return stop_ ? *stop_ : std::stop_token{}; }

  const config::Store& cfg;
  const http::MimeTable& mime_;
  const paths::KeepOut& ownState_;
  StaleSweep* const sweep_;
  const std::stop_token* const stop_;
};

}  // namespace server
