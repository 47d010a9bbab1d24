// Gzip answers joined from pieces compressed at different times: the
// published families once per publication, the live families per scrape.
// Each piece is raw deflate ended by a sync flush (byte-aligned, no final
// block, no reference to data before it), so pieces can be laid one after
// the other; the answer is one gzip member whose trailer combines the
// pieces' CRC-32s.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel::prom {

// A deflate stream that makes joinable pieces, reset for every piece.
class DeflateStream {
 public:
  DeflateStream();
  ~DeflateStream();
  DeflateStream(const DeflateStream&) = delete;
  DeflateStream& operator=(const DeflateStream&) = delete;

  // The most a piece of `n` bytes can take.
  size_t Bound(size_t n);
  // Appends the piece holding `data` to `out`.
  void Append(std::string& out, std::string_view data);

 private:
  z_stream z_{};
};

// One joinable piece of raw deflate holding `data`, made with this
// thread's stream: setting a stream up costs more than compressing the few
// kilobytes of a scrape's live families.
std::string DeflatePiece(std::string_view data);

uint32_t Crc32(std::string_view data);
// The CRC-32 of a text whose first part has `first` and second part, of
// `second_len` bytes, has `second`.
uint32_t Crc32Combine(uint32_t first, uint32_t second, uint64_t second_len);

// The gzip member header (no name, no time).
std::string_view GzipHeader();
// What ends the member after the last piece: an empty final stored block,
// then the CRC-32 and the length (mod 2^32) of everything before it.
std::string GzipEnd(uint32_t crc, uint64_t size);

}  // namespace vantrel::prom
