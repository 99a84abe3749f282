#include "files/item.h"

#include "base/json.h"
#include "core/reply.h"
#include "paths/paths.h"

namespace server {

base::Result<itemRequest> readItem(http::Request& r) {
  BASE_ASSIGN_OR_RETURN(auto v, readJSON(r));
  itemRequest req;
  if (v.is_null()) return req;
  if (!v.is_object()) return base::Fail("the item request is not an object");
  base::ObjectReader in(v.get_object(), "item request");
  in.Str("root", req.Root)
      .Str("path", req.Path)
      .StrList("paths", req.Paths)
      .Str("name", req.Name)
      .Str("toRoot", req.ToRoot)
      .Str("toPath", req.ToPath)
      .Str("conflict", req.Conflict)
      .StrList("ids", req.IDs)
      .Bool("permanent", req.Forever);
  BASE_TRY(in.Done());
  return req;
}

base::Result<std::string> itemRel(std::string_view path, std::string_view refusal) {
  auto rel = paths::cleanRel(path);
  if (!rel && rel.error().Is(base::ErrKind::NotFound)) return rel;
  if (!rel || rel->empty()) return std::unexpected(badRequest(refusal));
  return rel;
}

}  // namespace server
