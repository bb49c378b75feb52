/*
 * Turns the outcome of a request into an HTTP response. A Reply carries a status with JSON, raw
 * bytes or no body; a Failure carries an error kind, a message and the style in which to write it.
 * Answer chooses between them: a Reply writes itself, and a Failure goes to WriteFailure, which
 * works out the status and shapes the body.
 */
#include "server/answer.hpp"

#include "base/strings.hpp"
#include "http/reply.hpp"

namespace corvd::server {

Failure Plain(base::ErrorKind kind, std::string message) {
  return Failure(kind, FailStyle::Plain, std::move(message));
}

Failure JSONText(base::ErrorKind kind, std::string message) {
  return Failure(kind, FailStyle::JSONText, std::move(message));
}

Failure JSONObject(base::ErrorKind kind, std::string message, boost::json::object extra) {
  Failure f(kind, FailStyle::JSONObject, std::move(message));
  f.extra = std::move(extra);
  return f;
}

int StatusOf(base::ErrorKind kind) {
  switch (kind) {
    case base::ErrorKind::InvalidArgument:
      return 400;
    case base::ErrorKind::PermissionDenied:
      return 403;
    case base::ErrorKind::NotFound:
      return 404;
    case base::ErrorKind::AlreadyExists:
      return 409;
    case base::ErrorKind::Unimplemented:
      return 501;
    case base::ErrorKind::Busy:
    case base::ErrorKind::Unavailable:
      return 503;
    case base::ErrorKind::DeadlineExceeded:
      return 504;
    case base::ErrorKind::Canceled:
    case base::ErrorKind::Internal:
    case base::ErrorKind::Unknown:
      return 500;
  }
  // The listed kinds have all returned above; this answers for a value outside them.
  return 500;
}

int Failure::Status() const {
  // Zero means that no status was set: a NotFound failure then gives 404, while one with status
  // 410 keeps 410.
  return status != 0 ? status : StatusOf(kind);
}

void WriteFailure(http::ResponseWriter& w, const Failure& f) {
  const int status = f.Status();
  switch (f.style) {
    case FailStyle::Plain:
      http::WriteError(w, status, f.message);
      return;
    case FailStyle::JSONText:
      http::WriteError(w, status, "{\"error\":" + base::Quote(f.message) + "}");
      return;
    case FailStyle::JSONObject: {
      boost::json::object o;
      o["error"] = f.message;
      // Copied after "error" is set, so an extra member of that name replaces the message.
      for (const auto& m : f.extra) o[m.key()] = m.value();
      http::WriteJSON(w, status, o);
      return;
    }
  }
}

Reply Reply::JSON(boost::json::value v, int status) {
  Reply r;
  r.kind_ = Kind::JSON;
  r.status_ = status;
  r.json_ = std::move(v);
  return r;
}

Reply Reply::Status(int status) {
  Reply r;
  r.status_ = status;
  return r;
}

Reply Reply::Bytes(int status, std::string contentType, std::string body) {
  Reply r;
  r.kind_ = Kind::Bytes;
  r.status_ = status;
  r.contentType_ = std::move(contentType);
  r.bytes_ = std::move(body);
  return r;
}

void Reply::Write(http::ResponseWriter& w) const {
  switch (kind_) {
    case Kind::None:
      // The status goes out without a body.
      w.WriteHeader(status_);
      return;
    case Kind::JSON:
      http::WriteJSON(w, status_, json_);
      return;
    case Kind::Bytes:
      // The content type must be set before the head is written, and the head before the body.
      w.Header().Set("Content-Type", contentType_);
      w.WriteHeader(status_);
      (void)w.Write(bytes_);
      return;
  }
}

// The result is either a reply or a failure, so exactly one response is written.
void Answer(http::ResponseWriter& w, const Result<Reply>& r) {
  if (r)
    r->Write(w);
  else
    WriteFailure(w, r.error());
}

}  // namespace corvd::server
