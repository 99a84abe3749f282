// The recycle bin's routes: each reads its request, asks files::Bin and answers.
#include "files/recycle.h"

#include "core/reply.h"
#include "files/item.h"

namespace server {

namespace json = base::json;

namespace {

constexpr std::string_view kMsgSendPaths = "Send root and paths";
constexpr std::string_view kMsgSendIDs = "Send root and ids";

json::object itemsReply(json::array items) {
  json::object o;
  o["items"] = std::move(items);
  return o;
}

}  // namespace

void RecycleArea::Register(Routes& routes) {
  // The handlers capture this, so the area must stay at the same address for as long as the routes
  // can be called.
  routes.Add("POST", "/v1/delete", Check::Token, [this](auto& r, auto& w) { remove(r, w); });
  routes.Add("GET", "/v1/recycle", Check::Token, [this](auto& r, auto& w) { recycleList(r, w); });
  routes.Add("POST", "/v1/recycle/restore", Check::Token, [this](auto& r, auto& w) { recycleRestore(r, w); });
  routes.Add("POST", "/v1/recycle/purge", Check::Token, [this](auto& r, auto& w) { recyclePurge(r, w); });
}

void RecycleArea::remove(http::Request& r, http::Response& w) {
  auto req = readItem(r);
  if (!req) return failErr(w, badRequest(kMsgSendPaths));
  std::vector<std::string> items = std::move(req->Paths);
  // The single path counts only when the list is empty: {"path":"top.txt"} becomes a list of one.
  // With neither, the empty list still goes to the bin, which refuses it with a 400.
  if (items.empty() && !req->Path.empty()) items.push_back(req->Path);
  auto deleted = bin_.Delete(CallerOf(r), req->Root, items, req->Forever);
  if (!deleted) return failErr(w, deleted.error());
  json::object o;
  o["deleted"] = *deleted;
  o["permanent"] = req->Forever;
  writeJSON(w, 200, o);
}

void RecycleArea::recycleList(http::Request& r, http::Response& w) {
  auto records = bin_.List(CallerOf(r), r.Query("root"));
  if (!records) return failErr(w, records.error());
  json::array items;
  items.reserve(records->size());
  for (const auto& rec : *records) items.push_back(ToJSON(rec));
  writeJSON(w, 200, itemsReply(std::move(items)));
}

void RecycleArea::recycleRestore(http::Request& r, http::Response& w) {
  auto req = readItem(r);
  if (!req) return failErr(w, badRequest(kMsgChooseRestore));
  // An empty id list is refused by the bin, while ids that match no record give a 200 with no
  // items.
  auto restored = bin_.Restore(CallerOf(r), req->Root, req->IDs, conflictMode(req->Conflict));
  if (!restored) return failErr(w, restored.error());
  json::array items;
  // Entries are answered as they now stand on disk: under keep_both, report.pdf may come back as
  // "report (2).pdf".
  for (const auto& e : *restored) items.push_back(ToJSON(e));
  writeJSON(w, 200, itemsReply(std::move(items)));
}

void RecycleArea::recyclePurge(http::Request& r, http::Response& w) {
  auto req = readItem(r);
  // Must return before Purge: ids of the wrong type, such as {}, would otherwise risk passing for
  // an empty list, which empties the bin.
  if (!req) return failErr(w, badRequest(kMsgSendIDs));
  // Unlike in a restore, empty or absent ids mean every record in the bin.
  auto purged = bin_.Purge(CallerOf(r), req->Root, req->IDs);
  if (!purged) return failErr(w, purged.error());
  json::object o;
  o["purged"] = *purged;
  writeJSON(w, 200, o);
}

}  // namespace server
