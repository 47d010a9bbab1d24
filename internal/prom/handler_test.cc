// The /metrics handler: gzip negotiation and round trip, scrape counting,
// and the 500 answer of a failed gather.
#include "internal/prom/handler.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "internal/prom/deflate.h"

namespace vantrel::prom {
namespace {

// Decodes one gzip member with zlib, as a client would; fails the test on
// anything but exactly one complete member.
std::string Gunzip(const std::string& gz) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 16 + 15), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  std::string out;
  int r = Z_OK;
  while (r == Z_OK) {
    char buf[65536];
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    r = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  EXPECT_EQ(r, Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the gzip member";
  inflateEnd(&z);
  return out;
}

TEST(AcceptsGzip, Negotiation) {
  const struct {
    const char* header;
    bool want;
  } cases[] = {
      {"", false},
      {"gzip", true},
      {"GZip", true},
      {"deflate, gzip;q=0.5", true},
      {"gzip;q=0", false},
      {"gzip; q=0.0, identity", false},
      {"identity", false},
      {"*", true},
      {"*;q=0", false},
      {"gzip;q=0, *", false},
      {"br, x-gzip", true},
      {"gzipx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AcceptsGzip(c.header), c.want) << c.header;
}

TEST(ServeMetrics, GzipRoundTripAndScrapeCounting) {
  Registry r;
  GaugeVec v("x", "X.", {"system", "lpar"});
  ASSERT_TRUE(r.Register(v).ok());
  for (int i = 0; i < 500; ++i) v.Set({"sys" + std::to_string(i % 7), "lpar" + std::to_string(i)}, i);

  const HttpResponse plain = ServeMetrics(r, "");
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.content_type, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(plain.content_encoding, "");
  // The handler's own metrics: its scrape is in flight while it gathers,
  // and the count shows the scrapes before it.
  EXPECT_NE(plain.Body().find("promhttp_metric_handler_requests_in_flight 1\n"), std::string::npos);
  EXPECT_NE(plain.Body().find("promhttp_metric_handler_requests_total{code=\"200\"} 0\n"),
            std::string::npos);

  const HttpResponse gz = ServeMetrics(r, "gzip, deflate");
  ASSERT_EQ(gz.status, 200);
  EXPECT_EQ(gz.content_encoding, "gzip");
  EXPECT_LT(gz.Body().size(), plain.Body().size() / 4);
  std::string expected = plain.Body();
  const std::string before = "promhttp_metric_handler_requests_total{code=\"200\"} 0\n";
  expected.replace(expected.find(before), before.size(),
                   "promhttp_metric_handler_requests_total{code=\"200\"} 1\n");
  EXPECT_EQ(Gunzip(gz.Body()), expected);
}

// Text that does not shrink (random label values) needs more room than the
// first guess; tiny inputs have a header larger than themselves. Pieces
// joined in one member decode to the texts joined.
TEST(DeflatePiece, RoundTripsIncompressibleTinyAndJoinedInput) {
  std::string noise(200000, '\0');
  uint64_t x = 88172645463325252u;
  for (char& c : noise) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  auto gzip = [](const std::vector<std::string>& pieces) {
    std::string gz(GzipHeader());
    uint32_t crc = Crc32({});
    size_t size = 0;
    for (const std::string& p : pieces) {
      gz += DeflatePiece(p);
      crc = Crc32Combine(crc, Crc32(p), p.size());
      size += p.size();
    }
    return gz + GzipEnd(crc, size);
  };
  for (const std::string& in : {noise, std::string(), std::string("a")}) {
    EXPECT_EQ(Gunzip(gzip({in})), in);
  }
  EXPECT_EQ(Gunzip(gzip({"abcabc", noise, "", "abcabc\n"})), "abcabc" + noise + "abcabc\n");
}

TEST(ServeMetrics, FailedGatherAnswers500AndIsCounted) {
  Registry r;
  bool fail = true;
  r.AddGatherHook([&] { return fail ? Status(Error("reading /proc/self/stat: cannot open")) : Ok(); });
  const HttpResponse bad = ServeMetrics(r, "gzip");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.content_encoding, "");
  EXPECT_EQ(bad.body, "error gathering metrics: reading /proc/self/stat: cannot open\n");
  fail = false;
  const HttpResponse good = ServeMetrics(r, "");
  EXPECT_NE(good.Body().find("promhttp_metric_handler_requests_total{code=\"500\"} 1\n"),
            std::string::npos)
      << good.Body();
}

}  // namespace
}  // namespace vantrel::prom
