// libcurl behind Transport: handle reuse per thread, the shared pool, time
// limits from the context, and the capped, transparently decoded body.
#include "internal/hmc/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

namespace vantrel::hmc {
namespace {

constexpr long kMaxPooledConnections = 64;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// The state every handle of one Transport shares. It outlives the Transport
// only while a thread that is exiting hands its handle back.
struct Transport::Shared {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  std::mutex mu;               // guards handles
  std::vector<CURL*> handles;  // every easy handle made for this transport

  Shared() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }

  ~Shared() {
    // No exchange runs any more: the Transport is gone and no thread holds it.
    for (CURL* h : handles) curl_easy_cleanup(h);
    curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[data].unlock();
  }

  CURL* newHandle() {
    CURL* h = curl_easy_init();
    std::lock_guard l(mu);
    handles.push_back(h);
    return h;
  }

  void release(CURL* h) {
    std::lock_guard l(mu);
    auto it = std::find(handles.begin(), handles.end(), h);
    if (it == handles.end()) return;
    handles.erase(it);
    curl_easy_cleanup(h);
  }
};

namespace {

// This thread's handles, one per live Transport; handed back when the thread
// ends. Entries of transports already destroyed are dropped unused (their
// owner cleaned the handle up).
struct ThreadHandles {
  struct Entry {
    Transport::Shared* key;
    std::weak_ptr<Transport::Shared> owner;
    CURL* handle;
  };
  std::vector<Entry> entries;

  ~ThreadHandles() {
    for (auto& e : entries) {
      if (auto s = e.owner.lock()) s->release(e.handle);
    }
  }

  CURL* get(const std::shared_ptr<Transport::Shared>& s) {
    std::erase_if(entries, [](const Entry& e) { return e.owner.expired(); });
    for (auto& e : entries) {
      if (e.key == s.get()) return e.handle;
    }
    CURL* h = s->newHandle();
    entries.push_back({s.get(), s, h});
    return h;
  }
};

thread_local ThreadHandles threadHandles;

// What the callbacks of one transfer work on.
struct Transfer {
  const Context* ctx;
  size_t max_body;
  HTTPResponse* resp;
  bool head_done = false;
  bool cut = false;  // the body reached max_body and the rest was refused
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string& body = t->resp->body;
  size_t room = t->max_body - std::min(t->max_body, body.size());
  if (len <= room) {
    body.append(data, len);
    return len;
  }
  // Keep what fits and stop the transfer: reading on would only cost time
  // and memory (a compressed answer can inflate to gigabytes).
  body.append(data, room);
  t->cut = true;
  return 0;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new head (after an interim 1xx one): its status line, without the
    // protocol version and the line end.
    t->head_done = false;
    auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    t->resp->status_line = std::string(rest);
  } else if (line == "\r\n" || line == "\n") {
    t->head_done = true;
  }
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

bool validHeaderValue(std::string_view h) {
  return h.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

Transport::Transport(TransportOptions opts) : opts_(std::move(opts)) {
  globalInit();
  shared_ = std::make_shared<Shared>();
}

Transport::~Transport() = default;

Result<HTTPResponse> Transport::Do(const Context& ctx, const HTTPRequest& req) {
  {
    CURLU* u = curl_url();
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, req.url.c_str(), 0);
    curl_url_cleanup(u);
    if (rc != CURLUE_OK) {
      return Error::WithDetail(std::string("invalid request URL: ") + curl_url_strerror(rc),
                               RequestNotCreated{});
    }
  }
  for (const auto& h : req.headers) {
    if (!validHeaderValue(h)) {
      // The name alone: the value may be the session token.
      return Error("invalid header field value for " + h.substr(0, h.find(':')));
    }
  }

  // The tighter of the exchange's limit and the context's deadline; with no
  // time left, nothing is sent.
  if (auto err = ctx.Err()) return *err;
  std::optional<Clock::duration> limit;
  if (opts_.timeout > Duration::zero()) limit = opts_.timeout;
  if (auto rem = ctx.Remaining()) {
    if (*rem <= Clock::duration::zero()) {
      return Error::WithDetail("context deadline exceeded", ContextError{true});
    }
    limit = limit ? std::min(*limit, *rem) : *rem;
  }

  HTTPResponse resp;
  Transfer t{&ctx, opts_.max_body, &resp};
  char errbuf[CURL_ERROR_SIZE] = {0};

  CURL* h = threadHandles.get(shared_);
  // reset keeps the handle's live connections and its share.
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The pool is shared by every worker: without this, each transfer would
  // trim it to libcurl's default of a few idle connections.
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, kMaxPooledConnections);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // the environment's proxies are not used
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // the token must not travel elsewhere
  if (opts_.insecure_skip_verify) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!opts_.ca_file.empty()) {
      curl_easy_setopt(h, CURLOPT_CAINFO, opts_.ca_file.c_str());
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
  }
  if (limit) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*limit).count();
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(ms, 1)));
  }

  curl_slist* headers = nullptr;
  for (const auto& line : req.headers) headers = curl_slist_append(headers, line.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (!req.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    }
  }

  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The handle must not keep pointers into this frame.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(headers);

  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.cut)) {
    resp.status = status;
    return resp;
  }
  Error cause("");
  if (auto err = ctx.Err()) {
    cause = *err;  // cancelled, or the deadline was the limit that struck
  } else {
    cause = Error(errbuf[0] != 0 ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }
  if (t.head_done && status != 0) {
    resp.status = status;
    resp.read_error = cause;
    return resp;
  }
  return cause;
}

}  // namespace vantrel::hmc
