// Errors are values: every fallible operation returns std::expected<T, Error>. The kind lets
// the HTTP layer map any error to its reply without looking at the text; wrapping adds context
// to the text and keeps the kind and the system error number.
#pragma once

#include <cerrno>
#include <expected>
#include <string>
#include <string_view>

namespace base {

enum class ErrKind { BadRequest, NoRoot, Outside, NotFound, Exists, Denied, Other };

struct Error {
  ErrKind kind = ErrKind::Other;
  std::string text;
  int code = 0;  // errno when the error came from the system, else 0

  // An error of kind Other (or the given kind) with a fixed text.
  static Error Make(std::string text, ErrKind kind = ErrKind::Other) { return {kind, std::move(text), 0}; }
  // A system error: the kind follows from the number (ENOENT NotFound, EEXIST and ENOTEMPTY
  // Exists, EACCES and EPERM Denied); the text is "<what>: <strerror>".
  static Error Sys(int code, std::string_view what);
  // The same error with "<context>: " put before its text.
  Error Wrap(std::string_view context) const;
  bool Is(ErrKind k) const { return kind == k; }
};

ErrKind KindOfErrno(int code);

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text, ErrKind kind = ErrKind::Other) {
  return std::unexpected(Error::Make(std::move(text), kind));
}
inline std::unexpected<Error> FailSys(int code, std::string_view what) {
  return std::unexpected(Error::Sys(code, what));
}
inline std::unexpected<Error> FailErrno(std::string_view what) { return FailSys(errno, what); }

}  // namespace base
