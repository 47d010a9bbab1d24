// One HTTP/1.1 exchange with the HMC: the request as it goes out, and the
// answer read by Boost.Beast's parser from the bytes as they come, its body
// decoded and kept up to a cap. The reader works on bytes alone, so tests
// and the fuzzer drive it without a socket.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/hmc/limits.h"
#include "internal/hmc/tlsconn.h"
#include "internal/hmc/transport.h"

namespace vantrel::hmc {

// The request's bytes: "METHOD target HTTP/1.1", a Host header, an
// Accept-Encoding for gzip, the X-Audit-Memento naming the exporter, the
// caller's headers and the body with its length.
std::string buildRequest(const HTTPRequest& req, std::string_view authority);

// Reads one answer from the bytes of the stream: interim 1xx heads are
// skipped, the final head checked, the body framed by its length, its
// chunks or the end of the stream, and decoded.
class AnswerReader {
 public:
  explicit AnswerReader(size_t maxBody);
  ~AnswerReader();
  AnswerReader(const AnswerReader&) = delete;
  AnswerReader& operator=(const AnswerReader&) = delete;

  // Takes the next bytes of the stream and returns how many it used; it
  // uses none past the end of the answer, and fewer than given while a head
  // or chunk size is incomplete (give those again with more). An error
  // after headDone() is one of the body.
  Result<size_t> put(std::string_view bytes);
  // The stream ended: the end of a body read to the end of the stream, or
  // an error.
  Status putEnd();

  bool started() const { return started_; }    // a byte of the answer arrived
  bool headDone() const { return headDone_; }  // the final head was read
  bool done() const { return done_; }          // ended, or cut at the cap
  // Ended exactly at its framing, whole, and the HMC keeps the connection
  // open: the connection may carry another exchange if nothing follows.
  bool reusable() const;

  // The answer so far (status and the body decoded so far).
  HTTPResponse& response();

 private:
  struct State;
  std::unique_ptr<State> s_;
  bool started_ = false;
  bool headDone_ = false;
  bool done_ = false;
};

// The result of exchange(): the answer, or what went wrong and how far it got.
struct Exchange {
  HTTPResponse resp;
  std::optional<Error> error;
  bool answerStarted = false;  // a byte of the answer arrived
  bool headDone = false;
  bool reusable = false;  // the connection may go back to the pool
};

// Sends the request on c and reads its answer within the limits.
Exchange exchange(Conn& c, std::string_view request, size_t maxBody, const Limits& lim);

}  // namespace vantrel::hmc
