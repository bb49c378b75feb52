#pragma once
// What a REST handler returns and how it goes out: a Reply on success, a Failure otherwise.
// Failures come in the three styles the clients read:
//   Plain      a plain text: "db error"
//   JSONText   a plain text that reads as a JSON object: {"error":"server not found"},
//              the message quoted with backslash escapes as the clients' "%q" writes it
//   JSONObject a JSON reply holding "error" (and, where a route says so, more members)
// Every style ends with one line feed. The status comes from the failure's kind, mapped in
// StatusOf alone; a failure names a status itself only where no kind says it (a failing peer: 502).
#include <boost/describe.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <boost/mp11/algorithm.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.hpp"
#include "http/response_writer.hpp"

namespace corvd::server {

enum class FailStyle { Plain, JSONText, JSONObject };

struct Failure {
  base::ErrorKind kind = base::ErrorKind::Internal;
  FailStyle style = FailStyle::Plain;
  std::string message;
  // JSONObject only: members after "error", in this order.
  boost::json::object extra;
  // 0: the kind's status.
  int status = 0;
  // What went wrong behind the answer, for the daemon's log; never sent.
  std::string cause;

  Failure() = default;
  Failure(base::ErrorKind k, FailStyle s, std::string m) : kind(k), style(s), message(std::move(m)) {}
  // An error of a service, answered as a plain text with its message and its kind's status.
  Failure(const base::Error& err) : kind(err.Kind()), message(err.Message()) {}  // NOLINT: implicit on purpose

  // The same failure answered with status s (for statuses no kind names).
  Failure WithStatus(int s) && {
    status = s;
    return std::move(*this);
  }
  // The same failure with the error that led to it: the reply keeps its own text, the log
  // line of a server failure (5xx) names the error.
  Failure Because(const base::Error& err) && {
    cause = err.Message();
    return std::move(*this);
  }
  int Status() const;
};

Failure Plain(base::ErrorKind kind, std::string message);
Failure JSONText(base::ErrorKind kind, std::string message);
Failure JSONObject(base::ErrorKind kind, std::string message, boost::json::object extra = {});

// The one mapping of error kinds to HTTP statuses.
int StatusOf(base::ErrorKind kind);

// The bytes and content type a failure is answered with.
void WriteFailure(http::ResponseWriter& w, const Failure& f);

namespace detail {
template <class T>
struct IsOpt : std::false_type {};
template <class T>
struct IsOpt<std::optional<T>> : std::true_type {};
}  // namespace detail

// A reply body as JSON: described structs member by member in field order, with a member of
// type std::optional left out when empty; lists and tables element by element; anything
// else (texts, numbers, the store's nullable columns) as boost::json::value_from writes it.
template <class T>
boost::json::value ToJSON(const T& v) {
  if constexpr (boost::describe::has_describe_members<T>::value) {
    boost::json::object o;
    using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
    boost::mp11::mp_for_each<Members>([&](auto d) {
      const auto& m = v.*d.pointer;
      if constexpr (detail::IsOpt<std::remove_cvref_t<decltype(m)>>::value) {
        if (m) o[d.name] = ToJSON(*m);
      } else {
        o[d.name] = ToJSON(m);
      }
    });
    return o;
  } else if constexpr (requires {
                         typename T::value_type;
                         v.begin();
                       } &&
                       !std::is_convertible_v<T, std::string_view> && !std::is_convertible_v<T, boost::json::value>) {
    if constexpr (requires { typename T::mapped_type; }) {
      boost::json::object o;
      for (const auto& [k, e] : v) o[k] = ToJSON(e);
      return o;
    } else {
      boost::json::array a;
      for (const auto& e : v) a.push_back(ToJSON(e));
      return a;
    }
  } else {
    return boost::json::value_from(v);
  }
}

class Reply {
 public:
  // The value through the house JSON writer: "application/json", one trailing line feed.
  static Reply JSON(boost::json::value v, int status = 200);
  // A described struct, a list or a table of them (see ToJSON), written by the same writer.
  template <class T>
  requires(!std::is_convertible_v<T, boost::json::value>) static Reply JSON(const T& v, int status = 200) {
    return JSON(ToJSON(v), status);
  }
  // The bare status, no body.
  static Reply Status(int status);
  // A body that is not JSON (a page, a file).
  static Reply Bytes(int status, std::string contentType, std::string body);

  int status() const { return status_; }
  void Write(http::ResponseWriter& w) const;

 private:
  enum class Kind { None, JSON, Bytes };
  Kind kind_ = Kind::None;
  int status_ = 200;
  boost::json::value json_;
  std::string contentType_;
  std::string bytes_;
};

template <class T>
using Result = std::expected<T, Failure>;

// Writes a handler's outcome.
void Answer(http::ResponseWriter& w, const Result<Reply>& r);

}  // namespace corvd::server
