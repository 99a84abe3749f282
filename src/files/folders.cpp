#include "files/folders.h"

#include "core/access.h"
#include "core/reply.h"
#include "paths/paths.h"

namespace server {

files::Caller CallerOf(const http::Request& r) { return files::Caller{linkOf(r)}; }

std::optional<config::Root> InFolders::rootFor(const files::Caller& caller, std::string_view id) const {
  auto root = cfg.Root(id);
  if (!root) return std::nullopt;
  const config::Link& link = caller.link;
  // A request without a link owns nothing, also not a folder stored without a link id.
  if (link.ID.empty() || root->LinkID != link.ID) return std::nullopt;
  return root;
}

base::Result<InFolders::Opened> InFolders::openFile(const files::Caller& caller, std::string_view id,
                                                    std::string_view path) const {
  BASE_ASSIGN_OR_RETURN(auto rel, paths::cleanRel(path));
  if (rel.empty()) return std::unexpected(badRequest("Choose a file"));
  BASE_ASSIGN_OR_RETURN(auto at, resolve(caller, id, rel));
  BASE_ASSIGN_OR_RETURN(auto file, paths::OpenRead(at.open, at.rel));
  if (file.info.IsFolder()) return std::unexpected(badRequest("Choose a file, not a folder"));
  return Opened{std::move(at), std::move(file)};
}

base::Result<Resolved> InFolders::resolve(const files::Caller& caller, std::string_view id,
                                          std::string_view rel) const {
  auto root = rootFor(caller, id);
  if (!root) return std::unexpected(errNoRoot);
  BASE_ASSIGN_OR_RETURN(auto canonical, paths::cleanRel(rel));
  BASE_ASSIGN_OR_RETURN(auto open, paths::Root::Open(root->Path, &ownState_));
  return Resolved{std::move(*root), std::move(canonical), std::move(open)};
}

}  // namespace server
