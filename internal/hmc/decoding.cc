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
// A compressed body is held whole up to this much beyond the cap.
constexpr size_t kCompressedSlack = 64 << 10;

// Each thread keeps one inflate stream for its bodies (one at a time),
// sparing the allocation of its state and window per body.
struct threadStream {
  z_stream z{};
  bool ready = false;
  bool busy = false;
  ~threadStream() {
    if (ready) inflateEnd(&z);
  }
};

threadStream& threadInflater() {
  thread_local threadStream t;
  return t;
}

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
  if (own_) inflateEnd(own_.get());
  if (z_ != nullptr && z_ != own_.get()) threadInflater().busy = false;
}

Result<bool> BodyDecoder::add(std::string_view piece) {
  if (cut_) return false;
  if (coding_ == ContentCoding::gzip) {
    if (!streaming_) {
      if (raw_.size() + piece.size() <= max_ + kCompressedSlack) {
        raw_.append(piece);
        return true;
      }
      streaming_ = true;
      auto more = inflateSome(raw_, Z_NO_FLUSH);
      std::string().swap(raw_);
      if (!more || !*more) return more;
    }
    return inflateSome(piece, Z_NO_FLUSH);
  }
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
Result<bool> BodyDecoder::inflateSome(std::string_view in, int flush) {
  if (z_ == nullptr) {
    threadStream& t = threadInflater();
    if (!t.busy) {
      if (!t.ready && inflateInit2(&t.z, 16 + MAX_WBITS) != Z_OK) return Error("gzip decoder: out of memory");
      t.ready = true;
      t.busy = true;
      z_ = &t.z;
    } else {
      own_ = std::make_unique<z_stream>();
      if (inflateInit2(own_.get(), 16 + MAX_WBITS) != Z_OK) {
        own_.reset();
        return Error("gzip decoder: out of memory");
      }
      z_ = own_.get();
    }
    inflateReset(z_);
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
    if (used_ == out_.size() && used_ < max_) {
      size_t grown = std::max(kFirstRoom, std::max(used_ * 2, in.size() * 4));
      out_.resize(std::min(max_, grown));
    }
    const bool atCap = used_ == max_;
    // At the cap one byte of room tells whether the body goes on.
    z.next_out = atCap ? &probe : reinterpret_cast<Bytef*>(out_.data() + used_);
    z.avail_out = atCap ? 1 : static_cast<uInt>(out_.size() - used_);
    const uInt room = z.avail_out;
    int rc = inflate(&z, atCap ? Z_NO_FLUSH : flush);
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
  if (z_ != nullptr) out_.resize(used_);
}

Status BodyDecoder::finish() {
  if (!streaming_ && !raw_.empty()) {
    // The trailer's size of the inflated data (of the last member, modulo
    // 2^32) is the likely room: inflated in one call, zlib needs no window.
    if (raw_.size() >= 18) {
      const auto* tail = reinterpret_cast<const unsigned char*>(raw_.data() + raw_.size() - 4);
      const size_t isize =
          size_t(tail[0]) | size_t(tail[1]) << 8 | size_t(tail[2]) << 16 | size_t(tail[3]) << 24;
      out_.resize(std::min(max_, std::max<size_t>(isize, 1)));
    }
    auto more = inflateSome(raw_, Z_FINISH);
    if (!more) return more.error();
  }
  settle();
  if (cut_ || z_ == nullptr) return Ok();  // an empty body is empty
  if (inMember_) return malformedGzip("unexpected end of data");
  return Ok();
}

}  // namespace vantrel::hmc
