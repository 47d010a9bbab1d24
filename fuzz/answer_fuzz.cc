// Fuzzes the answer reader and its decoder: bytes in, an answer or an error
// out, never a crash. The first byte sets how the rest arrives (in pieces of
// 1 to 64 bytes); it must fail, or give the same answer, as when it arrives
// at once.
// Whatever the bytes, the body is never longer than the cap, the reader uses
// no byte past the answer's end, and only an answer ended by its framing
// leaves the connection fit for another.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/hmc/exchange.h"

namespace {

constexpr size_t kCap = 4096;

struct outcome {
  bool failed = false;
  std::string error;
  bool done = false;
  bool reusable = false;
  size_t used = 0;
  long status = 0;
  std::string body;
  // Both failed, or both gave the same answer: where a cut answer fails,
  // and so in what words, may depend on how its bytes arrived.
  bool sameAs(const outcome& o) const {
    if (failed || o.failed) return failed == o.failed;
    return done == o.done && reusable == o.reusable && used == o.used && status == o.status && body == o.body;
  }
};

outcome read(std::string_view in, size_t step) {
  vantrel::hmc::AnswerReader r(kCap);
  outcome o;
  std::string pending;
  for (size_t i = 0; i < in.size() && !r.done(); i += step) {
    pending.append(in.substr(i, step));
    auto n = r.put(pending);
    if (!n) {
      o.failed = true;
      o.error = n.error().message();
      break;
    }
    if (*n > pending.size()) abort();
    o.used += *n;
    pending.erase(0, *n);
  }
  if (!o.failed && !r.done()) {
    if (auto st = r.putEnd(); !st) {
      o.failed = true;
      o.error = st.error().message();
    }
  }
  o.done = r.done();
  o.reusable = r.reusable();
  if (o.reusable && (!o.done || o.failed)) abort();
  if (!o.done) o.used = 0;  // how much of an unfinished answer was taken may differ
  o.status = r.response().status;
  o.body = r.response().body;
  if (o.body.size() > kCap) abort();
  if (o.used > in.size()) abort();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 64;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  if (!read(in, in.size() + 1).sameAs(read(in, step))) abort();
  return 0;
}
