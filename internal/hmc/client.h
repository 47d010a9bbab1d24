// The HMC session client: one authenticated REST session shared by every
// task, renewed on the fly when the HMC expires it, and the HTTPS transport
// that carries the logon, the log-off and the authenticated GETs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/parse.h"
#include "internal/base/result.h"

namespace vantrel::hmc {

// The most of any answer's body that is read (counted after decompression);
// the rest is dropped without an error.
inline constexpr size_t maxResponseBytes = 8388608;

struct Options {
  std::string Host;  // inserted verbatim: an IPv6 address carries its brackets
  int64_t Port = 0;
  std::string User;
  std::string Password;
  bool InsecureSkipVerify = false;
  // A PEM file trusted in place of the system's roots (the HMC's own
  // certificate); empty for the system's roots. The host name is still checked.
  std::string CAFile;
  // Limit of each HTTP exchange; zero or less for none (the context's
  // deadline still applies).
  Duration Timeout{0};
};

// The error of a GET that did not end in status 200, carried as the detail of
// a vantrel::Error: callers find it with err.Find<hmc::APIError>().
struct APIError {
  int StatusCode = 0;
  std::string Path;  // path and query as passed to get, without the base URL
  std::string Body;  // folded excerpt of the answer, or the re-logon failure
  std::string Error() const;
};

// A vantrel::Error whose message is e.Error() and whose detail is e.
vantrel::Error MakeAPIError(APIError e);

// The body of an answer as an APIError shows it: white space folded to single
// blanks, cut after 600 bytes with "..." appended.
std::string errorBodySnippet(std::string_view body);

class Transport;

class Client {
 public:
  // Use NewClient.
  explicit Client(Options opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Opens a session, replacing any token held; a failure keeps the old one.
  Status Logon(const Context& ctx);
  // Closes the session, if any; sends nothing without one.
  Status Logoff(const Context& ctx);
  bool HasSession() const;
  // Logs on only when no token is held.
  Status EnsureSession(const Context& ctx);

  // An authenticated GET of `path` (with its query) returning the body of a
  // 200 answer. A 401 renews the session once and repeats the GET. Only the
  // hmc readers (inventory and processed metrics) call it.
  Result<std::string> get(const Context& ctx, const std::string& path, const std::string& accept);

  const std::string& baseURL() const { return baseURL_; }

 private:
  struct Answer {
    long status = 0;
    std::string body;
  };
  Result<Answer> doGet(const Context& ctx, const std::string& path, const std::string& accept,
                       const std::string& token);
  Status reauth(const Context& ctx, const std::string& staleToken);
  std::string currentToken() const;

  std::string baseURL_;
  std::string user_;
  std::string password_;
  std::unique_ptr<Transport> http_;

  mutable std::shared_mutex mu_;  // guards token_
  std::string token_;
  std::mutex authMu_;  // serialises re-authentication; taken before mu_
};

// Creates the client; sends nothing and cannot fail.
std::shared_ptr<Client> NewClient(Options opts);

}  // namespace vantrel::hmc
