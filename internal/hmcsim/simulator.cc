// The simulated HMC's server: one thread per connection reading requests
// with Beast over TLS, so a delayed answer holds only its own connection.
#include "internal/hmcsim/simulator.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <mutex>
#include <pugixml.hpp>
#include <thread>

#include "internal/hmcsim/certificate.h"
#include "internal/hmcsim/gzip.h"

namespace vantrel::hmcsim {

// The key's presence decides: the first simulator to use the directory writes the pair, later ones
// load it. setupTLS writes the certificate before the key, so a key it wrote has its certificate
// beside it.
void SimulatorOptions::ShareCertificate(const std::string& dir) {
  const std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
  if (std::filesystem::exists(key)) {
    cert_file = cert;
    key_file = key;
  } else {
    cert_out = cert;
    key_out = key;
  }
}

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kLogonPath = "/rest/api/web/Logon";
constexpr std::string_view kWebNamespace =
    "http://www.ibm.com/xmlns/systems/power/firmware/web/mc/2012_10/";

std::string newToken() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  unsigned char raw[96];
  RAND_bytes(raw, sizeof raw);
  std::string t;
  // 256 is a multiple of 64, so four byte values map to each character and none is favoured; 96
  // bytes give 96 characters.
  for (unsigned char c : raw) t += kAlphabet[c % 64];
  return t;
}

// Drops a namespace prefix, so "web:UserID" and "UserID" compare equal whichever prefix the client
// chose.
std::string_view localName(std::string_view name) {
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Text of the first child element with that local name; a missing element reads as an empty
// string, just like an empty one.
std::string childText(const pugi::xml_node& parent, std::string_view name) {
  for (pugi::xml_node c : parent.children()) {
    if (c.type() == pugi::node_element && localName(c.name()) == name) return c.text().get();
  }
  return {};
}

// Whether an If-None-Match list names etag (weak or strong, or "*").
bool namesETag(std::string_view list, std::string_view etag) {
  // The quotes stay part of the tag: W/"a" becomes "a" with its quotes, while an unquoted a does
  // not match it.
  auto bare = [](std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (t.starts_with("W/")) t.remove_prefix(2);
    return t;
  };
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view t = bare(list.substr(0, comma));
    if (t == "*" || t == bare(etag)) return true;
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return false;
}

bool writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
  return static_cast<bool>(f);
}

}  // namespace

// Keys are the method, a space and the path without its query, so a prefix starts with the method:
// "GET /rest/api/pcm" sums the GETs below that path. An empty prefix sums them all.
int64_t Counters::Requests(const std::string& prefix) const {
  int64_t n = 0;
  for (const auto& [key, count] : requests) {
    if (key.starts_with(prefix)) n += count;
  }
  return n;
}

// State shared by the accept thread, one thread per connection and the public methods. The members
// above mu are set up by Start before its thread begins; those below change while requests run and
// need the lock.
struct Simulator::Impl {
  using Stream = ssl::stream<tcp::socket>;

  // The credentials are copied from opts, since o has been moved from by then. This relies on opts
  // being declared before user and password, as members are initialised in declaration order.
  explicit Impl(SimulatorOptions o) : opts(std::move(o)), user(opts.user), password(opts.password) {}

  SimulatorOptions opts;
  asio::io_context ioc;  // the executor of the sockets; all I/O is synchronous
  std::unique_ptr<ssl::context> tls;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread acceptThread;
  std::string caFile;
  std::string tempDir;
  int port = 0;
  std::string host;

  mutable std::mutex mu;  // guards everything below
  std::condition_variable stopCv;
  bool started = false;
  bool stopping = false;
  std::string user;
  std::string password;
  // Keyed by the whole target, query included; an entry here wins over the handler.
  std::map<std::string, SimResponse> routes;
  RouteHandler handler;
  // Searched in the order added; the first match is the one applied.
  std::vector<Fault> faults;
  SimDuration latency{0};
  SessionExpiry expiry;
  bool honourIfNoneMatch = true;
  struct Session {
    int64_t requests = 0;
    SteadyClock::time_point created;
  };
  std::map<std::string, Session> sessions;
  // Tokens of successful logons in order. They stay listed after log-off, expiry and a reset of
  // the counters.
  std::vector<std::string> issued;
  Counters counters;
  // The accept loop creates the entry, the connection's thread marks it done, and reapDone or Stop
  // joins the thread.
  struct Conn {
    std::thread thread;
    int fd = -1;
    bool done = false;
  };
  std::map<uint64_t, Conn> conns;
  // Numbers are not reused, so a finishing thread finds its own entry and not a successor's.
  uint64_t nextConn = 0;

  Status setupTLS();
  Status listen();
  void acceptLoop();
  void serve(uint64_t id, Stream& stream);
  bool handle(Stream& stream, const http::request<http::string_body>& req, bool reused);
  SimResponse logon(const std::string& body);
  std::optional<SimResponse> checkSession(const std::string& token, const std::string& key);
  // Called with mu held.
  void countFault(const std::string& kind, const std::string& key);
  std::optional<Fault> matchFault(std::string_view target, std::string_view method);
  // Waits until `t`, or less when the simulator stops (then false).
  bool waitUntil(SteadyClock::time_point t);
  void reapDone();
};

// Prepares the context that connections share and sets caFile to the certificate file a client can
// trust. The pair is loaded when a file is named, otherwise made for cert_hosts and written out.
Status Simulator::Impl::setupTLS() {
  tls = std::make_unique<ssl::context>(ssl::context::tls_server);
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  boost::system::error_code ec;
  // One name is enough to choose loading; if the other is empty, opening it fails and Start
  // returns that error instead of making a new pair.
  if (!opts.cert_file.empty() || !opts.key_file.empty()) {
    tls->use_certificate_chain_file(opts.cert_file, ec);
    if (ec) return Error(fmt::format("loading certificate {}: {}", opts.cert_file, ec.message()));
    tls->use_private_key_file(opts.key_file, ssl::context::pem, ec);
    if (ec) return Error(fmt::format("loading key {}: {}", opts.key_file, ec.message()));
    caFile = opts.cert_file;
    return Ok();
  }
  auto pem = MakeSelfSignedCertificate(opts.cert_hosts);
  if (!pem) return Error::Wrap("making certificate", pem.error());
  tls->use_certificate_chain(asio::buffer(pem->cert), ec);
  // Skipped when the certificate failed, so the check below reports the first error of the two
  // steps.
  if (!ec) tls->use_private_key(asio::buffer(pem->key), ssl::context::pem, ec);
  if (ec) return Error("using the made certificate: " + ec.message());
  caFile = opts.cert_out;
  if (caFile.empty()) {
    // mkdtemp writes the unique name over the X's in place, hence the mutable string. The
    // destructor removes this directory.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-hmcsim-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return Error("creating temporary directory: " + std::string(strerror(errno)));
    tempDir = tmpl;
    caFile = tempDir + "/ca.pem";
  }
  if (!writeFile(caFile, pem->cert)) return Error("writing certificate " + caFile);
  if (!opts.key_out.empty()) {
    // Mode 0600 lets only the owner read a newly created key file. A short write counts as a
    // failure, so a partial key is reported.
    const int fd = ::open(opts.key_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool written = fd >= 0 && ::write(fd, pem->key.data(), pem->key.size()) ==
                                        static_cast<ssize_t>(pem->key.size());
    if (fd >= 0) ::close(fd);
    if (!written) return Error("writing key " + opts.key_out);
  }
  return Ok();
}

Status Simulator::Impl::listen() {
  boost::system::error_code ec;
  tcp::resolver resolver(ioc);
  auto endpoints = resolver.resolve(opts.listen_host, std::to_string(opts.port),
                                    tcp::resolver::numeric_service, ec);
  if (ec || endpoints.empty()) {
    return Error(fmt::format("resolving {}: {}", opts.listen_host, ec ? ec.message() : "no address"));
  }
  // Only the first resolved address is used; a name with both an IPv4 and an IPv6 address is
  // served on one of them.
  tcp::endpoint ep = endpoints.begin()->endpoint();
  acceptor = std::make_unique<tcp::acceptor>(ioc);
  acceptor->open(ep.protocol(), ec);
  // Lets a restarted simulator bind its port again while old connections linger in TIME_WAIT.
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (ec) return Error("bind: " + ec.message());
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error("listen: " + ec.message());
  // Asked of the socket because port 0 in the options makes the system choose one.
  auto local = acceptor->local_endpoint();
  port = local.port();
  host = local.address().to_string();
  // The brackets keep the address apart from the port: "[::1]:8443".
  if (local.address().is_v6()) host = "[" + host + "]";
  return Ok();
}

// Collects the threads of ended connections, so a long run does not pile them up. They are joined
// after mu is released, so a socket still closing holds up no request.
void Simulator::Impl::reapDone() {
  std::vector<std::thread> finished;
  {
    std::lock_guard l(mu);
    for (auto it = conns.begin(); it != conns.end();) {
      if (it->second.done) {
        finished.push_back(std::move(it->second.thread));
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : finished) t.join();
}

void Simulator::Impl::acceptLoop() {
  for (;;) {
    tcp::socket sock(ioc);
    boost::system::error_code ec;
    acceptor->accept(sock, ec);
    {
      std::lock_guard l(mu);
      // The flag ends the loop, not the error: Stop sets it and then shuts the acceptor down to
      // wake accept.
      if (stopping) return;
    }
    if (ec) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // e.g. out of descriptors
      continue;
    }
    // An answer goes out as several TLS records; Nagle's algorithm would
    // hold the later ones back until the client acknowledges the first.
    sock.set_option(tcp::no_delay(true), ec);
    reapDone();
    // Stop may have begun during reapDone, so the flag is read again. Holding mu from here until
    // the thread is stored means Stop sees either no entry or a complete one, and a thread that
    // ends at once waits before marking itself done.
    std::lock_guard l(mu);
    if (stopping) return;
    uint64_t id = nextConn++;
    Conn& c = conns[id];
    // Taken before the socket moves into the thread; the descriptor keeps its number through the
    // move. Stop needs it to wake a blocked read.
    c.fd = sock.native_handle();
    c.thread = std::thread([this, id, s = std::move(sock)]() mutable {
      // The latency's timer fires when due, not up to the default 50 us
      // later.
      prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
      Stream stream(std::move(s), *tls);
      serve(id, stream);
      // Marked done while the descriptor is still open, so Stop never shuts
      // down a number the system has handed out again.
      std::lock_guard l(mu);
      conns[id].done = true;
      conns[id].fd = -1;
    });
  }
}

// Runs one connection: handshake, then requests in turn until the client closes, an error occurs
// or handle asks for the end. A failed handshake is not counted.
void Simulator::Impl::serve(uint64_t id, Stream& stream) {
  boost::system::error_code ec;
  stream.handshake(ssl::stream_base::server, ec);
  if (ec) return;
  {
    std::lock_guard l(mu);
    counters.tls_handshakes++;
  }
  // Lives across requests because a read may already take in bytes of the next one; a buffer per
  // request would lose them.
  boost::beast::flat_buffer buffer;
  // False for the first request and true for later ones, so dropped requests can be counted apart
  // by whether the connection had been used before.
  for (bool reused = false;; reused = true) {
    // A parser takes one message only, so each request gets a new one.
    http::request_parser<http::string_body> parser;
    parser.body_limit(16 * 1024 * 1024);
    http::read(stream, buffer, parser, ec);
    if (ec) break;
    const auto& req = parser.get();
    bool keep = false;
    // An exception leaving a thread would terminate the process; here it costs only this
    // connection.
    try {
      keep = handle(stream, req, reused);
    } catch (const std::exception&) {
      keep = false;
    }
    if (!keep || !req.keep_alive()) break;
  }
  stream.next_layer().shutdown(tcp::socket::shutdown_both, ec);
}

// A positive times is used up by one per match, zero is spent and a negative one never runs out:
// with times 2, the third request goes on to later faults. Returns a copy, as the list may change
// once mu is released.
std::optional<Fault> Simulator::Impl::matchFault(std::string_view target, std::string_view method) {
  for (auto& f : faults) {
    // The target includes the query, so a prefix can reach into it.
    if (f.times == 0 || !target.starts_with(f.path_prefix)) continue;
    if (!f.method.empty() && f.method != method) continue;
    if (f.times > 0) f.times--;
    return f;
  }
  return std::nullopt;
}

// Returns at once when t has passed or the simulator is stopping. Waiting releases mu, so a
// delayed answer blocks no other connection.
bool Simulator::Impl::waitUntil(SteadyClock::time_point t) {
  std::unique_lock l(mu);
  return !stopCv.wait_until(l, t, [this] { return stopping; });
}

// Answers 400 for a body that is not a LogonRequest, 401 for wrong credentials, and otherwise 200
// with a new token whose session is live before the client learns it. Parsing needs no shared
// state, so the lock is taken after it.
SimResponse Simulator::Impl::logon(const std::string& body) {
  pugi::xml_document doc;
  bool ok = static_cast<bool>(doc.load_buffer(body.data(), body.size()));
  pugi::xml_node root = doc.document_element();
  if (!ok || localName(root.name()) != "LogonRequest") {
    return {400, "text/plain", "malformed logon request\n"};
  }
  std::string u = childText(root, "UserID");
  std::string p = childText(root, "Password");
  std::lock_guard l(mu);
  if (!opts.accept_any_logon && (u != user || p != password)) {
    return {401, "text/html", "<html><body>Unauthorized: wrong user or password</body></html>\n"};
  }
  std::string token = newToken();
  sessions[token] = Session{0, SteadyClock::now()};
  issued.push_back(token);
  counters.logons++;
  // Taken after the insertion, so the new session counts towards the peak.
  counters.max_live_sessions = std::max(counters.max_live_sessions, static_cast<int64_t>(sessions.size()));
  return {200, "application/vnd.ibm.powervm.web+xml; type=LogonResponse",
          fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                      "<LogonResponse xmlns=\"{}\" xmlns:ns2=\"http://www.w3.org/XML/1998/namespace/k2\" "
                      "schemaVersion=\"V1_0\">\n"
                      "    <Metadata>\n        <Atom/>\n    </Metadata>\n"
                      "    <X-API-Session kb=\"ROR\" kxe=\"false\">{}</X-API-Session>\n"
                      "</LogonResponse>\n",
                      kWebNamespace, token)};
}

// Counts twice: under the kind alone, and under kind and request, such as "drop GET
// /rest/api/uom".
void Simulator::Impl::countFault(const std::string& kind, const std::string& key) {
  counters.faults[kind]++;
  counters.route_faults[kind + " " + key]++;
}

// No value means the session is valid and the request has been charged to it; otherwise the
// returned 401 is the answer.
std::optional<SimResponse> Simulator::Impl::checkSession(const std::string& token,
                                                         const std::string& key) {
  static const SimResponse unauthorized{401, "text/html",
                                        "<html><body>Unauthorized: no valid session</body></html>\n"};
  std::lock_guard l(mu);
  auto it = sessions.find(token);
  if (token.empty() || it == sessions.end()) return unauthorized;
  Session& s = it->second;
  // With after_requests 3, requests 0, 1 and 2 pass and the fourth finds 3 >= 3 and expires the
  // session. The age runs from logon, not from the last use. Zero switches either limit off.
  bool expired = (expiry.after_requests > 0 && s.requests >= expiry.after_requests) ||
                 (expiry.after.count() > 0 && SteadyClock::now() - s.created >= expiry.after);
  if (expired) {
    sessions.erase(it);
    counters.sessions_expired++;
    countFault("expiry", key);
    return unauthorized;
  }
  s.requests++;
  return std::nullopt;
}

// Takes one request from bookkeeping through fault, session check and route to the written answer.
// Returns true only when a complete answer went out, so the connection can carry another request;
// false makes serve close it.
bool Simulator::Impl::handle(Stream& stream, const http::request<http::string_body>& req,
                             bool reused) {
  // The latency runs from the request's arrival: the simulator's own work
  // happens within it, as an HMC's would, instead of adding to it.
  const SteadyClock::time_point arrived = SteadyClock::now();
  std::string method(req.method_string());
  std::string target(req.target());
  auto q = target.find('?');
  std::string path = target.substr(0, q);
  std::string query = q == std::string::npos ? "" : target.substr(q + 1);
  SimRequest sreq{method, path, query, {}, req.body()};
  for (const auto& f : req) {
    std::string name(f.name_string());
    // Lower case lets the lookups below use one spelling. When a header is repeated, the last
    // value stands.
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    sreq.headers[name] = std::string(f.value());
  }

  std::optional<Fault> fault;
  SimDuration delay;
  // Leaves the query out, so polls of one feed with moving time windows share a counter.
  const std::string key = method + " " + path;
  {
    // Everything is recorded before the delay, the session check and any drop, so requests that
    // get no answer are counted as well.
    std::lock_guard l(mu);
    counters.requests[key]++;
    counters.last_headers[key] = sreq.headers;
    const auto memento = sreq.headers.find("x-audit-memento");
    counters.audit_mementos[memento == sreq.headers.end() ? "" : memento->second]++;
    counters.in_flight++;
    counters.max_in_flight = std::max(counters.max_in_flight, counters.in_flight);
    // Uses up one of the fault's times even if the session check then denies the request.
    fault = matchFault(target, method);
    delay = latency;
    if (fault && fault->latency.count() > 0) {
      // Adds to the general latency: 100 ms there and 200 ms here delay the answer by 300 ms.
      delay += fault->latency;
      countFault("latency", key);
    }
    // Logon and log-off change only the session, so they are not counted as writes.
    const bool session = path == kLogonPath && (method == "PUT" || method == "DELETE");
    if (method != "GET" && method != "HEAD" && !session) counters.writes++;
    if (method == "PUT" && path == kLogonPath) {
      counters.logon_attempts++;
      counters.last_logon_body = req.body();
    }
  }
  // Lowers the count on each way out, exceptions included. Locals are destroyed in reverse order,
  // so a lock taken further down is released before this destructor takes mu; declared after such
  // a lock, it would lock mu twice.
  struct InFlight {
    Impl* impl;
    ~InFlight() {
      std::lock_guard l(impl->mu);
      impl->counters.in_flight--;
    }
  } inFlight{this};

  const SteadyClock::time_point due = arrived + delay;
  if (fault && fault->drop) {
    // A wait cut short by Stop is not counted as a drop.
    if (delay.count() > 0 && !waitUntil(due)) return false;
    std::lock_guard l(mu);
    countFault("drop", key);
    counters.route_faults[(reused ? "drop-reused " : "drop-final ") + key]++;
    return false;
  }

  SimResponse resp{404, "text/plain", "not found\n"};
  bool isLogon = path == kLogonPath;
  std::optional<SimResponse> denied;
  if (method == "GET") denied = checkSession(sreq.headers["x-api-session"], key);
  // A denial comes before a status fault, so a GET without a valid session sees 401 and the
  // fault's own status is not counted.
  if (denied) {
    resp = *denied;
  } else if (fault && fault->status != 0) {
    std::lock_guard l(mu);
    counters.faults["status"]++;
    counters.route_faults[fmt::format("status {} {}", fault->status, key)]++;
    resp = {fault->status, fault->content_type, fault->body};
  } else if (isLogon && method == "PUT") {
    resp = logon(req.body());
  } else if (isLogon && method == "DELETE") {
    std::lock_guard l(mu);
    // erase returns 0 or 1, so an unknown token closes nothing, yet the log-off is counted and
    // answered 204.
    counters.sessions_closed += static_cast<int64_t>(sessions.erase(sreq.headers["x-api-session"]));
    counters.logoffs++;
    resp = {204, "", ""};
  } else if (method == "GET") {
    std::optional<SimResponse> found;
    // The handler is copied under mu and called without it, so a slow one does not hold up other
    // connections, and one that calls back into the simulator does not deadlock.
    RouteHandler h;
    {
      std::lock_guard l(mu);
      if (auto it = routes.find(target); it != routes.end()) found = it->second;
      h = handler;
    }
    if (!found && h) found = h(sreq);
    if (found) resp = std::move(*found);
    // A fault that spoils the answer's body spoils its revalidation too.
    const bool spoiled = fault && (fault->truncate || fault->trickle.count() > 0);
    std::lock_guard l(mu);
    if (resp.status == 200 && !resp.etag.empty() && honourIfNoneMatch && !spoiled &&
        namesETag(sreq.headers["if-none-match"], resp.etag)) {
      // The right side is built completely before it is assigned, so the ETag taken out of resp
      // survives. The 304 carries it without a body.
      resp = {304, "", "", nullptr, std::move(resp.etag)};
      counters.not_modified[key]++;
    }
  } else {
    resp = {405, "text/plain", "method not allowed\n"};
  }

  http::response<http::string_body> res{static_cast<http::status>(resp.status), req.version()};
  if (!resp.content_type.empty()) res.set(http::field::content_type, resp.content_type);
  if (!resp.etag.empty()) res.set(http::field::etag, resp.etag);
  // Set after the answer's own headers, so a fault can override the content type or ETag.
  if (fault) {
    for (const auto& [k, v] : fault->headers) res.set(k, v);
  }
  std::string body = std::move(resp.body);
  auto ae = req.find(http::field::accept_encoding);
  if (ae != req.end() && ae->value().find("gzip") != boost::beast::string_view::npos &&
      body.size() >= opts.gzip_min_bytes && !body.empty()) {
    // Uses the handler's ready copy if there is one. An empty result leaves the body plain and
    // without the encoding header.
    std::string z = resp.gzipped ? *resp.gzipped : GzipCompress(body);
    if (!z.empty()) {
      body = std::move(z);
      res.set(http::field::content_encoding, "gzip");
    }
  }
  res.keep_alive(req.keep_alive());
  // Waits only for what is left of the latency: with 50 ms due and 20 ms spent on the work above,
  // 30 ms.
  if (delay.count() > 0 && !waitUntil(due)) return false;
  boost::system::error_code ec;

  if (fault && fault->trickle.count() > 0) {
    {
      std::lock_guard l(mu);
      countFault("trickle", key);
    }
    // A length far beyond what will ever come, so the client keeps reading.
    std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 1000000000000\r\n\r\n", resp.status,
                                   std::string(http::obsolete_reason(res.result())));
    // Written by hand, as the promised length matches no real body. One space follows per interval
    // until the client goes away or the simulator stops.
    asio::write(stream, asio::buffer(head), ec);
    while (!ec && waitUntil(SteadyClock::now() + fault->trickle)) asio::write(stream, asio::buffer(" ", 1), ec);
    return false;
  }
  if (fault && fault->truncate) {
    {
      std::lock_guard l(mu);
      countFault("truncate", key);
    }
    // A head that promises more than is sent, then the end of the connection.
    size_t declared = body.empty() ? 16 : body.size();
    // A 100-byte body is declared as 100 and sent as 50; an empty one is declared as 16, so the
    // client still misses bytes. After compression these are compressed bytes.
    res.set(http::field::content_length, std::to_string(declared));
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", resp.status,
                                   std::string(http::obsolete_reason(res.result())));
    for (const auto& f : res) head += fmt::format("{}: {}\r\n", std::string(f.name_string()), std::string(f.value()));
    head += "\r\n";
    head.append(body, 0, body.size() / 2);
    asio::write(stream, asio::buffer(head), ec);
    return false;
  }
  res.body() = std::move(body);
  // Sets the Content-Length from the body, which must therefore be in place already.
  res.prepare_payload();
  http::write(stream, res, ec);
  if (ec) return false;
  std::lock_guard l(mu);
  // Only fully written answers are timed; dropped, trickled and truncated ones would distort the
  // mean of answer_time over answered.
  counters.answer_time += SteadyClock::now() - arrived;
  counters.answered++;
  return true;
}

Simulator::Simulator(SimulatorOptions opts) : impl_(std::make_shared<Impl>(std::move(opts))) {}

// Stop joins the threads first, so none is running when the temporary directory goes.
Simulator::~Simulator() {
  Stop();
  if (!impl_->tempDir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(impl_->tempDir, ec);
  }
}

// The flag is set before the set-up, so a second call is refused, also after a failed first one.
// Returns the port really bound.
Result<int> Simulator::Start() {
  Impl& s = *impl_;
  {
    std::lock_guard l(s.mu);
    if (s.started) return Error("simulator already started");
    s.started = true;
  }
  if (auto st = s.setupTLS(); !st) return st.error();
  if (auto st = s.listen(); !st) return st.error();
  s.acceptThread = std::thread([&s] { s.acceptLoop(); });
  return s.port;
}

// Wakes whatever may block, then joins the accept thread and after it the connections. A call
// before Start or after an earlier Stop does nothing.
void Simulator::Stop() {
  Impl& s = *impl_;
  {
    std::lock_guard l(s.mu);
    if (!s.started || s.stopping) return;
    // Set under the same lock as the shutdowns, so a connection is either registered and shut down
    // here or refused by the accept loop. The shutdown makes a blocked read or write return.
    s.stopping = true;
    for (auto& [id, c] : s.conns) {
      if (!c.done && c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  // Ends latency and trickle waits early; they would otherwise hold up the joins for their full
  // time.
  s.stopCv.notify_all();
  if (s.acceptor) ::shutdown(s.acceptor->native_handle(), SHUT_RDWR);
  // Joined before the connections are gathered, so no entry is added or reaped while they are.
  if (s.acceptThread.joinable()) s.acceptThread.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard l(s.mu);
    for (auto& [id, c] : s.conns) {
      if (!c.done && c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
      threads.push_back(std::move(c.thread));
    }
  }
  // Joined without mu, because an ending thread takes it to mark itself done; holding it here
  // would deadlock.
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  std::lock_guard l(s.mu);
  // Cleared only after the joins, since each thread still writes to its entry at its end.
  s.conns.clear();
  if (s.acceptor) {
    boost::system::error_code ec;
    s.acceptor->close(ec);
  }
}

// These three read without the lock, as Start sets the values before any thread runs. Before Start
// the port is 0 and the file name is empty.
int Simulator::Port() const { return impl_->port; }
std::string Simulator::Address() const { return fmt::format("{}:{}", impl_->host, impl_->port); }
std::string Simulator::CAFile() const { return impl_->caFile; }

// Checked at the next logon; sessions already open go on.
void Simulator::SetCredentials(std::string user, std::string password) {
  std::lock_guard l(impl_->mu);
  impl_->user = std::move(user);
  impl_->password = std::move(password);
}

// The key must equal the request's target exactly, including its query and the order of its
// parameters. An existing answer is replaced.
void Simulator::SetRoute(std::string path_and_query, SimResponse resp) {
  std::lock_guard l(impl_->mu);
  impl_->routes[std::move(path_and_query)] = std::move(resp);
}

void Simulator::ClearRoutes() {
  std::lock_guard l(impl_->mu);
  impl_->routes.clear();
}

void Simulator::SetHandler(RouteHandler handler) {
  std::lock_guard l(impl_->mu);
  impl_->handler = std::move(handler);
}

// Goes to the end of the list, so an earlier fault that matches the same request is used first.
void Simulator::AddFault(Fault f) {
  std::lock_guard l(impl_->mu);
  impl_->faults.push_back(std::move(f));
}

void Simulator::ClearFaults() {
  std::lock_guard l(impl_->mu);
  impl_->faults.clear();
}

// Requests that have already read their delay keep it.
void Simulator::SetLatency(SimDuration d) {
  std::lock_guard l(impl_->mu);
  impl_->latency = d;
}

// Applies to live sessions too, as the limits are read at each check: one past the new limit
// expires at its next GET.
void Simulator::SetSessionExpiry(SessionExpiry e) {
  std::lock_guard l(impl_->mu);
  impl_->expiry = e;
}

void Simulator::HonourIfNoneMatch(bool honour) {
  std::lock_guard l(impl_->mu);
  impl_->honourIfNoneMatch = honour;
}

// Each client's next GET with its old token gets 401, as after a real expiry. The sessions count
// as expired, but no "expiry" fault is recorded.
void Simulator::ExpireSessions() {
  std::lock_guard l(impl_->mu);
  impl_->counters.sessions_expired += static_cast<int64_t>(impl_->sessions.size());
  impl_->sessions.clear();
}

Counters Simulator::GetCounters() const {
  std::lock_guard l(impl_->mu);
  Counters c = impl_->counters;
  // Filled in from the session map at each call, so the stored counters need not track it.
  c.live_sessions = static_cast<int64_t>(impl_->sessions.size());
  return c;
}

std::vector<std::string> Simulator::IssuedTokens() const {
  std::lock_guard l(impl_->mu);
  return impl_->issued;
}

void Simulator::ResetCounters() {
  std::lock_guard l(impl_->mu);
  // Requests still running will lower this count when they end. Reset to zero with two running, it
  // would end at -2, so it is carried over and the peaks restart from the present values.
  int64_t inFlight = impl_->counters.in_flight;
  impl_->counters = Counters{};
  impl_->counters.in_flight = inFlight;
  impl_->counters.max_in_flight = inFlight;
  impl_->counters.max_live_sessions = static_cast<int64_t>(impl_->sessions.size());
}

}  // namespace vantrel::hmcsim
