// The /metrics handler: gzip negotiation and round trip, scrape counting,
// and the 500 answer of a failed gather.
#include "internal/prom/handler.h"

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <string>

namespace vantrel::prom {
namespace {

std::string Gunzip(const std::string& gz, size_t want) {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  std::string out(want, '\0');
  size_t n = 0;
  const auto r = libdeflate_gzip_decompress(d, gz.data(), gz.size(), out.data(), out.size(), &n);
  libdeflate_free_decompressor(d);
  EXPECT_EQ(r, LIBDEFLATE_SUCCESS);
  out.resize(n);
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
  EXPECT_NE(plain.body.find("promhttp_metric_handler_requests_in_flight 1\n"), std::string::npos);
  EXPECT_NE(plain.body.find("promhttp_metric_handler_requests_total{code=\"200\"} 0\n"),
            std::string::npos);

  const HttpResponse gz = ServeMetrics(r, "gzip, deflate");
  ASSERT_EQ(gz.status, 200);
  EXPECT_EQ(gz.content_encoding, "gzip");
  EXPECT_LT(gz.body.size(), plain.body.size() / 4);
  std::string expected = plain.body;
  const std::string before = "promhttp_metric_handler_requests_total{code=\"200\"} 0\n";
  expected.replace(expected.find(before), before.size(),
                   "promhttp_metric_handler_requests_total{code=\"200\"} 1\n");
  EXPECT_EQ(Gunzip(gz.body, plain.body.size() * 2), expected);
}

// Text that does not shrink (random label values) needs more room than the
// first guess; tiny inputs have a header larger than themselves.
TEST(GzipCompress, RoundTripsIncompressibleAndTinyInput) {
  std::string noise(200000, '\0');
  uint64_t x = 88172645463325252u;
  for (char& c : noise) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  for (const std::string& in : {noise, std::string(), std::string("a")}) {
    const std::string gz = GzipCompress(in);
    ASSERT_FALSE(gz.empty());
    EXPECT_EQ(Gunzip(gz, in.size() + 1), in);
  }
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
  EXPECT_NE(good.body.find("promhttp_metric_handler_requests_total{code=\"500\"} 1\n"),
            std::string::npos)
      << good.body;
}

}  // namespace
}  // namespace vantrel::prom
