#include "base/error.h"

#include <cstring>

namespace base {

ErrKind KindOfErrno(int code) {
  switch (code) {
    case ENOENT: return ErrKind::NotFound;
    case EEXIST:
    case ENOTEMPTY: return ErrKind::Exists;
    case EACCES:
    case EPERM: return ErrKind::Denied;
    case EMFILE:
    case ENFILE: return ErrKind::Busy;
    default: return ErrKind::Other;
  }
}

Error Error::Sys(int code, std::string_view what) {
  std::string text(what);
  text += ": ";
  text += std::strerror(code);
  return {KindOfErrno(code), std::move(text), code};
}

Error Error::Wrap(std::string_view context) const {
  Error e = *this;
  e.text = std::string(context) + ": " + text;
  return e;
}

}  // namespace base
