// Errors are values: every fallible operation returns std::expected<T, Error>. The kind lets
// the HTTP layer map any error to its reply without looking at the text; wrapping adds context
// to the text and keeps the kind, the system error number and the message.
#pragma once

#include <cerrno>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// Busy: the process or the system ran out of descriptors for now (EMFILE, ENFILE).
enum class ErrKind { BadRequest, NoRoot, Outside, NotFound, Exists, Denied, Busy, Other };

struct Error {
  ErrKind kind = ErrKind::Other;
  std::string text;
  int code = 0;  // errno when the error came from the system, else 0
  // The words a person is shown for a caller's mistake, set only where such an error is made
  // for a client (server::badRequest). The text is for the log and is never shown: a reply
  // takes this message or a fixed one for the kind.
  std::optional<std::string> message;

  Error() = default;
  Error(ErrKind kind, std::string text, int code = 0) : kind(kind), text(std::move(text)), code(code) {}

  // An error of kind Other (or the given kind) with a fixed text.
  static Error Make(std::string text, ErrKind kind = ErrKind::Other) { return {kind, std::move(text), 0}; }
  // A system error: the kind follows from the number (ENOENT NotFound, EEXIST and ENOTEMPTY
  // Exists, EACCES and EPERM Denied, EMFILE and ENFILE Busy); the text is "<what>: <strerror>".
  static Error Sys(int code, std::string_view what);
  // The same error with "<context>: " put before its text.
  Error Wrap(std::string_view context) const;
  bool Is(ErrKind k) const { return kind == k; }
};

ErrKind KindOfErrno(int code);

// A value or the Error that kept it from being made. [[nodiscard]]: a failure that nobody
// looks at is a failure reported as success. It is a std::expected in all but name, and a
// plain std::expected (as the monadic operations give) converts back into it.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(std::string text, ErrKind kind = ErrKind::Other) {
  return std::unexpected(Error::Make(std::move(text), kind));
}
inline std::unexpected<Error> FailSys(int code, std::string_view what) {
  return std::unexpected(Error::Sys(code, what));
}
inline std::unexpected<Error> FailErrno(std::string_view what) { return FailSys(errno, what); }

}  // namespace base

// Hands a failed Result or Status on to the caller unchanged and goes on when it holds a value:
//   BASE_TRY(reader.Done());            // a step whose value is not needed
//   auto v = readJSON(r); BASE_TRY(v);  // a value checked before it is used
// The enclosing function returns a Result or Status of any type.
#define BASE_TRY(expr)                                                                                         \
  do {                                                                                                         \
    if (auto&& base_try_result_ = (expr); !base_try_result_) return std::unexpected(base_try_result_.error()); \
  } while (0)

// Takes the value of a Result into a declaration or an assignment, or hands its failure on
// to the caller unchanged:
//   BASE_ASSIGN_OR_RETURN(auto dir, OpenDir(root, rel));
//   BASE_ASSIGN_OR_RETURN(entry.size, SizeOf(fd));
// The Result is moved from; the enclosing function returns a Result or Status of any type.
#define BASE_ASSIGN_OR_RETURN(lhs, expr) BASE_ASSIGN_OR_RETURN_1_(BASE_CONCAT_(base_aor_, __LINE__), lhs, expr)
#define BASE_ASSIGN_OR_RETURN_1_(tmp, lhs, expr)            \
  auto&& tmp = (expr);                                      \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
#define BASE_CONCAT_(a, b) BASE_CONCAT_1_(a, b)
#define BASE_CONCAT_1_(a, b) a##b
