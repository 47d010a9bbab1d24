#include "internal/hmc/exchange.h"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <vector>

#include "internal/base/text.h"
#include "internal/hmc/decoding.h"

namespace vantrel::hmc {
namespace {

namespace http = boost::beast::http;

// A head far larger than any HMC's is an attack or a fault.
constexpr uint32_t kMaxHeadBytes = 256 << 10;
constexpr size_t kReadChunk = 16 << 10;  // a TLS record's worth

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return asciiLower(x) == asciiLower(y);
         });
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Where the parser's body reader puts the body: through the decoder, its
// error kept for the answer's words.
struct BodyTarget {
  BodyDecoder* decoder = nullptr;
  std::optional<Error> error;
};

// A Beast body that hands each piece to the decoder as it is parsed.
struct DecodedBody {
  using value_type = BodyTarget*;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& target) : target_(target) {}

    void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }

    template <class Buffers>
    size_t put(const Buffers& buffers, boost::system::error_code& ec) {
      ec = {};
      size_t n = 0;
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        n += b.size();
        auto keep = target_->decoder->add(std::string_view(static_cast<const char*>(b.data()), b.size()));
        if (!keep) {
          target_->error = keep.error();
          ec = boost::system::errc::make_error_code(boost::system::errc::illegal_byte_sequence);
          return n;
        }
        if (!*keep) return n;  // cut: the reader stops here
      }
      return n;
    }

    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& target_;
  };
};

using Parser = http::response_parser<DecodedBody>;

Error malformed(const boost::system::error_code& ec) {
  if (ec == http::error::header_limit) return Error("malformed answer: head too large");
  if (ec == http::error::bad_version) return Error("malformed answer: no HTTP/1.x status line");
  return Error("malformed answer: " + LibraryMessage(ec.message()));
}

}  // namespace

std::string buildRequest(const HTTPRequest& req, std::string_view authority) {
  bool hasHost = false, hasEncoding = false;
  size_t size = req.method.size() + req.target.size() + authority.size() + req.body.size() + 96;
  for (const auto& h : req.headers) {
    std::string_view name = std::string_view(h).substr(0, h.find(':'));
    hasHost = hasHost || iequals(name, "host");
    hasEncoding = hasEncoding || iequals(name, "accept-encoding");
    size += h.size() + 2;
  }
  std::string out;
  out.reserve(size);
  out.append(req.method).append(" ").append(req.target).append(" HTTP/1.1\r\n");
  if (!hasHost) out.append("Host: ").append(authority).append("\r\n");
  if (!hasEncoding) out.append("Accept-Encoding: gzip\r\n");
  // The HMC writes this into its REST audit log beside each request, so
  // that its administrators see which tool did what.
  out.append("X-Audit-Memento: vantrel\r\n");
  for (const auto& h : req.headers) {
    size_t colon = h.find(':');
    if (colon == std::string::npos) continue;
    std::string_view name = std::string_view(h).substr(0, colon);
    // "Name:" only: nothing to send. The length is ours to state.
    if (trimmed(std::string_view(h).substr(colon + 1)).empty() || iequals(name, "content-length")) continue;
    out.append(h).append("\r\n");
  }
  if (!req.body.empty() || req.method == "PUT" || req.method == "POST") {
    out.append("Content-Length: ").append(std::to_string(req.body.size())).append("\r\n");
  }
  out.append("\r\n").append(req.body);
  return out;
}

struct AnswerReader::State {
  explicit State(size_t max) : maxBody(max) { fresh(); }

  // A parser for the next head (the first, or the one after a 1xx).
  void fresh() {
    parser.emplace();
    parser->header_limit(kMaxHeadBytes);
    parser->body_limit(boost::none);  // the decoder keeps its own cap
    parser->get().body() = &target;
  }

  // The final head arrived: what it says the body is, and whether we can
  // read it.
  Status onHead() {
    auto& m = parser->get();
    resp.status = static_cast<long>(m.result_int());
    resp.status_line = std::to_string(resp.status);
    resp.status_line.append(" ").append(m.reason().data(), m.reason().size());
    if (auto it = m.find(http::field::etag); it != m.end()) {
      resp.etag.assign(it->value().data(), it->value().size());
    }
    if (auto it = m.find(http::field::content_type); it != m.end()) {
      resp.content_type.assign(it->value().data(), it->value().size());
    }
    // Transfer codings other than chunked would have to be undone; we ask
    // for none, and a framing we cannot read is refused, not guessed.
    size_t codings = 0;
    std::string named;
    for (auto [it, end] = m.equal_range(http::field::transfer_encoding); it != end; ++it) {
      std::string_view v(it->value().data(), it->value().size());
      named.append(named.empty() ? "" : ", ").append(v);
      while (!v.empty()) {
        size_t comma = v.find(',');
        std::string_view token = trimmed(v.substr(0, comma));
        v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
        if (token.empty()) continue;
        ++codings;
        if (!iequals(token, "chunked")) codings += 2;
      }
    }
    if (codings > 1 || (codings == 0 && !named.empty())) {
      return Error("malformed answer: unsupported Transfer-Encoding \"" + ToValidUTF8(named) + "\"");
    }
    if (parser->is_done()) return Ok();  // 204 and 304 have no body, whatever the head says
    std::vector<std::string_view> encodings;
    for (auto [it, end] = m.equal_range(http::field::content_encoding); it != end; ++it) {
      encodings.emplace_back(it->value().data(), it->value().size());
    }
    auto coding = contentCodingOf(encodings);
    if (!coding) return coding.error();
    decoder.emplace(maxBody, *coding, resp.body);
    target.decoder = &*decoder;
    parser->eager(true);
    return Ok();
  }

  size_t maxBody;
  HTTPResponse resp;
  BodyTarget target;
  std::optional<BodyDecoder> decoder;
  std::optional<Parser> parser;
  bool finished = false;  // ended by its framing
};

AnswerReader::AnswerReader(size_t maxBody) : s_(std::make_unique<State>(maxBody)) {}

AnswerReader::~AnswerReader() = default;

HTTPResponse& AnswerReader::response() {
  if (s_->decoder) s_->decoder->settle();
  return s_->resp;
}

bool AnswerReader::reusable() const {
  return s_->finished && !(s_->decoder && s_->decoder->cut()) && s_->parser->keep_alive();
}

Result<size_t> AnswerReader::put(std::string_view bytes) {
  if (!bytes.empty()) started_ = true;
  size_t used = 0;
  while (!done_ && used < bytes.size()) {
    boost::system::error_code ec;
    State& s = *s_;
    used += s.parser->put(boost::asio::const_buffer(bytes.data() + used, bytes.size() - used), ec);
    if (ec == http::error::need_more) break;
    if (ec) {
      if (s.target.error) return *s.target.error;
      return malformed(ec);
    }
    if (!headDone_ && s.parser->is_header_done()) {
      const auto& m = s.parser->get();
      if (m.version() != 10 && m.version() != 11) return Error("malformed answer: no HTTP/1.x status line");
      const unsigned status = m.result_int();
      if (status < 100) return Error("malformed answer: bad status code");
      if (status < 200) {  // interim: the answer follows
        s.fresh();
        continue;
      }
      headDone_ = true;
      if (auto st = s.onHead(); !st) return st.error();
    }
    if (s.decoder && s.decoder->cut()) {
      done_ = true;
    } else if (s.parser->is_done()) {
      done_ = true;
      s.finished = true;
      if (s.decoder) {
        if (auto st = s.decoder->finish(); !st) return st.error();
      }
    }
  }
  return used;
}

Status AnswerReader::putEnd() {
  State& s = *s_;
  if (done_) return Ok();
  const char* closed = started_ ? "the HMC closed the connection before the end of the answer"
                                : "the HMC closed the connection without answering";
  if (!headDone_) return Error(closed);
  boost::system::error_code ec;
  s.parser->put_eof(ec);
  if (ec || !s.parser->is_done()) return Error(closed);
  done_ = true;
  if (s.decoder) return s.decoder->finish();
  return Ok();
}

namespace {

std::vector<char>& threadBuffer() {
  thread_local std::vector<char> buf;
  return buf;
}

}  // namespace

Exchange exchange(Conn& c, std::string_view request, size_t maxBody, const Limits& lim) {
  Exchange ex;
  if (auto st = c.writeAll(request, lim); !st) {
    ex.error = st.error();
    return ex;
  }
  std::vector<char>& buf = threadBuffer();
  size_t pos = 0, end = 0;
  AnswerReader r(maxBody);
  bool first = true;
  for (;;) {
    if (end > pos) {
      auto used = r.put(std::string_view(buf.data() + pos, end - pos));
      if (!used) {
        ex.error = used.error();
        break;
      }
      pos += *used;
      if (r.done()) break;
    }
    // Room for the next read after what the parser still needs.
    if (pos == end) {
      pos = end = 0;
    } else if (pos > 0) {
      std::copy(buf.begin() + static_cast<ptrdiff_t>(pos), buf.begin() + static_cast<ptrdiff_t>(end), buf.begin());
      end -= pos;
      pos = 0;
    }
    if (buf.size() - end < kReadChunk) buf.resize(end + kReadChunk);
    auto n = c.readSome(buf.data() + end, buf.size() - end, lim, first);
    first = false;
    if (!n) {
      ex.error = n.error();
      break;
    }
    if (*n == 0) {
      if (auto st = r.putEnd(); !st) ex.error = st.error();
      break;
    }
    end += *n;
  }
  ex.answerStarted = r.started();
  ex.headDone = r.headDone();
  // Bytes past the answer's end would be taken for the next answer.
  ex.reusable = !ex.error && r.reusable() && pos == end;
  ex.resp = std::move(r.response());
  if (buf.size() > (1 << 20)) std::vector<char>().swap(buf);  // after a giant head
  return ex;
}

}  // namespace vantrel::hmc
