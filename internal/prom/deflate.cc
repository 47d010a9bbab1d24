// Joinable deflate pieces with zlib, whose sync flush ends a piece on a byte
// boundary without a final block.
#include "internal/prom/deflate.h"

#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace vantrel::prom {
namespace {

// Level 3 keeps a publication's compression fast while exposition text
// still shrinks about tenfold.
constexpr int kLevel = 3;

// The stream's tables (256 KiB) are mapped apart from the heap and unmapped
// when it ends: a stream made for one whole exposition, on whichever thread
// asked first, leaves nothing resident in that thread's heap.
constexpr size_t kHeader = 16;  // keeps the size; zlib wants no more alignment

voidpf mapTables(voidpf, uInt items, uInt size) {
  const size_t n = kHeader + size_t{items} * size;
  void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return Z_NULL;
  *static_cast<size_t*>(p) = n;
  return static_cast<char*>(p) + kHeader;
}

void unmapTables(voidpf, voidpf address) {
  void* p = static_cast<char*>(address) - kHeader;
  munmap(p, *static_cast<size_t*>(p));
}

}  // namespace

DeflateStream::DeflateStream() {
  z_.zalloc = mapTables;
  z_.zfree = unmapTables;
  if (deflateInit2(&z_, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
}

DeflateStream::~DeflateStream() { deflateEnd(&z_); }

// The bound of a finished stream, plus the sync flush's empty stored block;
// Append copes should it ever be short.
size_t DeflateStream::Bound(size_t n) { return deflateBound(&z_, n) + 16; }

void DeflateStream::Append(std::string& out, std::string_view data) {
  deflateReset(&z_);
  const size_t start = out.size();
  // Growing is left to the string, which doubles: a caller appending many
  // pieces into one buffer does not pay a copy per piece.
  const size_t bound = Bound(data.size());
  if (out.capacity() - start < bound) out.reserve(std::max(start + bound, out.capacity() * 2));
  out.resize(start + bound);
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  size_t left = data.size();
  size_t used = start;
  for (;;) {
    // avail_in is 32 bits wide: feed large texts in slices.
    const uInt slice = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
    z_.avail_in = slice;
    left -= slice;
    const int flush = left == 0 ? Z_SYNC_FLUSH : Z_NO_FLUSH;
    do {
      if (used == out.size()) out.resize(out.size() * 2);
      z_.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      z_.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - used, 1u << 30));
      const uInt before = z_.avail_out;
      deflate(&z_, flush);
      used += before - z_.avail_out;
    } while (z_.avail_out == 0 || z_.avail_in > 0);
    if (left == 0) break;
  }
  out.resize(used);
}

std::string DeflatePiece(std::string_view data) {
  thread_local DeflateStream s;
  std::string out;
  s.Append(out, data);
  out.shrink_to_fit();
  return out;
}

uint32_t Crc32(std::string_view data) {
  uLong crc = crc32(0, nullptr, 0);
  while (!data.empty()) {
    const uInt n = static_cast<uInt>(std::min<size_t>(data.size(), 1u << 30));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), n);
    data.remove_prefix(n);
  }
  return static_cast<uint32_t>(crc);
}

uint32_t Crc32Combine(uint32_t first, uint32_t second, uint64_t second_len) {
  return static_cast<uint32_t>(crc32_combine(first, second, static_cast<z_off_t>(second_len)));
}

std::string_view GzipHeader() {
  static constexpr char kHeader[] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, '\xff'};
  return {kHeader, sizeof kHeader};
}

std::string GzipEnd(uint32_t crc, uint64_t size) {
  // BFINAL=1, BTYPE=00 (stored), then LEN 0 and NLEN 0xffff.
  std::string out = {'\x01', '\x00', '\x00', '\xff', '\xff'};
  const uint32_t isize = static_cast<uint32_t>(size);
  for (uint32_t v : {crc, isize}) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  return out;
}

}  // namespace vantrel::prom
