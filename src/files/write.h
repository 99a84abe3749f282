// The writing side of the file service: uploads, new folders, renames (write.cpp), moves and
// copies (transfer.cpp). files::Writes does the work apart from HTTP; WritingArea's routes read
// the request, call it and answer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/routes.h"
#include "files/conflict.h"
#include "files/entry.h"
#include "files/folders.h"
#include "http/message.h"

namespace server {

namespace files {

// Where an upload goes, as judged before its body is read: the folder held open, the name
// asked for, the name chosen for it under mode, and the place of the folder in the shared
// folder.
struct UploadTarget {
  Resolved at;
  paths::Dir dir;
  std::string name, chosen;
  Conflict mode = Conflict::Fail;
};

// A move or a copy: items of the shared folder root into the folder toPath of the shared
// folder toRoot (root when empty), under mode; name, when not blank, is the new name of the
// one item.
struct Transfer {
  std::string root;
  std::vector<std::string> items;
  std::string toRoot, toPath, name;
  Conflict mode = Conflict::Fail;
};

class Writes : InFolders {
 public:
  explicit Writes(const FolderDeps& deps) : InFolders(deps) {}

  // Every refusal of an upload of a file named name into the folder path of the shared folder
  // rootID, before its body is read.
  base::Result<UploadTarget> TargetUpload(const Caller& caller, std::string_view rootID, std::string_view path,
                                          std::string_view name, Conflict mode) const;
  // Receives body as the file to, put in place in one step; its entry. A body cut short is a
  // bad request (kMsgUploadUnfinished), and leaves nothing behind.
  base::Result<Entry> Upload(const UploadTarget& to, http::BodyReader& body) const;
  // A new folder named name in the folder path of the shared folder rootID, under mode.
  base::Result<Entry> MakeFolder(const Caller& caller, std::string_view rootID, std::string_view path,
                                 std::string_view name, Conflict mode) const;
  // Renames the item path of the shared folder rootID to name, never over another item.
  base::Result<Entry> Rename(const Caller& caller, std::string_view rootID, std::string_view path,
                             std::string_view name) const;
  // Moves (moving) or copies the items, one after the other; the entries they got. Every check
  // that can refuse the whole request runs first; an error later ends it with what was done
  // before staying done.
  base::Result<std::vector<Entry>> MoveOrCopy(const Caller& caller, const Transfer& t, bool moving) const;
};

}  // namespace files

class WritingArea {
 public:
  explicit WritingArea(const FolderDeps& deps) : writes_(deps) {}
  void Register(Routes& routes);

 private:
  void writeFile(http::Request& r, http::Response& w);
  void createFolder(http::Request& r, http::Response& w);
  void rename(http::Request& r, http::Response& w);
  void move(http::Request& r, http::Response& w);
  void copy(http::Request& r, http::Response& w);
  void transfer(http::Request& r, http::Response& w, bool moving);

  files::Writes writes_;
};

}  // namespace server
