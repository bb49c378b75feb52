/*
 * Send posts one message and hands what comes back to handlers_.onMessage; its status tells only
 * whether the exchange worked, so a JSON-RPC error answering the request still yields Ok. When the
 * answer is an event stream that ends before the reply, ResumeReply goes on from the same
 * EventCursor on the caller's thread. OnInitialized starts a second thread, which runs GetLoop
 * until it gives up or Close stops it. Both paths read through ReadEvents and pace themselves with
 * ReconnectDelay. mu_ guards the session id and protocol version; handlers_ has no lock, so Start
 * must come before Send and OnInitialized.
 */
#include "mcp/streamable_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "mcp/http_common.hpp"

namespace corvd::mcp {

namespace {

// Bounds what is read of an error answer, and of the answer to DELETE, whatever length the server
// sends.
constexpr std::size_t kErrorBodyLimit = std::size_t{64} * 1024;
// Close waits for the DELETE, so a server that does not answer must not hold it up for longer than
// this.
constexpr auto kDeleteTimeout = std::chrono::seconds(2);
// Back-off doubles the wait after each failure in a row, up to this (or the server's own
// retry time when that is longer).
constexpr std::chrono::milliseconds kMaxReconnectDelay{30000};
// Failures in a row (no event delivered) after which a stream is given up. A caller waits on
// a reply stream, so a server that went away fails the call after a few seconds; the GET
// stream runs in the background and tries longer.
constexpr int kMaxReplyResumeFailures = 2;
// With a base wait of 1000 ms and no event in between, the waits are 2, 4, 8 and 16 s; the fifth
// failure then ends the GET stream after about 30 s of waiting.
constexpr int kMaxStreamFailures = 5;

// Doubles the server's retry time, or fallback without one, once per failure. From 1000 ms, 3
// failures give 8000 ms; 5 reach 32000 and are cut to 30000. A retry time of 60000 raises the cap
// to itself, so it is used as it stands and never shortened.
std::chrono::milliseconds ReconnectDelay(const EventCursor& cursor, std::chrono::milliseconds fallback, int failures) {
  auto base = cursor.retry.value_or(fallback);
  auto cap = std::max(base, kMaxReconnectDelay);
  auto d = base;
  // The floor of 1 ms lets a base of zero grow too: 0, 1, 2, 4 and so on. Stopping at the cap
  // keeps a large failure count from overflowing the duration.
  for (int i = 0; i < failures && d < cap; ++i) d = std::max(d * 2, std::chrono::milliseconds(1));
  return std::min(d, cap);
}

// Statuses after which asking again may work.
bool WorthRetrying(int status) {
  // A 503 is tried again, while a 404 or 401 ends the resuming at once.
  return status == 408 || status == 409 || status == 429 || status >= 500;
}

bool IsEventStream(const http::Headers& h) {
  // A substring match, so that parameters after the type, as in "text/event-stream;
  // charset=utf-8", do not matter.
  return h.Get("Content-Type").find("text/event-stream") != std::string_view::npos;
}

// Shortens a body for use in an error message: at most 512 bytes, then without the line breaks at
// its end.
std::string Snippet(std::string_view body) {
  constexpr std::size_t kMax = 512;
  std::string s(body.substr(0, kMax));
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

base::Result<std::unique_ptr<StreamableHTTPClientTransport>> StreamableHTTPClientTransport::Create(
    StreamableHTTPClientOptions options) {
  auto u = boost::urls::parse_uri(options.url);
  // The test of u comes first because the later ones read the parsed URL, which exists only on
  // success.
  if (!u || (u->scheme() != "http" && u->scheme() != "https") || !u->has_authority() || u->host().empty()) {
    return base::FailKind(base::ErrorKind::InvalidArgument, "invalid MCP server URL \"{}\"", options.url);
  }
  // The constructor is private, which rules out std::make_unique here.
  return std::unique_ptr<StreamableHTTPClientTransport>(new StreamableHTTPClientTransport(std::move(options)));
}

StreamableHTTPClientTransport::StreamableHTTPClientTransport(StreamableHTTPClientOptions options)
    : options_(std::move(options)), sender_(options_.sender ? options_.sender : NewHTTPSender()) {
  // The stream context hangs off Background, not off a caller's context: the GET stream outlives
  // the call that started it and ends only through stopStream_.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  streamCtx_ = ctx;
  stopStream_ = cancel;
}

StreamableHTTPClientTransport::~StreamableHTTPClientTransport() {
  (void)Close();
}

base::Status StreamableHTTPClientTransport::Start(const base::Context&, TransportHandlers handlers) {
  // Stored without a lock and later read from the GET thread as well, so the handlers must not be
  // replaced once messages flow.
  handlers_ = std::move(handlers);
  return base::Ok();
}

std::string StreamableHTTPClientTransport::SessionId() const {
  std::lock_guard lk(mu_);
  return sessionId_;
}

// Builds a request with the headers known so far; before the server has named a session and
// OnInitialized has run, neither is set. Takes mu_, so the caller must not hold it.
http::ClientRequest StreamableHTTPClientTransport::NewRequest(std::string method) const {
  http::ClientRequest req;
  req.method = std::move(method);
  req.url = options_.url;
  std::lock_guard lk(mu_);
  if (!sessionId_.empty()) req.headers.Set(std::string(kSessionIdHeader), sessionId_);
  if (!protocolVersion_.empty()) req.headers.Set(std::string(kProtocolVersionHeader), protocolVersion_);
  return req;
}

void StreamableHTTPClientTransport::Remember(const http::Headers& h) {
  // An answer without the header, or with an empty one, leaves the known id in place; a different
  // id replaces it.
  if (auto id = h.Find(kSessionIdHeader); id && !id->empty()) {
    std::lock_guard lk(mu_);
    sessionId_ = std::string(*id);
  }
}

void StreamableHTTPClientTransport::OnInitialized(const std::string& protocolVersion) {
  {
    // The version is stored before the thread starts, so that the first GET already carries it.
    // The lock is dropped first because NewRequest takes it on that thread.
    std::lock_guard lk(mu_);
    protocolVersion_ = protocolVersion;
  }
  // joinable() stays true until Close joins the thread, even after GetLoop has returned, so a
  // second call does not start another one.
  if (options_.openGetStream && !closed_ && !getThread_.joinable()) {
    getThread_ = std::thread([this] { GetLoop(); });
  }
}

// Feeds chunks to a parser that moves cursor along, so the caller can resume from the last id
// after any outcome. Three ends are possible: the reply was found (gotReply), the body ended (an
// empty chunk, broke unset) or reading failed (broke set). With a null id no message counts as the
// reply, and the stream is read to its end.
StreamableHTTPClientTransport::ReadOutcome StreamableHTTPClientTransport::ReadEvents(HttpBody& body,
                                                                                     EventCursor& cursor,
                                                                                     const RequestId* id) {
  EventCursorParser parser(cursor);
  ReadOutcome out;
  for (;;) {
    auto chunk = body.Next();
    out.sawEvent = parser.SawEvent();
    if (!chunk) {
      out.broke = chunk.error();
      return out;
    }
    if (chunk->empty()) return out;
    parser.Feed(*chunk, [&](const StreamEvent& ev) {
      // Events of another type are skipped; returning true goes on with the next event of the
      // chunk.
      if (!ev.event.empty() && ev.event != "message") return true;
      auto m = DecodeMessage(ev.data, {.maxBytes = options_.maxMessageBytes});
      if (!m) {
        base::log::Debugf("mcp http: skipping an event that is no message: {}", m.error().error.message);
        return true;
      }
      // Worked out before the message is moved into the handler, after which *m can no longer be
      // inspected.
      bool mine = id && IsReply(*m) && MessageId(*m) == *id;
      if (handlers_.onMessage) handlers_.onMessage(std::move(*m));
      if (mine) out.gotReply = true;
      // False stops the parser at the reply, so events behind it in the same chunk are not
      // delivered.
      return !out.gotReply;
    });
    out.sawEvent = parser.SawEvent();
    // The reply ends what this stream is for; dropping the body closes it.
    if (out.gotReply) return out;
  }
}

base::Result<HttpReply> StreamableHTTPClientTransport::OpenStream(const base::Context& ctx, const EventCursor& cursor) {
  http::ClientRequest req = NewRequest("GET");
  req.headers.Set("Accept", "text/event-stream");
  if (!cursor.lastEventId.empty()) req.headers.Set("Last-Event-ID", cursor.lastEventId);
  return sender_->RoundTrip(ctx, req);
}

// Each round waits, reopens the stream from cursor and reads on. It returns Ok once ReadEvents has
// delivered the reply, and otherwise an error that tells apart a cancelled caller, a closed
// transport, a lost session and a server that cannot resume. broke carries the latest connection
// error, to be named if the attempts run out.
base::Status StreamableHTTPClientTransport::ResumeReply(const base::Context& ctx, const RequestId& id,
                                                        EventCursor& cursor, std::optional<base::Error> broke,
                                                        bool hadSession) {
  // Closing the transport ends the wait too, not only the caller.
  auto [rctx, stop] = base::WithCancel(ctx);
  auto onClose = streamCtx_.OnDone([stop = stop] { stop(); });
  // ctx is asked first, so a cancelled caller gets its own error. If only rctx is done, Close must
  // have stopped it through streamCtx_.
  auto ended = [&, &rctx = rctx]() -> std::optional<base::Error> {
    if (auto err = ctx.Err()) return err;
    if (rctx.Done()) return base::Error("streamable HTTP transport: closed", base::ErrorKind::Unavailable);
    return std::nullopt;
  };
  int failures = 0;
  for (;;) {
    if (auto err = ended()) return std::unexpected(*err);
    // Without an id the server gave nothing to resume from.
    if (cursor.lastEventId.empty()) {
      if (broke) return std::unexpected(*broke);
      return base::Fail("event stream ended before the reply", base::ErrorKind::Unavailable);
    }
    // With a base of 1000 ms the waits are 1 s and 2 s; a second failure in a row then ends the
    // call here.
    if (failures >= kMaxReplyResumeFailures) {
      return base::Fail(fmt::format("event stream ended before the reply: resuming failed {} times in a row{}",
                                    failures, broke ? ": " + broke->Message() : std::string()),
                        base::ErrorKind::Unavailable);
    }
    // A wait cut short goes back to the top, where ended() names the reason.
    if (!base::SleepFor(rctx, ReconnectDelay(cursor, options_.reconnectDelay, failures))) continue;
    auto reply = OpenStream(rctx, cursor);
    if (!reply) {
      if (auto err = ended()) return std::unexpected(*err);
      broke = reply.error();
      ++failures;
      continue;
    }
    Remember(reply->headers);
    if (reply->status != 200 || !IsEventStream(reply->headers)) {
      auto body = reply->ReadAll(kErrorBodyLimit);
      std::string text = body ? *body : std::string();
      // Only a request that belonged to a session can have lost it; NotFound lets the caller tell
      // this from other failures.
      if (reply->status == 404 && hadSession) {
        return base::Fail(fmt::format("session not found (HTTP 404): {}", Snippet(text)), base::ErrorKind::NotFound);
      }
      auto why = base::Error(fmt::format("resuming the reply: HTTP {}: {}", reply->status, Snippet(text)),
                             base::ErrorKind::Unavailable);
      if (!WorthRetrying(reply->status)) return std::unexpected(why);
      broke = why;
      ++failures;
      continue;
    }
    auto out = ReadEvents(*reply->body, cursor, &id);
    if (out.gotReply) return base::Ok();
    if (auto err = ended()) return std::unexpected(*err);
    // A connection that moved the stream on is progress, however it ended.
    failures = out.sawEvent ? 0 : failures + 1;
    // A clean end brings no error of its own, so the earlier reason is kept for the final message.
    if (out.broke) broke = out.broke;
  }
}

// Blocks until the exchange is over, including any resuming of the reply stream. Messages reach
// onMessage on the calling thread, before Send returns.
base::Status StreamableHTTPClientTransport::Send(const base::Context& ctx, const Message& msg) {
  if (closed_) return base::Fail("streamable HTTP transport: closed", base::ErrorKind::Unavailable);
  http::ClientRequest req = NewRequest("POST");
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json, text/event-stream");
  req.body = EncodeMessage(msg);
  const Request* request = std::get_if<Request>(&msg);
  // Read before the round trip, as Remember may store an id from this very answer. A 404 means a
  // lost session only if there was one beforehand.
  bool hadSession = !SessionId().empty();

  auto reply = sender_->RoundTrip(ctx, req);
  if (!reply) return std::unexpected(reply.error());
  Remember(reply->headers);

  if (reply->status == 202 || reply->status == 204) return base::Ok();
  if (reply->status >= 400) {
    auto body = reply->ReadAll(kErrorBodyLimit);
    std::string text = body ? *body : std::string();
    if (reply->status == 404 && hadSession) {
      return base::Fail(fmt::format("session not found (HTTP 404): {}", Snippet(text)), base::ErrorKind::NotFound);
    }
    // A JSON-RPC error in the body answers the request that caused it.
    if (auto m = DecodeMessage(text); request && m && std::holds_alternative<ErrorResponse>(*m)) {
      auto& err = std::get<ErrorResponse>(*m);
      // The error is given the request's id whatever id the body carried, so that the receiver can
      // match it to the waiting call.
      err.id = request->id;
      if (handlers_.onMessage) handlers_.onMessage(std::move(*m));
      return base::Ok();
    }
    return base::Fail(fmt::format("HTTP {}: {}", reply->status, Snippet(text)), base::ErrorKind::Unavailable);
  }

  if (IsEventStream(reply->headers)) {
    EventCursor cursor;
    auto out = ReadEvents(*reply->body, cursor, request ? &request->id : nullptr);
    if (out.gotReply) return base::Ok();
    // A notification or reply expects no answer, so the end of the stream completes it; only a
    // broken connection is an error.
    if (!request) return out.broke ? std::unexpected(*out.broke) : base::Ok();
    if (auto err = ctx.Err()) return std::unexpected(*err);
    // The server closed the reply stream early: it delivers the reply where the stream resumes.
    return ResumeReply(ctx, request->id, cursor, std::move(out.broke), hadSession || !SessionId().empty());
  }

  auto body = reply->ReadAll(options_.maxMessageBytes);
  if (!body) return std::unexpected(body.error());
  // A body of white space counts as empty, which is fine for a notification but not for a request.
  if (body->find_first_not_of(" \t\r\n") == std::string::npos) {
    if (request) return base::Fail("empty answer to a request", base::ErrorKind::Unavailable);
    return base::Ok();
  }
  auto parsed = base::json::Parse(*body, {.maxBytes = options_.maxMessageBytes});
  if (!parsed) return base::WrapFail("answer", parsed.error());
  std::vector<boost::json::value> items;
  // A batch arrives as an array and a lone message as an object; both become a list, so that one
  // loop handles them.
  if (parsed->is_array()) {
    for (auto& v : parsed->get_array()) items.push_back(std::move(v));
  } else {
    items.push_back(std::move(*parsed));
  }
  bool gotReply = false;
  for (const auto& v : items) {
    auto m = DecodeMessageValue(v);
    // An element that does not decode is skipped, so the rest of the batch still gets through.
    if (!m) continue;
    if (request && IsReply(*m) && MessageId(*m) == request->id) gotReply = true;
    if (handlers_.onMessage) handlers_.onMessage(std::move(*m));
  }
  // Checked after the loop: the other messages in the answer have been delivered even when this
  // fails.
  if (request && !gotReply) return base::Fail("the answer holds no reply to the request", base::ErrorKind::Unavailable);
  return base::Ok();
}

// Body of the GET thread. It keeps one cursor across connections, so each reopening asks for what
// follows the last event seen. An event resets both counters; a quiet end raises only the wait,
// never the count that gives the stream up.
void StreamableHTTPClientTransport::GetLoop() {
  EventCursor cursor;
  int failures = 0;  // in a row
  int quiet = 0;     // streams in a row that ended without an event
  std::string lastError;
  while (!closed_ && !streamCtx_.Done()) {
    auto reply = OpenStream(streamCtx_, cursor);
    if (!reply) {
      // Close cancels the request under way, and that is no failure to count.
      if (streamCtx_.Done()) return;
      ++failures;
      lastError = reply.error().Message();
    } else if (reply->status == 405) {
      // The server offers no stream of its own: never ask again.
      return;
    } else if (reply->status != 200 || !IsEventStream(reply->headers)) {
      auto body = reply->ReadAll(kErrorBodyLimit);
      ++failures;
      lastError = fmt::format("HTTP {}: {}", reply->status, Snippet(body ? *body : std::string()));
    } else {
      auto out = ReadEvents(*reply->body, cursor, nullptr);
      if (streamCtx_.Done()) return;
      if (out.sawEvent) {
        failures = 0;
        quiet = 0;
      } else if (out.broke) {
        ++failures;
        lastError = out.broke->Message();
      } else {
        // A server that closes at once, again and again, is asked less and less often.
        ++quiet;
      }
    }
    if (failures >= kMaxStreamFailures) {
      std::string why =
          fmt::format("the server's event stream failed {} times in a row; not reopening it: {}", failures, lastError);
      base::log::Warnf("mcp http: {}: {}", options_.url, why);
      if (options_.onGetStreamGivenUp) options_.onGetStreamGivenUp(why);
      return;
    }
    // Quiet ends lengthen the wait like failures: with a base of 1000 ms, 3 quiet streams and no
    // failure give 8 s.
    if (!base::SleepFor(streamCtx_, ReconnectDelay(cursor, options_.reconnectDelay, failures + quiet))) return;
  }
}

// The exchange lets the first call alone do the work; later ones return Ok at once. Must not be
// called on the GET thread, for instance from a handler it runs, because it joins that thread.
base::Status StreamableHTTPClientTransport::Close() {
  if (closed_.exchange(true)) return base::Ok();
  // The stop has to come before the join: GetLoop waits and reads under streamCtx_ and might
  // otherwise not return for a long time.
  stopStream_();
  if (getThread_.joinable()) getThread_.join();
  if (!SessionId().empty()) {
    http::ClientRequest req = NewRequest("DELETE");
    // streamCtx_ is already cancelled here, so the DELETE gets a context of its own with a time
    // limit. Its result is ignored.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kDeleteTimeout);
    if (auto r = sender_->RoundTrip(ctx, req); r) (void)r->ReadAll(kErrorBodyLimit);
  }
  // Comes last, when the GET thread is gone and can deliver no further message.
  if (handlers_.onClose)
    handlers_.onClose(base::Error("streamable HTTP transport closed", base::ErrorKind::Unavailable));
  return base::Ok();
}

}  // namespace corvd::mcp
