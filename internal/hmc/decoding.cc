#include "internal/hmc/decoding.h"

#include <algorithm>

#include "internal/base/text.h"

namespace vantrel::hmc {
namespace {

// HTTP's tokens fold case in ASCII only, whatever the locale.
bool iequals(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

Error malformedGzip(const char* why) {
  return Error(std::string("malformed gzip body") + (why != nullptr ? ": " + LibraryMessage(why) : ""));
}

constexpr size_t kFirstRoom = 16 << 10;

}  // namespace

Result<ContentCoding> contentCodingOf(const std::vector<std::string_view>& values) {
  int gzip = 0;
  std::string all;
  bool other = false;
  for (std::string_view v : values) {
    if (!all.empty() && !trimmed(v).empty()) all += ", ";
    all.append(trimmed(v));
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view token = trimmed(v.substr(0, comma));
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
      if (token.empty() || iequals(token, "identity")) continue;
      if (iequals(token, "gzip") || iequals(token, "x-gzip")) {
        ++gzip;
      } else {
        other = true;
      }
    }
  }
  if (other || gzip > 1) return Error("unsupported content coding \"" + ToValidUTF8(all) + "\"");
  return gzip == 1 ? ContentCoding::gzip : ContentCoding::identity;
}

BodyDecoder::BodyDecoder(size_t max, ContentCoding coding, std::string& out)
    : max_(max), coding_(coding), out_(out) {}

BodyDecoder::~BodyDecoder() {
  if (z_) inflateEnd(z_.get());
}

Result<bool> BodyDecoder::add(std::string_view piece) {
  if (cut_) return false;
  if (coding_ == ContentCoding::gzip) return inflateSome(piece);
  size_t room = max_ - std::min(max_, out_.size());
  if (piece.size() <= room) {
    out_.append(piece);
    return true;
  }
  out_.append(piece.substr(0, room));
  cut_ = true;
  return false;
}

// Inflates `in` into the body, member after member; false once cut.
Result<bool> BodyDecoder::inflateSome(std::string_view in) {
  if (!z_) {
    z_ = std::make_unique<z_stream>();
    if (inflateInit2(z_.get(), 16 + MAX_WBITS) != Z_OK) {
      z_.reset();
      return Error("gzip decoder: out of memory");
    }
    inMember_ = true;
  }
  z_stream& z = *z_;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  bool full = false;  // the last call filled all the room it had
  while (z.avail_in > 0 || (inMember_ && full)) {
    if (!inMember_) {
      // The next member: a byte that does not start one fails the body.
      inflateReset(&z);
      inMember_ = true;
    }
    unsigned char probe = 0;
    if (used_ == out_.size()) {
      if (used_ < max_) {
        size_t grown = std::max(kFirstRoom, std::max(used_ * 2, in.size() * 4));
        out_.resize(std::min(max_, grown));
      }
    }
    const bool atCap = used_ == max_;
    // At the cap one byte of room tells whether the body goes on.
    z.next_out = atCap ? &probe : reinterpret_cast<Bytef*>(out_.data() + used_);
    z.avail_out = atCap ? 1 : static_cast<uInt>(out_.size() - used_);
    const uInt room = z.avail_out;
    int rc = inflate(&z, Z_NO_FLUSH);
    const size_t made = room - z.avail_out;
    if (atCap && made > 0) {
      out_.resize(used_);
      cut_ = true;
      return false;
    }
    if (!atCap) used_ += made;
    full = z.avail_out == 0;
    if (rc == Z_STREAM_END) {
      inMember_ = false;
      full = false;
    } else if (rc == Z_BUF_ERROR) {
      if (!full) break;  // wants more input
    } else if (rc != Z_OK) {
      out_.resize(used_);
      return malformedGzip(rc == Z_MEM_ERROR ? "out of memory" : z.msg);
    }
  }
  return true;
}

void BodyDecoder::settle() {
  if (z_) out_.resize(used_);
}

Status BodyDecoder::finish() {
  settle();
  if (cut_ || !z_) return Ok();  // an empty body is empty
  if (inMember_) return malformedGzip("unexpected end of data");
  return Ok();
}

}  // namespace vantrel::hmc
