// The typed adapter: body decoding with the route's own failure, the query readers, the
// outcome written in one place; and the body limit in front of every route.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/log.hpp"
#include "http/router.hpp"
#include "server/handler.hpp"
#include "server/server.hpp"

using namespace corvd;
using base::ErrorKind;

namespace {

// Requests go through a router in memory, and each test compares the recorded status, content
// type, body or log lines with fixed text. The fixture mounts small handlers by way of the typed
// or raw adapter, and Do builds a request, routes it and copies out what was written. Echo picks
// its outcome from the decoded body, so one handler yields a success and several failures. The
// counter calls is shared by all tests, so a test that checks it sets it to zero first. The last
// two tests need no fixture: one sends bodies through the full server's router, the other waits
// for background work.
struct Written {
  int status;
  std::string contentType;
  std::string body;
};

// Echo never reads tags; the member is there so that a body such as {"tags":"x"} has a wrongly
// typed field and fails to decode.
struct KindBody {
  std::string kind;
  std::vector<std::string> tags;
};
BOOST_DESCRIBE_STRUCT(KindBody, (), (kind, tags))

int calls = 0;

// The kind chooses the way out: quoted JSON text, a service error passed on as it is, a fixed
// reply with a hidden cause, or 201 with the path's id.
server::Result<server::Reply> Echo(const server::Ctx& c, KindBody b) {
  ++calls;
  if (b.kind == "missing") return std::unexpected(server::JSONText(ErrorKind::NotFound, "server not found"));
  if (b.kind == "store") return std::unexpected(base::Error("db: locked", ErrorKind::Busy));
  // The cause goes to the log alone; the client sees only "db error".
  if (b.kind == "broken")
    return std::unexpected(server::Plain(ErrorKind::Internal, "db error")
                               .Because(base::Error("sqlite: database disk image is malformed")));
  return server::Reply::JSON(boost::json::object{{"id", c.Param("id")}, {"kind", b.kind}}, 201);
}

struct QueryReply {
  std::string q;
  std::string absent;
  bool sw = false;
  bool on = false;
};
// The order given here is the order of the members in the reply, which the query test compares as
// text.
BOOST_DESCRIBE_STRUCT(QueryReply, (), (q, absent, sw, on))

server::Result<server::Reply> Queries(const server::Ctx& c, server::NoBody) {
  ++calls;
  return server::Reply::JSON(
      QueryReply{c.Query("q"), c.Query("absent"), c.QuerySwitch("sw"), c.QuerySwitchDefaultOn("on")});
}

// The status has to be set before the first byte of the body is written.
void Page(const server::Ctx& c, http::ResponseWriter& w) {
  w.WriteHeader(302);
  (void)w.Write(c.Param("id"));
}

class Adapter : public ::testing::Test {
 protected:
  Adapter() : srv_(server::Deps{}) {
    Mount("POST", "/echo/{id}", server::Typed(Echo));
    // The same handler with a failure of its own, so one bad body can be shown to give two
    // different replies.
    Mount("POST", "/echo2/{id}",
          server::Typed(Echo, server::JSONText(ErrorKind::InvalidArgument, "invalid request body")));
    Mount("GET", "/q", server::Typed(Queries));
    Mount("GET", "/raw/{id}", server::Raw(Page));
  }
  // The stored closure keeps a pointer to the fixture and its own copy of fn; srv_ is looked up
  // when a request arrives.
  void Mount(std::string_view method, std::string_view path, server::BoundHandler fn) {
    router_.Handle(method, path, [this, fn](http::ResponseWriter& w, http::Request& r) { fn(srv_, w, r); });
  }
  Written Do(const std::string& method, const std::string& target, std::string body = {}) {
    auto req = http::NewRequest(method, target, std::move(body));
    EXPECT_TRUE(req);
    http::ResponseRecorder w;
    router_.ServeHTTP(w, *req);
    return {w.status, std::string(w.headers.Get("Content-Type")), w.body};
  }
  // Declared before the router, so it is destroyed after it: the routes' closures refer to this
  // server.
  server::Server srv_;
  http::Router router_;
};

TEST_F(Adapter, BodiesAreDecodedAndOutcomesWritten) {
  calls = 0;
  // "KIND" fills the member kind although the case differs, and the unknown "extra" is ignored.
  auto ok = Do("POST", "/echo/s1", R"({"KIND":"a","extra":1})");
  EXPECT_EQ(ok.status, 201);
  EXPECT_EQ(ok.contentType, "application/json");
  EXPECT_EQ(ok.body, "{\"id\":\"s1\",\"kind\":\"a\"}\n");
  auto missing = Do("POST", "/echo/s1", R"({"kind":"missing"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"error\":\"server not found\"}\n");
  auto store = Do("POST", "/echo/s1", R"({"kind":"store"})");
  EXPECT_EQ(store.status, 503);
  EXPECT_EQ(store.body, "db: locked\n");
  // All three requests reached the handler, the two that ended in a failure included.
  EXPECT_EQ(calls, 3);
}

// A server failure keeps its fixed reply and logs its cause with the route; a client's failure
// logs nothing.
TEST_F(Adapter, ServerFailuresLogTheirCauseWithTheRoute) {
  std::vector<std::string> lines;
  // The sink refers to the local vector, so it has to be replaced before this test returns.
  base::log::SetSink([&](const std::string& l) { lines.push_back(l); });
  struct Case {
    const char* kind;
    int status;
    const char* body;
    const char* logged;  // "" for none
  } cases[] = {
      {"broken", 500, "db error\n",
       "rest: POST /echo/s1: 500 db error (cause: sqlite: database disk image is malformed)"},
      {"store", 503, "db: locked\n", "rest: POST /echo/s1: 503 db: locked"},
      {"missing", 404, "{\"error\":\"server not found\"}\n", ""},
  };
  for (const auto& c : cases) {
    // Emptied for each case, so that comparing the whole vector proves exactly one line or none.
    lines.clear();
    auto r = Do("POST", "/echo/s1", std::string(R"({"kind":")") + c.kind + "\"}");
    EXPECT_EQ(r.status, c.status) << c.kind;
    EXPECT_EQ(r.body, c.body) << c.kind;
    // The first character of logged decides: for "" it is the terminating zero, and an empty list
    // is expected.
    EXPECT_EQ(lines, *c.logged ? std::vector<std::string>{c.logged} : std::vector<std::string>{}) << c.kind;
  }
  base::log::SetSink({});
}

TEST_F(Adapter, ABodyThatDoesNotDecodeGetsTheRoutesFailureAndTheHandlerDoesNotRun) {
  calls = 0;
  // In turn: no body, no JSON, a number for a string, a string for a list, and an array where an
  // object is needed.
  for (const char* body : {"", "not json", R"({"kind":1})", R"({"tags":"x"})", "[1]"}) {
    auto plain = Do("POST", "/echo/s1", body);
    EXPECT_EQ(plain.status, 400) << body;
    EXPECT_EQ(plain.contentType, "text/plain; charset=utf-8");
    EXPECT_EQ(plain.body, "invalid request body\n") << body;
    auto quoted = Do("POST", "/echo2/s1", body);
    EXPECT_EQ(quoted.status, 400) << body;
    EXPECT_EQ(quoted.body, "{\"error\":\"invalid request body\"}\n") << body;
  }
  // Five bodies on two routes make ten requests, none of which got as far as Echo.
  EXPECT_EQ(calls, 0);
}

// A repeated parameter counts by its first value, so sw=true&sw=false reads as true. The switches
// compare exact lower-case words: "True" and "1" leave sw off, while "FALSE", "0" and "no" leave
// on switched on.
TEST_F(Adapter, QueryReaders) {
  struct Case {
    const char* query;
    const char* want;
  } cases[] = {
      {"", R"({"q":"","absent":"","sw":false,"on":true})"},
      {"?q=a&q=b&sw=true&on=false", R"({"q":"a","absent":"","sw":true,"on":false})"},
      {"?q=&sw=True&on=FALSE", R"({"q":"","absent":"","sw":false,"on":true})"},
      {"?sw=1&on=0&q=x%20y", R"({"q":"x y","absent":"","sw":false,"on":true})"},
      {"?sw=true&sw=false&on=no", R"({"q":"","absent":"","sw":true,"on":true})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Do("GET", std::string("/q") + c.query).body, std::string(c.want) + "\n") << c.query;
}

TEST_F(Adapter, RawHandlersWriteThemselves) {
  auto r = Do("GET", "/raw/abc");
  EXPECT_EQ(r.status, 302);
  // No line feed is added, unlike the replies the adapter writes.
  EXPECT_EQ(r.body, "abc");
}

// Over 4 MiB the router answers 413 before any handler reads the body.
TEST(BodyLimit, OverSizeBodiesAre413) {
  server::Deps deps;
  deps.version = "1.0.0";
  auto [router, srv] = server::New(std::move(deps));
  auto send = [&](std::string body) {
    auto req = http::NewRequest("POST", "/api/approvals/CORVD-AAAA/decision", std::move(body));
    EXPECT_TRUE(req);
    req->host = "localhost";
    req->peer.remoteAddr = "127.0.0.1:1";
    http::ResponseRecorder w;
    router->ServeHTTP(w, *req);
    return w;
  };
  // Well-formed JSON, so only its size can be at fault: 22 characters before the padding and 2
  // after it put it 24 bytes over the limit.
  std::string big = R"({"kind":"deny","pad":")" + std::string(http::kDefaultMaxBodyBytes, 'x') + "\"}";
  auto over = send(big);
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, "http: request body too large\n");
  // Within the limit the handler answers (here: no interception engine).
  auto within = send(R"({"kind":"deny"})");
  EXPECT_EQ(within.status, 503);
  EXPECT_EQ(within.body, "interception engine not active\n");
  // A body nested deeper than the parse limit is a body that does not decode.
  auto deep = send(R"({"kind":"deny","x":)" + std::string(200, '[') + std::string(200, ']') + "}");
  // The brackets balance, 200 opened and 200 closed, so the depth alone makes the decoding fail.
  EXPECT_EQ(deep.status, 400);
  EXPECT_EQ(deep.body, "invalid request body\n");
}

}  // namespace

namespace {

// Handlers' background work outlives the request and is waited for before the store goes.
TEST(ServerBackground, WaitBackgroundWaitsThenRefuses) {
  server::Server srv(server::Deps{});
  std::atomic<bool> done = false;
  ASSERT_TRUE(srv.Background().Go(std::chrono::seconds(5), [&](const base::Context&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    done = true;
  }));
  // The task sleeps 50 ms and the deadline is 5 s away, so true means the work ended, not that
  // time ran out.
  EXPECT_TRUE(srv.WaitBackground(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  EXPECT_TRUE(done);
  // Once the wait is over no new task is accepted, so none can start while the store is being
  // closed.
  EXPECT_FALSE(srv.Background().Go(std::nullopt, [](const base::Context&) {}));
}

}  // namespace
