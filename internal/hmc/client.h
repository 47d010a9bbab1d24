// The HMC session client: one authenticated REST session shared by every
// task, renewed on the fly when the HMC expires it, and the HTTPS transport
// that carries the logon, the log-off and the authenticated GETs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/parse.h"
#include "internal/base/result.h"
#include "internal/log/log.h"

namespace vantrel::hmc {

// The most of any answer's body that is read (counted after decompression);
// the rest is dropped without an error.
inline constexpr size_t maxResponseBytes = 8388608;

// What the client saw of one HTTP exchange with the HMC, whatever it was for.
struct RequestFacts {
  std::string_view Method;  // "GET", "PUT" or "DELETE"
  std::string_view Path;    // path and query as sent, without the origin
  int Status = 0;           // 0 when no answer came
  size_t Bytes = 0;         // body bytes received, after decoding
  Duration Elapsed{0};
  std::string_view HMC;  // host:port
};

// Called once per exchange, on the thread that made it, after its answer
// (or failure); several threads may call it at once.
using RequestObserver = std::function<void(const RequestFacts&)>;

// One answer of the HMC as a capture keeps it (vantrel -capture): never a
// request's headers or body, and no body for the logon, whose answer holds
// the session token.
struct ExchangeRecord {
  std::string_view Method;
  std::string_view Path;  // path and query as sent, without the origin
  int Status = 0;
  std::string_view ContentType;
  std::string_view ETag;
  std::string_view Body;  // decoded
};

// Called, like the observer, once per exchange that got an answer.
using ExchangeRecorder = std::function<void(const ExchangeRecord&)>;

// The path as the debug log shows it: the query's parameters other than
// the sample window's (StartTS, EndTS) keep their names only, since a query
// that comes from a link of the HMC may carry anything.
std::string LoggedPath(std::string_view path);

struct Options {
  std::string Host;  // inserted verbatim: an IPv6 address carries its brackets
  int64_t Port = 0;
  std::string User;
  std::string Password;
  // When set, each logon attempt takes the password from it instead (a
  // password file read again, so that a rotated password needs no restart).
  // A failure is a failed attempt that sends nothing.
  std::function<Result<std::string>()> PasswordSource;
  bool InsecureSkipVerify = false;
  // A PEM file trusted in place of the system's roots (the HMC's own
  // certificate); empty for the system's roots. The host name is still checked.
  std::string CAFile;
  // Limit of each HTTP exchange; zero or less for none (the context's
  // deadline still applies).
  Duration Timeout{0};
  // At debug level, one line per request: method, path (LoggedPath),
  // status, bytes, duration and the HMC. Never the password or the token.
  std::optional<log::Logger> Logger;
  RequestObserver Observer;
  ExchangeRecorder Recorder;
};

// The error of a GET that did not end in status 200, carried as the detail of
// a vantrel::Error: callers find it with err.Find<hmc::APIError>().
struct APIError {
  int StatusCode = 0;
  std::string Path;  // path and query as passed to get, without the base URL
  std::string Body;  // folded excerpt of the answer, or the re-logon failure
  // The request failed because the session could not be renewed in this
  // cycle: a failure of the session, not of the request's operation.
  bool SessionLost = false;
  std::string Error() const;
};

// The detail of a logon that the HMC answered 401 or 403: it refused the
// credentials, where a network, TLS or server failure says nothing of them.
struct LogonRefused {
  int StatusCode = 0;
};

// A vantrel::Error whose message is e.Error() and whose detail is e.
vantrel::Error MakeAPIError(APIError e);

// The body of an answer as an APIError shows it: white space folded to single
// blanks, cut after 600 bytes with "..." appended.
std::string errorBodySnippet(std::string_view body);

// The answer to a conditional GET (getIfNoneMatch).
struct Revalidated {
  bool NotModified = false;  // 304: what was read under the ETag sent still holds
  std::string Body{};        // of a 200
  // Of a 200; empty when the HMC sent none, or one unfit to send back.
  std::string ETag{};
};

class Transport;
class KeptAnswers;
struct HTTPRequest;
struct HTTPResponse;

class Client {
 public:
  // Use NewClient.
  explicit Client(Options opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Opens a session, replacing any token held; a failure keeps the old one.
  // A replaced session is logged off in the background (see Retire).
  Status Logon(const Context& ctx);
  // Closes the session, if any; sends nothing without one.
  Status Logoff(const Context& ctx);
  bool HasSession() const;
  // Logs on only when no token is held.
  Status EnsureSession(const Context& ctx);

  // The logons the HMC refused. A standing refusal (none accepted since) is
  // the answer of every renewal after it, without a request: asking again
  // with the same credentials only brings the account nearer to lock-out.
  // An explicit Logon still tries.
  struct RefusalState {
    int64_t Count = 0;    // since the client was made
    int LastStatus = 0;   // 401 or 403
    bool Standing = false;
  };
  RefusalState Refusals() const;

  // Starts a poll cycle: a 401 renews the session at most once per cycle.
  // A 401 to a request that carried the session renewed in this cycle is
  // that request's own failure (the user may lack the role for it), and a
  // renewal that failed is the answer of every request of the cycle after
  // it, without asking the HMC again.
  void BeginCycle();
  // Why this cycle's renewal of the session failed, if it did.
  std::optional<Error> RenewalFailure() const;
  // Waits for the log-offs of replaced sessions still in flight.
  void WaitRetired();
  // Whether, while a refusal stands, the password source gives another
  // password than the one refused; false with a fixed password or when the
  // source fails.
  bool PasswordChanged() const;

  // An authenticated GET of `path` (with its query) returning the body of a
  // 200 answer. A 401 renews the session (once a cycle, see BeginCycle) and
  // repeats the GET. Only the hmc readers (inventory and PCM) call it.
  Result<std::string> get(const Context& ctx, const std::string& path, const std::string& accept);
  // get with "If-None-Match: etag" (none when etag is empty): a 304 answer
  // to it is a success without a body. For the inventory, which rarely
  // changes; see KeptAnswers.
  Result<Revalidated> getIfNoneMatch(const Context& ctx, const std::string& path,
                                     const std::string& accept, const std::string& etag);
  // The records of this HMC's last inventory answers, by path.
  KeptAnswers& kept() { return *kept_; }

  const std::string& baseURL() const { return baseURL_; }
  // host:port, as the debug lines and request facts name the HMC.
  const std::string& hmc() const { return hmc_; }
  const std::string& user() const { return user_; }

 private:
  struct Answer {
    long status = 0;
    std::string body;
    std::string etag;
  };
  // The GET, sent again after a renewal of the session; no status is judged.
  Result<Answer> authorizedGet(const Context& ctx, const std::string& path,
                               const std::string& accept, const std::string& ifNoneMatch);
  Result<Answer> doGet(const Context& ctx, const std::string& path, const std::string& accept,
                       const std::string& token, const std::string& ifNoneMatch);
  // What a 401 to a request that carried `staleToken` leads to: the token to
  // send the request with again, none when the 401 stands (the session was
  // opened in this cycle), or the renewal's failure.
  Result<std::string> renew(const Context& ctx, const std::string& staleToken);
  // Logs off a session a logon replaced, in the background, once, bounded
  // by the request timeout: the cycle does not wait for it.
  void retire(std::string token);
  // The limit of an exchange that outlives its cycle: the request timeout.
  Context ownLimit() const;
  // One exchange, reported to the observer and the debug log.
  Result<HTTPResponse> exchange(const Context& ctx, const HTTPRequest& req, std::string_view path);
  std::string currentToken() const;
  // The error of the last refused logon; under mu_.
  Error refusal() const;

  std::string baseURL_;
  std::string hmc_;
  std::string user_;
  // The fixed password of the options, or their source.
  std::function<Result<std::string>()> passwordSource_;
  std::unique_ptr<Transport> http_;
  std::optional<log::Logger> logger_;
  RequestObserver observer_;
  ExchangeRecorder recorder_;
  std::unique_ptr<KeptAnswers> kept_;

  mutable std::shared_mutex mu_;  // guards token_, refusals_ and refusedPassword_
  std::string token_;
  RefusalState refusals_;
  size_t refusedPassword_ = 0;  // a hash of the password last refused, never the password
  std::string refusedStatusLine_;
  uint64_t cycle_ = 0;
  // The cycle of the last renewal, its outcome and the token it gave.
  std::optional<uint64_t> renewedIn_;
  std::optional<Error> renewalError_;
  std::string renewedToken_;
  std::mutex authMu_;  // serialises re-authentication; taken before mu_
  Duration timeout_;
  std::mutex retireMu_;
  std::vector<std::future<void>> retiring_;
};

// Creates the client; sends nothing and cannot fail.
std::shared_ptr<Client> NewClient(Options opts);

}  // namespace vantrel::hmc
