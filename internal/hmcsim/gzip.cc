// libdeflate's whole-buffer gzip at its fastest level: the simulator
// compresses each body it serves once, and zlib costs several times more.
#include "internal/hmcsim/gzip.h"

#include <libdeflate.h>

#include <memory>

namespace vantrel::hmcsim {
namespace {

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

}  // namespace

std::string GzipCompress(std::string_view data) {
  thread_local std::unique_ptr<libdeflate_compressor, CompressorDeleter> c(
      libdeflate_alloc_compressor(1));
  if (!c) return {};
  std::string out(libdeflate_gzip_compress_bound(c.get(), data.size()), '\0');
  const size_t n =
      libdeflate_gzip_compress(c.get(), data.data(), data.size(), out.data(), out.size());
  out.resize(n);
  return out;
}

}  // namespace vantrel::hmcsim
