// How handler outcomes go out: the three failure styles byte for byte, the one mapping of
// error kinds to statuses, and the reply forms.
#include "server/answer.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace corvd;
using base::ErrorKind;

namespace {

struct Written {
  int status;
  std::string contentType;
  std::string body;
};

Written Write(const server::Result<server::Reply>& r) {
  http::ResponseRecorder w;
  server::Answer(w, r);
  return {w.status, std::string(w.headers.Get("Content-Type")), w.body};
}

server::Result<server::Reply> Fail(server::Failure f) {
  return std::unexpected(std::move(f));
}

constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kJSON = "application/json";

TEST(FailureStyles, ByteForByte) {
  struct Case {
    server::Failure failure;
    int status;
    const char* contentType;
    std::string body;
  } cases[] = {
      {server::Plain(ErrorKind::Internal, "db error"), 500, kText, "db error\n"},
      // The fixed literal is the message quoted: 28 characters and a line feed.
      {server::JSONText(ErrorKind::NotFound, "server not found"), 404, kText, "{\"error\":\"server not found\"}\n"},
      // Quoting as "%q" does it: backslash escapes, \x for bad bytes and controls, printable
      // non-ASCII kept.
      {server::JSONText(ErrorKind::AlreadyExists, "name \"a\"\tb\x01\xFF caf\xC3\xA9 \xE2\x80\xA8"), 409, kText,
       "{\"error\":\"name \\\"a\\\"\\tb\\x01\\xff caf\xC3\xA9 \\u2028\"}\n"},
      {server::JSONObject(ErrorKind::InvalidArgument, "bad <input>"), 400, kJSON,
       "{\"error\":\"bad \\u003cinput\\u003e\"}\n"},
      {server::JSONObject(ErrorKind::Unavailable, "no vault", {{"code", "vault_locked"}, {"retry", 2}}), 503, kJSON,
       "{\"error\":\"no vault\",\"code\":\"vault_locked\",\"retry\":2}\n"},
      // A status no kind names.
      {server::JSONText(ErrorKind::Unavailable, "team service unreachable").WithStatus(502), 502, kText,
       "{\"error\":\"team service unreachable\"}\n"},
      // A service's error as it comes: its kind's status, its text.
      {base::Error("registry: server \"x\" not found", ErrorKind::NotFound), 404, kText,
       "registry: server \"x\" not found\n"},
  };
  for (const auto& c : cases) {
    auto w = Write(Fail(c.failure));
    EXPECT_EQ(w.status, c.status) << c.body;
    EXPECT_EQ(w.contentType, c.contentType) << c.body;
    EXPECT_EQ(w.body, c.body);
  }
}

TEST(FailureStyles, KindsMapToStatuses) {
  struct Case {
    ErrorKind kind;
    int status;
  } cases[] = {
      {ErrorKind::InvalidArgument, 400},
      {ErrorKind::PermissionDenied, 403},
      {ErrorKind::NotFound, 404},
      {ErrorKind::AlreadyExists, 409},
      {ErrorKind::Unimplemented, 501},
      {ErrorKind::Unavailable, 503},
      {ErrorKind::Busy, 503},
      {ErrorKind::DeadlineExceeded, 504},
      {ErrorKind::Internal, 500},
      {ErrorKind::Unknown, 500},
      {ErrorKind::Canceled, 500},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server::StatusOf(c.kind), c.status) << base::KindName(c.kind);
    EXPECT_EQ(Write(Fail(server::Plain(c.kind, "x"))).status, c.status) << base::KindName(c.kind);
  }
}

struct Item {
  std::string name;
  std::optional<std::string> note;
  std::vector<int> ids;
};
BOOST_DESCRIBE_STRUCT(Item, (), (name, note, ids))

TEST(Replies, Forms) {
  auto empty = Write(server::Reply::JSON(std::vector<Item>{}));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.contentType, kJSON);
  EXPECT_EQ(empty.body, "[]\n");
  EXPECT_EQ(Write(server::Reply::JSON(boost::json::value("a<b&c>"))).body, "\"a\\u003cb\\u0026c\\u003e\"\n");
  // Described structs in field order; an empty optional member is left out.
  EXPECT_EQ(Write(server::Reply::JSON(std::vector<Item>{{"a", std::nullopt, {}}, {"b", "n", {1, 2}}}, 201)).body,
            "[{\"name\":\"a\",\"ids\":[]},{\"name\":\"b\",\"note\":\"n\",\"ids\":[1,2]}]\n");
  EXPECT_EQ(Write(server::Reply::JSON(std::map<std::string, int>{{"b", 2}, {"a", 1}})).body, "{\"a\":1,\"b\":2}\n");
  auto bare = Write(server::Reply::Status(204));
  EXPECT_EQ(bare.status, 204);
  EXPECT_EQ(bare.body, "");
  EXPECT_EQ(bare.contentType, "");
  auto page = Write(server::Reply::Bytes(200, "text/html; charset=utf-8", "<p>x</p>"));
  EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
  EXPECT_EQ(page.body, "<p>x</p>");
  // What has no JSON form is written as null rather than losing the reply.
  EXPECT_EQ(Write(server::Reply::JSON(boost::json::value(std::numeric_limits<double>::infinity()))).body, "null\n");
}

}  // namespace
