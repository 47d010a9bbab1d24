// The HMC session: logon and log-off documents, the authenticated GET with
// the renewal of the session after a 401, and the errors callers inspect.
#include "internal/hmc/client.h"

#include <fmt/format.h>

#include <pugixml.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "internal/base/text.h"
#include "internal/hmc/kept.h"
#include "internal/hmc/logon.h"
#include "internal/hmc/transport.h"

namespace vantrel::hmc {
namespace {

constexpr std::string_view kLogonPath = "/rest/api/web/Logon";
// An HMC's token is a few hundred bytes. A far bigger one is bogus, and would
// go out as an absurd header with every request.
constexpr size_t kMaxTokenBytes = 4096;
// The limit of a logon or of a replaced session's log-off, which outlive
// their cycle, when requests have none.
constexpr auto kOwnLimit = std::chrono::seconds(30);

// Only an entity-tag as HTTP writes it ("..." or W/"...", visible ASCII) of
// a sane length is sent back: it goes out as a header of the next request,
// and "*" there would match whatever the HMC holds.
constexpr size_t kMaxETagBytes = 1024;

std::string usableETag(std::string etag) {
  if (etag.size() > kMaxETagBytes) return {};
  std::string_view tag = etag;
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  if (tag.size() < 2 || tag.front() != '"' || tag.back() != '"') return {};
  tag = tag.substr(1, tag.size() - 2);
  for (char c : tag) {
    if (c < 0x21 || c > 0x7e || c == '"') return {};
  }
  return etag;
}

// An exchange error in the client's words; a request that could not be built
// is passed on as it is.
Error exchangeError(std::string_view context, const Error& cause) {
  if (cause.Find<RequestNotCreated>()) return cause;
  return Error::Wrap(context, cause);
}

}  // namespace

std::string LoggedPath(std::string_view path) {
  const size_t q = path.find('?');
  if (q == std::string_view::npos) return std::string(path);
  std::string out(path.substr(0, q + 1));
  std::string_view query = path.substr(q + 1);
  bool first = true;
  while (!query.empty() || first) {
    const size_t amp = query.find('&');
    const std::string_view param = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (!first) out.push_back('&');
    first = false;
    const size_t eq = param.find('=');
    const std::string_view name = param.substr(0, eq);
    if (eq == std::string_view::npos) {
      // A bare word may be a key by itself.
      if (!param.empty()) out += "REDACTED";
    } else if (name == "StartTS" || name == "EndTS") {
      out.append(param);
    } else {
      out.append(name);
      out += "=REDACTED";
    }
    if (amp == std::string_view::npos) break;
  }
  return out;
}

std::string APIError::Error() const {
  // A 401 that a renewed session did not cure is the request's own.
  const std::string_view role =
      StatusCode == 401 && !SessionLost ? ", the HMC user may lack the role for this request" : "";
  if (Body.empty()) return fmt::format("GET {}: the HMC returned status {}{}", Path, StatusCode, role);
  return fmt::format("GET {}: the HMC returned status {}{}: {}", Path, StatusCode, role, Body);
}

vantrel::Error MakeAPIError(APIError e) {
  std::string msg = e.Error();
  return vantrel::Error::WithDetail(std::move(msg), std::move(e));
}

std::string errorBodySnippet(std::string_view body) {
  std::string folded;
  for (std::string_view f : Fields(body)) {
    if (!folded.empty()) folded += ' ';
    folded.append(f);
    if (folded.size() > 600) break;  // the rest would be cut anyway
  }
  if (folded.size() > 600) {
    folded.resize(600);
    folded += "...";
  }
  return folded;
}

Client::Client(Options opts)
    : baseURL_(fmt::format("https://{}:{}", opts.Host, opts.Port)),
      hmc_(fmt::format("{}:{}", opts.Host, opts.Port)),
      user_(std::move(opts.User)),
      passwordSource_(opts.PasswordSource ? std::move(opts.PasswordSource)
                                          : [password = std::move(opts.Password)]() -> Result<std::string> {
                                              return password;
                                            }),
      http_(std::make_unique<Transport>(TransportOptions{
          .host = opts.Host,
          .port = opts.Port,
          .insecure_skip_verify = opts.InsecureSkipVerify,
          .ca_file = std::move(opts.CAFile),
          .timeout = opts.Timeout,
          .max_body = maxResponseBytes,
      })),
      logger_(std::move(opts.Logger)),
      observer_(std::move(opts.Observer)),
      recorder_(std::move(opts.Recorder)),
      kept_(std::make_unique<KeptAnswers>()),
      timeout_(opts.Timeout) {}

Client::~Client() { WaitRetired(); }

std::shared_ptr<Client> NewClient(Options opts) { return std::make_shared<Client>(std::move(opts)); }

std::string Client::currentToken() const {
  std::shared_lock l(mu_);
  return token_;
}

bool Client::HasSession() const { return !currentToken().empty(); }

Error Client::refusal() const {
  return Error::WithDetail("logon rejected by the HMC: " + refusedStatusLine_, LogonRefused{refusals_.LastStatus});
}

Client::RefusalState Client::Refusals() const {
  std::shared_lock l(mu_);
  return refusals_;
}

bool Client::PasswordChanged() const {
  Result<std::string> now = passwordSource_();
  if (!now) return false;
  std::shared_lock l(mu_);
  return refusals_.Standing && std::hash<std::string>{}(*now) != refusedPassword_;
}

Result<HTTPResponse> Client::exchange(const Context& ctx, const HTTPRequest& req,
                                      std::string_view path) {
  const Clock::time_point start = Clock::now();
  Result<HTTPResponse> resp = http_->Do(ctx, req);
  const RequestFacts facts{
      .Method = req.method,
      .Path = path,
      .Status = resp ? static_cast<int>(resp->status) : 0,
      .Bytes = resp ? resp->body.size() : 0,
      .Elapsed = Clock::now() - start,
      .HMC = hmc_,
  };
  if (observer_) observer_(facts);
  if (recorder_ && resp) {
    recorder_({.Method = req.method,
               .Path = path,
               .Status = facts.Status,
               .ContentType = resp->content_type,
               .ETag = resp->etag,
               .Body = path == kLogonPath ? std::string_view() : std::string_view(resp->body)});
  }
  if (logger_ && logger_->Enabled(log::Level::kDebug)) {
    logger_->Debug("HMC request", {{"method", facts.Method},
                                   {"path", LoggedPath(facts.Path)},
                                   {"status", facts.Status},
                                   {"bytes", facts.Bytes},
                                   {"duration", FormatDuration(facts.Elapsed)},
                                   {"hmc", facts.HMC}});
  }
  return resp;
}

Status Client::Logon(const Context& ctx) {
  // Nothing is sent once the cycle is over.
  if (std::optional<Error> done = ctx.Err()) return exchangeError("logon request to the HMC", *done);
  // A replaced session still being logged off goes first: the HMC never
  // holds more than the session and the one about to replace it.
  WaitRetired();
  Result<std::string> pw = passwordSource_();
  if (!pw) return pw.error();
  auto body = marshalLogonRequest(user_, *pw);
  if (!body) return Error::Wrap("marshaling logon request", body.error());
  // Only the hash of a refused password is kept; the text goes with the
  // request.
  const size_t pwHash = std::hash<std::string>{}(*pw);
  Wipe(*pw);
  // Each logon the HMC receives opens a session: it goes once, on a
  // connection of its own, and a connection lost under it is a failure.
  HTTPRequest req{
      .method = "PUT",
      .target = std::string(kLogonPath),
      .headers = {"Content-Type: application/vnd.ibm.powervm.web+xml; type=LogonRequest",
                  "Accept: application/vnd.ibm.powervm.web+xml; type=LogonResponse", "Expect:"},
      .body = std::move(*body),
      .fresh_connection = true,
  };
  // Once sent, the logon is answered whatever becomes of the cycle: one
  // abandoned in flight would leave a session open on the HMC.
  const Context limit = ownLimit();
  auto resp = exchange(limit, req, kLogonPath);
  limit.Cancel();
  Wipe(req.body);
  if (!resp) return exchangeError("logon request to the HMC", resp.error());
  // A refusal is in the status: a body cut short or missing changes nothing.
  if (resp->status == 401 || resp->status == 403) {
    const int status = static_cast<int>(resp->status);
    std::unique_lock l(mu_);
    refusals_ = {refusals_.Count + 1, status, true};
    refusedPassword_ = pwHash;
    refusedStatusLine_ = resp->status_line;
    return refusal();
  }
  if (resp->read_error) return Error::Wrap("reading logon response", *resp->read_error);
  if (resp->status != 200) return Error("logon rejected by the HMC: " + resp->status_line);
  auto token = parseLogonResponse(resp->body);
  if (!token) return Error::Wrap("parsing logon response", token.error());
  if (token->empty()) return Error("logon accepted but no session token returned");
  if (token->size() > kMaxTokenBytes) {
    return Error(fmt::format("logon accepted but the session token is {} bytes long, more than {}",
                             token->size(), kMaxTokenBytes));
  }
  std::string replaced;
  {
    std::unique_lock l(mu_);
    replaced = std::exchange(token_, std::move(*token));
    refusals_.Standing = false;
    // A session opened in this cycle that the HMC answers 401 has not
    // expired: renewing it would only open another.
    renewedIn_ = cycle_;
    renewalError_.reset();
  }
  if (!replaced.empty()) retire(std::move(replaced));
  return Ok();
}

Context Client::ownLimit() const {
  return Context::WithTimeout(Context::Background(), timeout_ > Duration::zero() ? timeout_ : Duration(kOwnLimit));
}

void Client::retire(std::string token) {
  std::lock_guard l(retireMu_);
  std::erase_if(retiring_, [](const std::future<void>& f) {
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  retiring_.push_back(std::async(std::launch::async, [this, token = std::move(token)] {
    const Context limit = ownLimit();
    HTTPRequest req{
        .method = "DELETE",
        .target = std::string(kLogonPath),
        .headers = {"X-API-Session: " + token, "Accept:"},
        .body = {},
    };
    // Whatever the answer, the session is left to the HMC now.
    (void)exchange(limit, req, kLogonPath);
    limit.Cancel();
  }));
}

void Client::WaitRetired() {
  std::vector<std::future<void>> pending;
  {
    std::lock_guard l(retireMu_);
    pending.swap(retiring_);
  }
  for (auto& f : pending) f.wait();
}

void Client::BeginCycle() {
  std::unique_lock l(mu_);
  ++cycle_;
}

std::optional<Error> Client::RenewalFailure() const {
  std::shared_lock l(mu_);
  if (renewedIn_ != cycle_) return std::nullopt;
  return renewalError_;
}

Status Client::Logoff(const Context& ctx) {
  std::string token = currentToken();
  if (token.empty()) return Ok();
  HTTPRequest req{
      .method = "DELETE",
      .target = std::string(kLogonPath),
      .headers = {"X-API-Session: " + token, "Accept:"},
      .body = {},
  };
  auto resp = exchange(ctx, req, kLogonPath);
  if (!resp) return exchangeError("logoff request to the HMC", resp.error());
  // Whatever the answer says, the HMC has seen the log-off.
  std::unique_lock l(mu_);
  token_.clear();
  return Ok();
}

Status Client::EnsureSession(const Context& ctx) {
  if (HasSession()) return Ok();
  return Logon(ctx);
}

Result<Client::Answer> Client::doGet(const Context& ctx, const std::string& path,
                                     const std::string& accept, const std::string& token,
                                     const std::string& ifNoneMatch) {
  HTTPRequest req{
      .method = "GET",
      .target = path,
      .headers = {"X-API-Session: " + token, "Accept: " + accept},
      .body = {},
  };
  if (!ifNoneMatch.empty()) req.headers.push_back("If-None-Match: " + ifNoneMatch);
  auto resp = exchange(ctx, req, path);
  if (!resp) return exchangeError(fmt::format("GET request {} to the HMC", path), resp.error());
  if (resp->read_error) {
    return Error::Wrap(fmt::format("reading GET {} response", path), *resp->read_error);
  }
  return Answer{resp->status, std::move(resp->body), std::move(resp->etag)};
}

Result<std::string> Client::renew(const Context& ctx, const std::string& staleToken) {
  std::lock_guard auth(authMu_);
  {
    std::shared_lock l(mu_);
    // Another task renewed the session while this one waited.
    if (!token_.empty() && token_ != staleToken) return token_;
    if (renewedIn_ == cycle_) {
      // The tasks that waited on a failed renewal take its failure as their
      // own answer.
      if (renewalError_) return *renewalError_;
      // The session opened in this cycle was refused this request: the
      // answer stands.
      return std::string();
    }
  }
  Status st = Ok();
  {
    std::shared_lock l(mu_);
    // A refusal stands until an explicit Logon: asking again with the same
    // credentials only brings the account nearer to lock-out.
    if (refusals_.Standing) st = refusal();
  }
  if (st) st = Logon(ctx);
  // A cycle that ended before the logon was sent: no renewal was tried.
  if (!st && ctx.Err()) return st.error();
  std::unique_lock l(mu_);
  renewedIn_ = cycle_;
  renewalError_ = st ? std::nullopt : std::optional<Error>(st.error());
  if (!st) return st.error();
  return token_;
}

namespace {

Error sessionLost(const std::string& path, const Error& renewal) {
  APIError e{401, path, "session re-authentication failed: " + renewal.message()};
  e.SessionLost = true;
  return MakeAPIError(std::move(e));
}

}  // namespace

Result<Client::Answer> Client::authorizedGet(const Context& ctx, const std::string& path,
                                             const std::string& accept,
                                             const std::string& ifNoneMatch) {
  std::string token = currentToken();
  if (token.empty()) return Error("no active session: call Logon first");
  // The session is gone and could not be renewed in this cycle: nothing to
  // ask the HMC with.
  if (auto failed = RenewalFailure()) return sessionLost(path, *failed);
  // Sent at most three times: with the token held, after another task's
  // renewal, after this task's.
  for (int sent = 1;; ++sent) {
    auto answer = doGet(ctx, path, accept, token, ifNoneMatch);
    if (!answer || answer->status != 401 || sent == 3) return answer;
    auto renewed = renew(ctx, token);
    if (!renewed) return sessionLost(path, renewed.error());
    if (renewed->empty()) return answer;
    token = std::move(*renewed);
  }
}

Result<std::string> Client::get(const Context& ctx, const std::string& path,
                                const std::string& accept) {
  auto answer = authorizedGet(ctx, path, accept, {});
  if (!answer) return answer.error();
  if (answer->status == 200) return std::move(answer->body);
  return MakeAPIError({static_cast<int>(answer->status), path, errorBodySnippet(answer->body)});
}

Result<Revalidated> Client::getIfNoneMatch(const Context& ctx, const std::string& path,
                                           const std::string& accept, const std::string& etag) {
  auto answer = authorizedGet(ctx, path, accept, etag);
  if (!answer) return answer.error();
  // A 304 to a request that named no ETag says nothing about any body.
  if (answer->status == 304 && !etag.empty()) return Revalidated{.NotModified = true};
  if (answer->status == 200) {
    return Revalidated{.Body = std::move(answer->body), .ETag = usableETag(std::move(answer->etag))};
  }
  return MakeAPIError({static_cast<int>(answer->status), path, errorBodySnippet(answer->body)});
}

}  // namespace vantrel::hmc
