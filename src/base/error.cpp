/*
 * Builds errors from errno values and adds context to existing ones. ErrnoError picks a kind from
 * the number and takes the text from ErrnoText; Wrap puts a prefix in front of an error on its way
 * up and leaves the kind alone.
 */
#include "base/error.hpp"

#include <cerrno>
#include <cstring>

namespace corvd::base {

std::string_view KindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Unknown:
      return "unknown";
    case ErrorKind::NotFound:
      return "not found";
    case ErrorKind::AlreadyExists:
      return "already exists";
    case ErrorKind::InvalidArgument:
      return "invalid argument";
    case ErrorKind::PermissionDenied:
      return "permission denied";
    case ErrorKind::Busy:
      return "busy";
    case ErrorKind::Canceled:
      return "canceled";
    case ErrorKind::DeadlineExceeded:
      return "deadline exceeded";
    case ErrorKind::Unavailable:
      return "unavailable";
    case ErrorKind::Internal:
      return "internal";
    case ErrorKind::Unimplemented:
      return "unimplemented";
  }
  // Reached only by a value that is none of the enumerators.
  return "unknown";
}

Error Wrap(std::string_view prefix, const Error& cause) {
  std::string msg(prefix);
  msg += ": ";
  msg += cause.Message();
  return Error(std::move(msg), cause.Kind());
}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the message pointer. The system's messages carry errno texts
  // in lower case ("open x: no such file or directory").
  std::string text(strerror_r(err, buf, sizeof buf));
  // A capital followed by another capital stays, so a message that opens with an abbreviation is
  // not altered; "No such file" becomes "no such file".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error ErrnoError(std::string_view prefix, int err) {
  // Other errno values stay Unknown, so callers can tell them apart only by the text.
  ErrorKind kind = ErrorKind::Unknown;
  if (err == ENOENT)
    kind = ErrorKind::NotFound;
  else if (err == EEXIST)
    kind = ErrorKind::AlreadyExists;
  else if (err == EACCES || err == EPERM)
    kind = ErrorKind::PermissionDenied;
  else if (err == EINTR)
    kind = ErrorKind::Canceled;
  std::string msg(prefix);
  if (!msg.empty()) msg += ": ";
  msg += ErrnoText(err);
  return Error(std::move(msg), kind);
}

}  // namespace corvd::base
