// The content coding of an answer's body: which one its head names, and a
// decoder that keeps at most a given number of decoded bytes.
#pragma once

#include <zlib.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace vantrel::hmc {

// The transport asks for gzip only; an answer in any other coding is refused
// rather than handed on still encoded.
enum class ContentCoding { identity, gzip };

// The coding named by the Content-Encoding lines of a head (their values,
// one per line): none or "identity" is identity; one "gzip" or "x-gzip" in
// all is gzip; anything else an error.
Result<ContentCoding> contentCodingOf(const std::vector<std::string_view>& values);

// Decodes a body into `out`, keeping at most `max` decoded bytes. gzip is
// decoded member after member to the end of the body: bytes that are not a
// whole member fail it, so a part is never taken for the whole. A gzip body
// is held until it is whole and inflated in one go into the room its
// trailer names, unless it grows past `max` (then it is inflated as it
// comes, and only up to `max`).
class BodyDecoder {
 public:
  BodyDecoder(size_t max, ContentCoding coding, std::string& out);
  ~BodyDecoder();
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;

  // Takes the next piece of the body as it came; false once the decoded
  // body reached past `max` and was cut there (read no further).
  Result<bool> add(std::string_view piece);
  // The whole body arrived: an error when it ends inside a gzip member.
  Status finish();
  // Leaves in `out` exactly what was decoded so far (it may hold room
  // beyond while gzip is decoded); finish does it too.
  void settle();
  bool cut() const { return cut_; }

 private:
  Result<bool> inflateSome(std::string_view in, int flush);

  size_t max_;
  ContentCoding coding_;
  std::string& out_;
  size_t used_ = 0;  // decoded bytes in out_, which may be longer
  std::string raw_;  // the gzip body as it came, until it is whole
  bool streaming_ = false;
  z_stream* z_ = nullptr;  // the thread's stream, or own_
  std::unique_ptr<z_stream> own_;
  bool inMember_ = false;
  bool cut_ = false;
};

}  // namespace vantrel::hmc
