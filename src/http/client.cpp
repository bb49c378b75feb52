#include "http/client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace corvd::http {

namespace {

// What a response stream holds of a body its reader has not taken yet, at most (past one piece).
constexpr std::size_t kMaxBuffered = 64 << 10;

// Adds the certificates of an extra authority file to the ones curl already trusts.
CURLcode AddExtraAuthorities(CURL*, void* sslCtx, void* file) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
  if (X509_STORE_load_file(store, static_cast<const std::string*>(file)->c_str()) != 1) {
    ERR_clear_error();
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "GET" -> "Get", as transport errors name the request.
std::string MethodWord(std::string_view m) {
  std::string out(m);
  for (std::size_t i = 1; i < out.size(); ++i)
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  return out;
}

std::string_view TrimLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Lets a cancelling thread wake the transfer loop while the stream is alive.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
};

}  // namespace

// Connections kept between the requests of one client (and its copies): a request to a server
// reuses an idle connection to it, as browsers and the MCP SDKs do, instead of connecting anew.
// The connections live in the multi handle of each kept pair of handles, which one request at a
// time uses; only the DNS cache is shared. libcurl does not support a connection cache shared
// by transfers running on several threads at once (CURL_LOCK_DATA_CONNECT): one client used by
// many request threads (the guard's upstream) corrupted the heap that way under load.
struct ConnectionCache {
  ConnectionCache() : share(curl_share_init()) {
    if (!share) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &ConnectionCache::Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &ConnectionCache::Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~ConnectionCache() {
    for (const Handles& h : idle) {
      curl_easy_cleanup(h.easy);
      curl_multi_cleanup(h.multi);
    }
    if (share) curl_share_cleanup(share);
  }
  ConnectionCache(const ConnectionCache&) = delete;
  ConnectionCache& operator=(const ConnectionCache&) = delete;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<ConnectionCache*>(self)->locks[Slot(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<ConnectionCache*>(self)->locks[Slot(data)].unlock();
  }
  static std::size_t Slot(curl_lock_data data) {
    auto i = static_cast<std::size_t>(data);
    return i < kSlots ? i : 0;
  }

  // Handles of finished requests, kept for the next ones (a multi handle costs a socket pair).
  struct Handles {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
  };
  Handles Take() {
    {
      std::lock_guard lk(idleMu);
      if (!idle.empty()) {
        Handles h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return {curl_easy_init(), curl_multi_init()};
  }
  void Give(Handles h) {
    curl_easy_reset(h.easy);
    std::lock_guard lk(idleMu);
    if (idle.size() < kMaxIdleHandles) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h.easy);
    curl_multi_cleanup(h.multi);
  }

  static constexpr std::size_t kSlots = CURL_LOCK_DATA_LAST;
  static constexpr std::size_t kMaxIdleHandles = 4;
  CURLSH* share;
  std::mutex locks[kSlots];
  std::mutex idleMu;
  std::vector<Handles> idle;
};

struct ResponseStream::Impl {
  // Declared first so that it outlives the easy handle that uses it.
  std::shared_ptr<ConnectionCache> cache;
  base::Context ctx;
  std::string method;
  std::string url;
  std::string body;
  bool followRedirects = false;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headerList = nullptr;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  base::DoneRegistration reg;
  char errbuf[CURL_ERROR_SIZE] = {};

  int status = 0;
  Headers headers;
  bool headersDone = false;
  std::string buf;
  bool paused = false;  // by OnData, until buf has been taken
  bool done = false;
  CURLcode result = CURLE_OK;

  ~Impl() {
    reg.Release();
    {
      std::lock_guard lk(waker->mu);
      waker->multi = nullptr;
    }
    if (multi && easy) curl_multi_remove_handle(multi, easy);
    if (easy && multi && cache) {
      cache->Give({easy, multi});
    } else {
      if (easy) curl_easy_cleanup(easy);
      if (multi) curl_multi_cleanup(multi);
    }
    if (headerList) curl_slist_free_all(headerList);
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* self) {
    auto* im = static_cast<Impl*>(self);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      // A new response (after 1xx or a followed redirect) starts over.
      im->headers = Headers{};
      auto sp = line.find(' ');
      im->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    } else if (TrimLine(line).empty()) {
      bool interim = im->status >= 100 && im->status < 200 && im->status != 101;
      bool followed = im->followRedirects && im->status >= 300 && im->status < 400 && im->headers.Has("Location");
      if (!interim && !followed) im->headersDone = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      im->headers.Add(std::string(TrimLine(line.substr(0, colon))), std::string(TrimLine(line.substr(colon + 1))));
    }
    return size * n;
  }

  static size_t OnData(char* data, size_t size, size_t n, void* self) {
    auto* im = static_cast<Impl*>(self);
    im->headersDone = true;
    // A reader that has not taken what came stops the transfer rather than have it buffered
    // here: the sender waits, as it would for a slow network.
    if (im->buf.size() >= kMaxBuffered) {
      im->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    im->buf.append(data, size * n);
    return size * n;
  }

  base::Error Failure(std::string_view detail, base::ErrorKind kind) const {
    return base::Error(fmt::format("{} \"{}\": {}", MethodWord(method), url, detail), kind);
  }

  // Runs the transfer until pred holds or it ends.
  base::Status Pump(const std::function<bool()>& pred) {
    for (;;) {
      if (pred()) return {};
      if (done) {
        if (result == CURLE_OK) return {};
        std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
        base::ErrorKind kind = base::ErrorKind::Unavailable;
        if (result == CURLE_OPERATION_TIMEDOUT) {
          kind = base::ErrorKind::DeadlineExceeded;
          detail.insert(0, "timeout exceeded: ");
        }
        return std::unexpected(Failure(detail, kind));
      }
      if (auto err = ctx.Err()) return std::unexpected(Failure(err->Message(), err->Kind()));
      if (paused && buf.size() < kMaxBuffered) {
        // What libcurl held back may come now, through OnData.
        paused = false;
        curl_easy_pause(easy, CURLPAUSE_CONT);
        if (pred()) continue;
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) return std::unexpected(Failure(curl_multi_strerror(mc), base::ErrorKind::Internal));
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
        if (m->msg == CURLMSG_DONE) {
          done = true;
          result = m->data.result;
        }
      }
      // A transfer paused while its reader has since taken the buffer resumes at once: nothing
      // would wake the poll for it.
      if (pred() || done || (paused && buf.size() < kMaxBuffered)) continue;
      int fds = 0;
      curl_multi_poll(multi, nullptr, 0, 200, &fds);
    }
  }
};

ResponseStream::ResponseStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ResponseStream::~ResponseStream() = default;
int ResponseStream::StatusCode() const {
  return impl_->status;
}
const Headers& ResponseStream::Header() const {
  return impl_->headers;
}

base::Result<std::string> ResponseStream::Next() {
  auto& im = *impl_;
  if (auto st = im.Pump([&] { return !im.buf.empty(); }); !st) return std::unexpected(st.error());
  std::string out;
  out.swap(im.buf);
  return out;
}

base::Result<std::string> ResponseStream::ReadAll(std::size_t limit) {
  auto& im = *impl_;
  std::string all;
  bool tooLarge = false;
  auto st = im.Pump([&] {
    if (!im.buf.empty()) {
      all += im.buf;
      im.buf.clear();
    }
    tooLarge = all.size() > limit;
    return tooLarge;
  });
  if (!st) return std::unexpected(st.error());
  if (tooLarge) return std::unexpected(im.Failure("http: response body too large", base::ErrorKind::InvalidArgument));
  return all;
}

Client::Client(ClientOptions options) : options_(std::move(options)) {
  GlobalInit();
  cache_ = std::make_shared<ConnectionCache>();
}

base::Result<std::unique_ptr<ResponseStream>> Client::Open(const base::Context& ctx, const ClientRequest& req) const {
  auto im = std::make_unique<ResponseStream::Impl>();
  im->ctx = ctx;
  im->method = req.method.empty() ? "GET" : req.method;
  im->url = req.url;
  im->body = req.body;
  im->followRedirects = options_.followRedirects;
  if (auto err = ctx.Err()) return std::unexpected(im->Failure(err->Message(), err->Kind()));

  auto handles = cache_->Take();
  im->easy = handles.easy;
  im->multi = handles.multi;
  im->cache = cache_;
  if (!im->easy || !im->multi) return base::Fail("http: curl init failed", base::ErrorKind::Internal);
  CURL* e = im->easy;
  if (cache_->share) curl_easy_setopt(e, CURLOPT_SHARE, cache_->share);
  curl_easy_setopt(e, CURLOPT_URL, im->url.c_str());
  // The handle is reused for other requests: set or clear it every time.
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, req.pathAsIs ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, im->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &ResponseStream::Impl::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, im.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &ResponseStream::Impl::OnData);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, im.get());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout.count()));
  auto total = req.timeout.value_or(options_.timeout);
  if (total.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  if (options_.stallTimeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.stallTimeout.count()));
  } else {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, 0L);  // the handle is reused: clear an earlier setting
  }
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, options_.followRedirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(options_.maxRedirects));
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (!options_.unixSocketPath.empty()) curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, options_.unixSocketPath.c_str());
  if (!options_.userAgent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, options_.userAgent.c_str());
  // The handle is reused for other requests: set or clear the extra authorities every time.
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, options_.extraCAFile.empty() ? nullptr : &AddExtraAuthorities);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA,
                   options_.extraCAFile.empty() ? nullptr : const_cast<std::string*>(&options_.extraCAFile));
  // Loopback never goes through a proxy from the environment.
  {
    std::string noProxy = "localhost,127.0.0.1,::1";
    for (const char* var : {"NO_PROXY", "no_proxy"})
      if (const char* v = std::getenv(var); v && *v) noProxy += std::string(",") + v;
    curl_easy_setopt(e, CURLOPT_NOPROXY, noProxy.c_str());
  }

  const std::string& m = im->method;
  bool hasBody = !im->body.empty();
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (m == "POST" || hasBody || m == "PUT" || m == "PATCH") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, im->body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(im->body.size()));
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  bool hasType = false;
  auto addLine = [&](const std::string& k, const std::string& v) {
    if (EqualFold(k, "Content-Type")) hasType = true;
    std::string line = k;
    if (v.empty()) {
      line += ';';
    } else {
      line += ": ";
      line += v;
    }
    im->headerList = curl_slist_append(im->headerList, line.c_str());
  };
  for (const auto& [k, v] : req.headers) addLine(k, v);
  for (const auto& [k, v] : options_.headers) addLine(k, v);
  // No waiting for "100 Continue", and no form content type we were not asked for.
  im->headerList = curl_slist_append(im->headerList, "Expect:");
  if (!hasType) im->headerList = curl_slist_append(im->headerList, "Content-Type:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, im->headerList);

  curl_multi_add_handle(im->multi, e);
  im->waker->multi = im->multi;
  std::weak_ptr<Waker> weak = im->waker;
  im->reg = ctx.OnDone([weak] {
    if (auto w = weak.lock()) {
      std::lock_guard lk(w->mu);
      if (w->multi) curl_multi_wakeup(w->multi);
    }
  });

  auto* raw = im.get();
  if (auto st = raw->Pump([raw] { return raw->headersDone; }); !st) return std::unexpected(st.error());
  return std::make_unique<ResponseStream>(std::move(im));
}

base::Result<Response> Client::Do(const base::Context& ctx, const ClientRequest& req) const {
  auto stream = Open(ctx, req);
  if (!stream) return std::unexpected(stream.error());
  Response resp;
  resp.status = (*stream)->StatusCode();
  resp.headers = (*stream)->Header();
  auto body = (*stream)->ReadAll(options_.maxBodyBytes);
  if (!body) return std::unexpected(body.error());
  resp.body = std::move(*body);
  return resp;
}

base::Status Client::Stream(const base::Context& ctx, const ClientRequest& req,
                            const std::function<bool(const Response&)>& onHead,
                            const std::function<bool(std::string_view)>& onChunk) const {
  auto stream = Open(ctx, req);
  if (!stream) return std::unexpected(stream.error());
  Response head;
  head.status = (*stream)->StatusCode();
  head.headers = (*stream)->Header();
  if (onHead && !onHead(head)) return {};
  for (;;) {
    auto chunk = (*stream)->Next();
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->empty()) return {};
    if (onChunk && !onChunk(*chunk)) return {};
  }
}

}  // namespace corvd::http
