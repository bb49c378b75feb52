#pragma once
// Errors as values. An Error carries the message chain ("db: open write pool: <cause>")
// and a kind that survives wrapping, so callers can test for "no rows" or "canceled".
#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace corvd::base {

enum class ErrorKind {
  Unknown,
  NotFound,  // the store's no-rows error, a missing file or entry
  AlreadyExists,
  InvalidArgument,
  PermissionDenied,
  Busy,
  Canceled,
  DeadlineExceeded,
  Unavailable,
  Internal,
  Unimplemented,
};

std::string_view KindName(ErrorKind kind);

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Unknown)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& Message() const { return message_; }
  ErrorKind Kind() const { return kind_; }
  bool Is(ErrorKind kind) const { return kind_ == kind; }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::Unknown;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::Unknown) {
  return std::unexpected(Error(std::move(message), kind));
}

template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

template <typename... Args>
std::unexpected<Error> FailKind(ErrorKind kind, fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...), kind));
}

// "prefix: cause", keeping the cause's kind.
Error Wrap(std::string_view prefix, const Error& cause);
inline std::unexpected<Error> WrapFail(std::string_view prefix, const Error& cause) {
  return std::unexpected(Wrap(prefix, cause));
}

// The message of an errno value, as strerror gives it.
std::string ErrnoText(int err);
// An Error from errno with a prefix: "prefix: No such file or directory".
Error ErrnoError(std::string_view prefix, int err);

inline Status Ok() {
  return {};
}

}  // namespace corvd::base

template <>
struct fmt::formatter<corvd::base::Error> : fmt::formatter<std::string_view> {
  auto format(const corvd::base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
