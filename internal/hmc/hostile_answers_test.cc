// The client and the readers against a simulated HMC that answers with
// hostile bodies over real TLS: compression bombs, absurd nesting, huge
// arrays, out-of-range numbers, oversized tokens and bodies that never end.
// Each must end in an error or a bounded, correct result, within the time
// limits and without a large memory peak.
#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>

#include "internal/hmc/client.h"
#include "internal/hmc/logicalpartition.h"
#include "internal/hmc/managedsystem.h"
#include "internal/hmc/pcm.h"
#include "internal/hmcsim/simulator.h"

namespace vantrel::hmc {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using hmcsim::Fault;
using hmcsim::Simulator;
using hmcsim::SimulatorOptions;

constexpr char kUser[] = "hscroot";
constexpr char kPassword[] = "hostile-Pa55";
constexpr char kSystems[] = "/rest/api/uom/ManagedSystem";
constexpr char kLogon[] = "/rest/api/web/Logon";
constexpr int64_t kMiB = 1 << 20;
// What one hostile step may add to the resident set. AddressSanitizer's
// redzones and its quarantine of freed blocks keep more resident, so the
// bound widens under it; it still catches a bomb that expands to a GiB.
#if defined(__SANITIZE_ADDRESS__)
constexpr int64_t kMemoryBound = 300 * kMiB;
#else
constexpr int64_t kMemoryBound = 100 * kMiB;
#endif

// The process's resident set: "VmRSS" now, "VmHWM" its peak since the last
// ResetPeak; in bytes, -1 when unreadable.
int64_t statusBytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::atoll(line.c_str() + key.size() + 1) * 1024;
  }
  return -1;
}

// Peak-memory probe around one step: the peak is reset where the kernel
// allows it, else the current resident set is measured after the step.
struct MemoryProbe {
  int64_t before = statusBytes("VmRSS");
  bool peak = [] {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
    f.flush();
    return static_cast<bool>(f);
  }();
  int64_t growth() const { return statusBytes(peak ? "VmHWM" : "VmRSS") - before; }
};

// `zeros` zero bytes as one gzip member, built in pieces so the input never
// sits in memory whole.
std::string gzipZeros(int64_t zeros) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string chunk(kMiB, '\0');
  std::string out;
  char buf[64 * 1024];
  for (int64_t left = zeros; left >= 0;) {
    const int64_t n = std::min<int64_t>(left, chunk.size());
    left -= n;
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    z.avail_in = static_cast<uInt>(n);
    int rc;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
    if (rc == Z_STREAM_END) break;
  }
  deflateEnd(&z);
  return out;
}

class HostileAnswersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SimulatorOptions o;
    o.user = kUser;
    o.password = kPassword;
    // Bodies go out as the test gives them: a pre-compressed bomb must not be
    // compressed a second time.
    o.gzip_min_bytes = std::numeric_limits<size_t>::max();
    sim = std::make_unique<Simulator>(o);
    auto port = sim->Start();
    ASSERT_TRUE(port.ok()) << port.error().message();
  }

  Options options() const {
    Options o;
    o.Host = "localhost";
    o.Port = sim->Port();
    o.User = kUser;
    o.Password = kPassword;
    o.CAFile = sim->CAFile();
    o.Timeout = 20s;
    return o;
  }

  std::shared_ptr<Client> loggedOn() {
    auto c = NewClient(options());
    auto st = c->Logon(ctx);
    EXPECT_TRUE(st.ok()) << st.error().message();
    return c;
  }

  // Every GET under `prefix` answered 200 with `body` (and extra headers).
  void answer(const std::string& prefix, std::string body,
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    Fault f;
    f.path_prefix = prefix;
    f.method = "GET";
    f.status = 200;
    f.content_type = "application/atom+xml";
    f.body = std::move(body);
    f.headers = std::move(headers);
    sim->AddFault(std::move(f));
  }

  Context ctx = Context::Background();
  std::unique_ptr<Simulator> sim;
};

// 1 GiB of zeros in about 1 MiB of gzip: the client keeps the first 8 MiB
// and stops reading; the reader fails on what it got.
TEST_F(HostileAnswersTest, GzipBombIsCutAtTheBodyLimit) {
  const std::string bomb = gzipZeros(1024 * kMiB);
  ASSERT_LT(bomb.size(), 2 * kMiB);
  answer(kSystems, bomb, {{"Content-Encoding", "gzip"}});
  auto c = loggedOn();

  MemoryProbe mem;
  auto body = c->get(ctx, kSystems, "application/atom+xml");
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(body->size(), maxResponseBytes);
  EXPECT_EQ(body->find_first_not_of('\0'), std::string::npos);
  body = Result<std::string>(std::string());

  auto systems = ListManagedSystems(*c, ctx);
  ASSERT_FALSE(systems.ok());
  EXPECT_TRUE(systems.error().message().starts_with("parsing the ManagedSystem Atom feed: "))
      << systems.error().message();
  EXPECT_LT(mem.growth(), kMemoryBound);
}

// Nesting 100,000 elements deep, in the feed itself and inside an entry: no
// recursion overflows, and the readers give what the feed really holds.
TEST_F(HostileAnswersTest, DeeplyNestedFeeds) {
  constexpr int kDepth = 100000;
  std::string open, close;
  for (int i = 0; i < kDepth; ++i) open += "<a>";
  for (int i = 0; i < kDepth; ++i) close += "</a>";
  const std::string nested = "<feed>" + open + close + "</feed>";
  const std::string inEntry =
      "<feed><entry><id>u1</id><content><ManagedSystem><SystemName>s1" + open + "x" + close +
      "</SystemName></ManagedSystem></content></entry></feed>";
  const std::string unclosed = "<feed>" + open;

  auto c = loggedOn();
  struct Case {
    const char* name;
    const std::string& feed;
  };
  for (const Case& k : {Case{"nested", nested}, Case{"in entry", inEntry}, Case{"unclosed", unclosed}}) {
    SCOPED_TRACE(k.name);
    sim->ClearFaults();
    answer("/rest/api/", k.feed);
    auto systems = ListManagedSystems(*c, ctx);
    auto lpars = ListLogicalPartitions(*c, ctx, "u1");
    auto link = latestJSONLink(k.feed);
    if (&k.feed == &unclosed) {
      EXPECT_FALSE(systems.ok());
      EXPECT_FALSE(lpars.ok());
      EXPECT_FALSE(link.ok());
      continue;
    }
    ASSERT_TRUE(systems.ok()) << systems.error().message();
    ASSERT_TRUE(lpars.ok()) << lpars.error().message();
    ASSERT_TRUE(link.ok()) << link.error().message();
    EXPECT_EQ(link->size(), 0u);
    if (&k.feed == &inEntry) {
      ASSERT_EQ(systems->size(), 1u);
      EXPECT_EQ((*systems)[0].UUID, "u1");
      EXPECT_EQ((*systems)[0].Name, "s1");  // the element's own text only
      EXPECT_EQ(lpars->size(), 1u);
    } else {
      EXPECT_TRUE(systems->empty());
      EXPECT_TRUE(lpars->empty());
    }
  }
}

// A PCM document: one sample of a system with the given server processor
// object and VIOS list.
std::string systemDocument(const std::string& processor, const std::string& vios) {
  return R"({"systemUtil":{"utilSamples":[{"sampleInfo":{"timeStamp":"2024-01-01T00:00:00Z","status":0},)"
         R"("serverUtil":{"processor":)" + processor + R"(},"viosUtil":)" + vios + "}]}}";
}

std::string repeated(const std::string& item, int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += item;
  }
  return out + "]";
}

// Arrays of a million elements: numbers cost nothing but the check of each;
// entries that would each become a record fail the document past a hundred
// thousand (and the feeds past ten thousand), where a few bytes per entry
// would otherwise cost hundreds of megabytes.
TEST_F(HostileAnswersTest, MillionElementArrays) {
  constexpr int kN = 1000000;
  std::string numbers = "[1.5";
  for (int i = 1; i < kN; ++i) numbers += ",2";
  numbers += "]";
  const std::string numbersDoc = systemDocument(R"({"totalProcUnits":)" + numbers + "}", "[]");
  const std::string badNumbersDoc =
      systemDocument(R"({"totalProcUnits":)" + numbers.substr(0, numbers.size() - 1) + ",\"x\"]}", "[]");
  const std::string viosDoc = systemDocument("{}", repeated("{}", kN));
  const std::string lparDoc =
      R"({"systemUtil":{"utilSamples":[{"lparsUtil":)" + repeated("null", kN) + "}]}}";
  const std::string mostDoc = systemDocument("{}", repeated(R"({"id":7})", 99999));
  std::string entries;
  for (int i = 0; i < kN; ++i) entries += "<entry/>";
  const std::string feed = "<feed>" + entries + "</feed>";
  const std::string fullFeed = "<feed>" + entries.substr(0, maxFeedEntries * 8) + "</feed>";
  entries.clear();
  numbers.clear();

  // Each step's memory peak, the input aside.
  auto bounded = [](auto&& step) {
    MemoryProbe mem;
    step();
    EXPECT_LT(mem.growth(), kMemoryBound);
  };
  bounded([&] {
    auto m = parseProcessedMetrics(numbersDoc);
    ASSERT_TRUE(m.ok()) << m.error().message();
    ASSERT_TRUE(m->has_value());
    EXPECT_EQ((*m)->Processor.TotalUnits, 1.5);
  });
  bounded([&] {
    auto bad = parseProcessedMetrics(badNumbersDoc);
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().message().find("key \"totalProcUnits\": expected array of numbers, found string"),
              std::string::npos)
        << bad.error().message();
  });
  bounded([&] {
    auto many = parseProcessedMetrics(viosDoc);
    ASSERT_FALSE(many.ok());
    EXPECT_EQ(many.error().message(),
              "parsing the ProcessedMetrics JSON document: key \"viosUtil\": more than 100000 entries in "
              "the document");
  });
  bounded([&] { EXPECT_FALSE(parseLPARProcessedMetrics(lparDoc, "u").ok()); });
  bounded([&] {
    // The one sample and 99,999 VIOSes are just within the bound.
    auto most = parseProcessedMetrics(mostDoc);
    ASSERT_TRUE(most.ok()) << most.error().message();
    ASSERT_TRUE(most->has_value());
    EXPECT_EQ((*most)->VIOS.size(), 99999u);
    EXPECT_EQ((*most)->VIOS.back().ID, 7);
  });
  bounded([&] {
    EXPECT_FALSE(parseManagedSystemFeed(feed).ok());
    auto lpars = parseLPARFeed(feed);
    ASSERT_FALSE(lpars.ok());
    EXPECT_EQ(lpars.error().message(), "parsing the LogicalPartition Atom feed: more than 10000 entries");
  });
  bounded([&] {
    auto lpars = parseLPARFeed(fullFeed);
    ASSERT_TRUE(lpars.ok()) << lpars.error().message();
    EXPECT_EQ(lpars->size(), maxFeedEntries);
  });
}

// Numbers beyond the range of a double fail the document instead of
// becoming infinities; in the feeds they are not numbers at all.
TEST_F(HostileAnswersTest, NumbersBeyondDoubleRange) {
  for (const char* n : {"1e999", "-1e999", "1e400"}) {
    SCOPED_TRACE(n);
    auto m = parseProcessedMetrics(systemDocument(std::string(R"({"totalProcUnits":[)") + n + "]}", "[]"));
    EXPECT_FALSE(m.ok());
  }
  auto c = loggedOn();
  answer("/rest/api/uom/ManagedSystem/u1/LogicalPartition",
         "<feed><entry><id>l1</id><content><LogicalPartition><PartitionID>1e999</PartitionID>"
         "<Uptime>99999999999999999999999</Uptime></LogicalPartition></content></entry></feed>");
  auto lpars = ListLogicalPartitions(*c, ctx, "u1");
  ASSERT_TRUE(lpars.ok()) << lpars.error().message();
  ASSERT_EQ(lpars->size(), 1u);
  EXPECT_EQ((*lpars)[0].ID, 0);
  EXPECT_GE((*lpars)[0].UptimeSeconds, 0);
}

// Logon answers whose token is absurdly large: cut at the body limit the
// document does not parse; below it, the token is refused before it could go
// out as a header of megabytes.
TEST_F(HostileAnswersTest, OversizedTokensAreRefused) {
  struct Case {
    const char* name;
    size_t tokenBytes;
    const char* error;
  };
  for (const Case& k : {Case{"10 MiB", size_t(10 * kMiB), "parsing logon response: "},
                        Case{"1 MiB", size_t(kMiB), "logon accepted but the session token is "},
                        Case{"4 KiB + 1", 4097, "logon accepted but the session token is "},
                        Case{"4 KiB", 4096, nullptr}}) {
    SCOPED_TRACE(k.name);
    sim->ClearFaults();
    sim->ResetCounters();
    Fault f;
    f.path_prefix = kLogon;
    f.method = "PUT";
    f.status = 200;
    f.content_type = "application/vnd.ibm.powervm.web+xml; type=LogonResponse";
    f.body = "<LogonResponse><X-API-Session>" + std::string(k.tokenBytes, 'T') +
             "</X-API-Session></LogonResponse>";
    sim->AddFault(std::move(f));
    auto c = NewClient(options());
    MemoryProbe mem;
    auto st = c->Logon(ctx);
    EXPECT_LT(mem.growth(), kMemoryBound);
    if (k.error == nullptr) {
      EXPECT_TRUE(st.ok()) << st.error().message().substr(0, 200);
      EXPECT_TRUE(c->HasSession());
      continue;
    }
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().message().starts_with(k.error)) << st.error().message().substr(0, 200);
    EXPECT_LT(st.error().message().size(), 1000u);
    EXPECT_FALSE(c->HasSession());
    EXPECT_FALSE(c->get(ctx, kSystems, "application/atom+xml").ok());
    EXPECT_EQ(sim->GetCounters().Requests("GET "), 0);
  }
}

// An answer that never ends, a byte at a time: the exchange fails at its
// own time limit or at the context's deadline, whichever comes first.
TEST_F(HostileAnswersTest, EndlessSlowBodyEndsAtTheLimits) {
  Fault f;
  f.path_prefix = kSystems;
  f.method = "GET";
  f.trickle = 100ms;
  sim->AddFault(f);
  auto c = loggedOn();

  struct Case {
    const char* name;
    Duration timeout;
    Duration deadline;
  };
  for (const Case& k : {Case{"request timeout", 2s, Duration(0)}, Case{"cycle deadline", Duration(0), 2s}}) {
    SCOPED_TRACE(k.name);
    Options o = options();
    o.Timeout = k.timeout;
    auto client = NewClient(o);
    ASSERT_TRUE(client->Logon(ctx).ok());
    const Context call = k.deadline > Duration(0) ? Context::WithTimeout(ctx, k.deadline) : ctx;
    const auto start = SteadyClock::now();
    auto r = ListManagedSystems(*client, call);
    const auto took = SteadyClock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message().starts_with("reading GET /rest/api/uom/ManagedSystem response: ") ||
                r.error().message().starts_with("GET request /rest/api/uom/ManagedSystem to the HMC: "))
        << r.error().message();
    EXPECT_GE(took, 1500ms);
    EXPECT_LT(took, 10s) << "the endless answer held the request past its limit";
  }
  EXPECT_GE(sim->GetCounters().faults["trickle"], 2);
}

}  // namespace
}  // namespace vantrel::hmc
