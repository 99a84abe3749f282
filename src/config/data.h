// The settings record as it lives in the settings file: the helper's identity, its port and
// backend address, the origins that may call it, the backend's keys, the shared folders, the
// linked accounts and the notices the backend has not yet received.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace config {

// A list that remembers whether it ever held anything: the file writes a list that never did
// as null and one that was emptied by removals as [].
template <typename T>
struct List : std::vector<T> {
  using std::vector<T>::vector;
  bool present = false;
  bool Null() const { return this->empty() && !present; }
  // Removes, keeping the order, every item for which drop gives true; drop sees each item
  // once, first to last.
  template <typename F>
  void RemoveIf(F drop) {
    if (std::erase_if(*this, drop) > 0) present = true;
  }
};

struct Root {
  std::string ID;
  std::string Name;
  std::string Path;
  std::string LinkID;
  bool operator==(const Root&) const = default;
};

struct Link {
  std::string ID;
  std::string OwnerID;
  std::string Workspace;
  std::string AccountName;
  std::string Email;
  std::string WorkspaceName;
  std::string Secret;
  std::optional<base::Time> LinkedAt;  // none: the zero time, written as 0001-01-01T00:00:00Z
  bool operator==(const Link&) const = default;
};

struct Notice {
  std::string Kind;  // "linked", "unlinked" or "share-removed"
  std::string LinkID;
  std::string Secret;
  std::string RootID;
  bool operator==(const Notice&) const = default;
};

inline constexpr int kDefaultPort = 47613;

struct Data {
  std::string HelperID;
  std::int64_t Port = 0;
  std::string APIBase;
  List<std::string> AllowedOrigins;
  List<std::string> PublicKeys;
  List<Root> Roots;
  List<Link> Links;
  std::vector<Notice> Pending;
  std::string AdminSecret;
  std::string Lang;
  std::optional<Link> OldLink;  // the single link of the older layout; read, never written
};

// The file's text: two-space indentation, keys in the record's order, no final line end.
std::string EncodeData(const Data& d);
// Reads the file's text; names match without regard to letter case, unknown keys are ignored.
base::Result<Data> DecodeData(std::string_view text);

}  // namespace config
