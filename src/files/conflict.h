// Names for new items and what happens when the name is taken: the rules every writing
// operation shares (upload, new folder, rename, move, copy, restore). target decides a
// destination name from what the folder holds when it looks; place.h takes it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "paths/pinned.h"

namespace server {

// What a writing operation does when its destination name is taken.
enum class Conflict {
  Fail,      // refuse with Exists (409)
  Replace,   // the caller overwrites or removes what is there
  KeepBoth,  // take the first free numbered variant of the name
};

// "replace" and "keep_both", compared exactly; everything else, "" included, is Fail.
Conflict conflictMode(std::string_view mode);

inline constexpr std::string_view kMsgBadName = "A name cannot be empty or contain / \\ : * ? \" < > |";
inline constexpr std::string_view kMsgKeptName = "That name is kept by Vantry";

// The name trimmed of Unicode white space, or a BadRequest error with the message to show:
// kMsgBadName for an empty name, ".", "..", one holding / \ : * ? " < > | or a zero byte, or
// one that is not valid UTF-8 (an id built from it would name nothing);
// kMsgKeptName for the recycle bin's folder name in any letter case and for one of the
// helper's temporary names (paths::IsTempName). For a name a client types for a new item.
base::Result<std::string> validName(std::string_view name);

// For a name an item already has and keeps (a restore puts it back under its own name): any
// single component a request path reaches, never judged again by validName's rules, so a
// colon, a leading dot or spaces at either end stay. Refused with BadRequest: kMsgKeptName
// for one of the helper's temporary names, kMsgBadName for an empty name, ".", "..", or one
// holding a separator or a zero byte.
base::Status keepableName(std::string_view name);

// Whether name, in the folder whose id is folderRel, is the recycle bin's folder at the top of
// a shared folder (in any letter case): never the target of a move, copy, rename or restore,
// nor moved or renamed away, whatever the item is called.
bool keptName(std::string_view folderRel, std::string_view name);

// The first free numbered variant of name in folder: "report (2).pdf", "report (3).pdf", ...
// (the number goes before the extension; ".bashrc" gives " (2).bashrc"). Ends with the error
// of an examination that fails otherwise than by absence (a name too long for the volume).
base::Result<std::string> uniqueName(const paths::Dir& folder, std::string_view name);

// The destination name for name in folder under mode, as the folder is now: name itself when
// nothing has it or under Replace; under KeepBoth the first free variant; under Fail Exists.
base::Result<std::string> target(const paths::Dir& folder, std::string_view name, Conflict mode);

}  // namespace server
