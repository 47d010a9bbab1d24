// The simulated HMC's HTTPS server: TLS on loopback with a certificate made
// at start, the logon exchange and its sessions, canned routes and a pluggable
// handler for the rest, fault injection and counters for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/result.h"
#include "internal/hmcsim/route.h"

namespace vantrel::hmcsim {

using SimDuration = std::chrono::milliseconds;

struct SimulatorOptions {
  std::string listen_host = "127.0.0.1";
  int port = 0;  // 0: any free port
  std::string user = "hscroot";
  std::string password;
  // Any user and password are accepted at logon (a replay of a capture).
  bool accept_any_logon = false;
  // Given certificate and key (PEM); when both are empty a self-signed
  // certificate is made at Start for cert_hosts.
  std::string cert_file;
  std::string key_file;
  // Where the made certificate is written; empty: a private temporary
  // directory, removed with the simulator.
  std::string cert_out;
  // Where the made certificate's private key is written (owner-only), so
  // that a second simulator, or this one started again on its port, can
  // serve the same certificate (cert_file, key_file) to clients that trust
  // one file; empty: not written.
  std::string key_out;
  std::vector<std::string> cert_hosts = {"localhost", "127.0.0.1"};
  // Answers at least this long are gzip-compressed for clients that accept it.
  size_t gzip_min_bytes = 1024;

  // Serves the certificate kept in `dir` (cert.pem, key.pem), making and
  // writing it there first when there is none: every simulator given the
  // same folder, at once or one after the other, serves one certificate.
  void ShareCertificate(const std::string& dir);
};

// A misbehaviour of the requests whose path and query start with
// path_prefix (and whose method is `method`, when set). The first fault that
// matches and has uses left applies.
struct Fault {
  std::string path_prefix{};
  std::string method{};  // empty: any
  int64_t times = -1;    // uses left; -1: unlimited
  SimDuration latency{0};  // wait before answering (cut short by Stop)
  bool drop = false;       // close the connection without an answer
  // Replace the answer (after the session check of a GET): 0 keeps it.
  int status = 0;
  std::string content_type{};
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};  // e.g. Location
  // Declare the full length, send half the body and close.
  bool truncate = false;
  // Send the head, then one byte of body every `trickle`, endlessly (until
  // Stop or the client leaves): an answer that never completes.
  SimDuration trickle{0};
};

// Sessions end after this many authenticated requests or this age; 0: never.
struct SessionExpiry {
  int64_t after_requests = 0;
  SimDuration after{0};
};

struct Counters {
  std::map<std::string, int64_t> requests;  // "GET /rest/api/uom/ManagedSystem" (no query)
  int64_t logon_attempts = 0;
  int64_t logons = 0;  // accepted
  int64_t logoffs = 0;
  // Requests that could change the HMC: every method but GET and HEAD, other
  // than the logon (PUT) and the log-off (DELETE) of the session path. A
  // read-only exporter sends none.
  int64_t writes = 0;
  int64_t live_sessions = 0;
  // The sessions the HMC ended by itself (SessionExpiry, ExpireSessions),
  // those a log-off closed (a DELETE naming a live session), and the most
  // that were open at once.
  int64_t sessions_expired = 0;
  int64_t sessions_closed = 0;
  int64_t max_live_sessions = 0;
  int64_t tls_handshakes = 0;
  int64_t in_flight = 0;
  int64_t max_in_flight = 0;
  // The time from each answered request's arrival to its answer's last
  // byte handed to the socket, summed over the answered requests: the
  // latency the HMC actually gave, on top of which the client's own time
  // shows.
  std::chrono::nanoseconds answer_time{0};
  int64_t answered = 0;
  // By kind: "latency", "drop", "status", "truncate", "trickle", "expiry".
  std::map<std::string, int64_t> faults;
  // The same by kind and route, "drop GET /rest/api/uom/ManagedSystem" (no
  // query); status faults with the status given, "status 500 GET /...". A
  // drop on a connection that already carried an answer is also counted
  // under "drop-reused": the exporter's client sends such a request once more,
  // on a new connection, instead of failing. "drop-final" counts the drops
  // that end their request for such a client: those on a new connection.
  std::map<std::string, int64_t> route_faults;
  // The 304 answers to If-None-Match, by "METHOD /path".
  std::map<std::string, int64_t> not_modified;
  std::string last_logon_body;
  // Every request by the value of its X-Audit-Memento header, the name the
  // HMC writes into its audit log ("" for requests without one).
  std::map<std::string, int64_t> audit_mementos;
  // The headers of the last request of each "METHOD /path" key, names in
  // lower case.
  std::map<std::string, std::map<std::string, std::string>> last_headers;

  // Requests whose "METHOD /path" key starts with `prefix` (e.g. "GET /rest/api/pcm").
  int64_t Requests(const std::string& prefix) const;
};

class Simulator {
 public:
  explicit Simulator(SimulatorOptions opts);
  ~Simulator();  // stops
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Makes or loads the certificate, binds and starts serving; the bound port.
  Result<int> Start();
  // Stops accepting, cuts every connection and waits for their threads.
  void Stop();

  int Port() const;
  // host:port as bound.
  std::string Address() const;
  // The PEM certificate clients trust (made or given).
  std::string CAFile() const;

  // Everything below is safe to call while requests are served.
  void SetCredentials(std::string user, std::string password);
  // A fixed answer to the authenticated GET of exactly `path_and_query`.
  void SetRoute(std::string path_and_query, SimResponse resp);
  void ClearRoutes();
  // Answers the authenticated GETs no canned route answers.
  void SetHandler(RouteHandler handler);
  void AddFault(Fault f);
  void ClearFaults();
  // Every answer leaves this long after its request arrived, plus any
  // fault's latency.
  void SetLatency(SimDuration d);
  void SetSessionExpiry(SessionExpiry e);
  // false: If-None-Match is ignored and every answer sent whole, its ETag
  // still included, as some HMCs and proxies do. true at start.
  void HonourIfNoneMatch(bool honour);
  // Ends every live session: the next GET with its token is answered 401.
  void ExpireSessions();

  Counters GetCounters() const;
  void ResetCounters();
  // Every session token handed out since Start, in order (kept across
  // ResetCounters), for tests that look for leaked tokens.
  std::vector<std::string> IssuedTokens() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantrel::hmcsim
