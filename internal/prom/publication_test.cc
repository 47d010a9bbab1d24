// Publication is one atomic swap: scrapes see one whole published
// exposition, gzip answers decode to exactly the plain answer of the same
// publication, live families never wait, and an exposition is freed when the
// last scrape holding it ends.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/prom/handler.h"
#include "internal/prom/registry.h"

namespace vantrel::prom {
namespace {

// Generation g: family "a" with 200 + g % 50 series and family "b" with one,
// all of value g.
std::shared_ptr<const Exposition> generation(int g) {
  std::string a = FamilyHeader("a", "A.", Kind::kGauge);
  for (int i = 0; i < 200 + g % 50; ++i) {
    a += "a{system=\"sys" + std::to_string(i % 3) + "\",lpar=\"lpar" + std::to_string(i) + "\"} " +
         std::to_string(g) + "\n";
  }
  std::string b = FamilyHeader("b", "B.", Kind::kGauge) + "b{system=\"sys\"} " + std::to_string(g) + "\n";
  std::vector<FamilyText> families;
  families.push_back({"b", std::move(b)});
  families.push_back({"a", std::move(a)});
  return std::make_shared<const Exposition>(std::move(families));
}

std::string gunzip(const std::string& gz) {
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
  const bool whole = r == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole ? out : "not one whole gzip member";
}

// The generation of a plain answer whose published lines all agree, or -1.
int generationOf(const std::string& text) {
  std::istringstream in(text);
  int count = 0, gen = -1;
  bool mixed = false;
  for (std::string line; std::getline(in, line);) {
    if (!(line.starts_with("a{") || line.starts_with("b{"))) continue;
    const int v = std::stoi(line.substr(line.rfind(' ') + 1));
    if (gen == -1) gen = v;
    mixed |= v != gen;
    count += line.starts_with("a{");
  }
  return mixed || gen < 0 || count != 200 + gen % 50 ? -1 : gen;
}

TEST(Publication, ScrapesSeeOnlyCompleteSetsAndIncrementsNeverWait) {
  Registry r;
  CounterVec errors("errors_total", "E.", {"operation"});
  ASSERT_TRUE(r.Register(errors).ok());
  r.Publish(generation(0));

  std::atomic<bool> stop{false};
  std::atomic<int> scrapes{0};
  std::vector<std::string> failures;
  std::mutex failures_mu;
  auto scraper = [&] {
    while (!stop.load()) {
      std::string out;
      if (!r.Gather(out).ok()) continue;
      if (generationOf(out) < 0) {
        std::lock_guard l(failures_mu);
        failures.push_back(out);
      }
      scrapes.fetch_add(1);
    }
  };
  std::thread s1(scraper), s2(scraper);
  std::atomic<int> increments{0};
  std::thread incrementer([&] {
    while (!stop.load()) {
      errors.Inc({"lpar_pcm"});
      increments.fetch_add(1);
    }
  });
  for (int g = 1; g <= 400; ++g) r.Publish(generation(g));
  // Let the scrapers see the final set too.
  const int seen = scrapes.load();
  while (scrapes.load() < seen + 4) std::this_thread::yield();
  stop = true;
  s1.join();
  s2.join();
  incrementer.join();
  ASSERT_TRUE(failures.empty()) << failures.size() << " partial scrapes, first:\n" << failures[0];
  EXPECT_EQ(errors.Get({"lpar_pcm"}), increments.load());
  std::string last;
  ASSERT_TRUE(r.Gather(last).ok());
  EXPECT_EQ(generationOf(last), 400);
}

TEST(Publication, GzipAnswersDecodeToThePlainAnswerOfTheSamePublication) {
  Registry r;
  // Live families before, between and after the published ones.
  Gauge first("_first", "Before.");
  Gauge between("ab", "Between \\ a and b.");
  CounterVec after("errors_total", "After.", {"operation"});
  for (Status st : {r.Register(first), r.Register(between), r.Register(after)}) ASSERT_TRUE(st.ok());
  first.Set(1);
  between.Set(2.5);
  after.Inc({"logon"});
  std::vector<std::shared_ptr<const Exposition>> gens;
  for (int g = 0; g <= 150; ++g) gens.push_back(generation(g));
  r.Publish(gens[0]);

  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<std::string> plain, gzipped;
  auto scraper = [&](bool gzip) {
    while (!stop.load()) {
      const HttpResponse resp = ServeMetrics(r, gzip ? "gzip" : "");
      std::string body = resp.Body();
      std::lock_guard l(mu);
      (gzip ? gzipped : plain).push_back(std::move(body));
    }
  };
  std::thread p1(scraper, false), g1(scraper, true), g2(scraper, true);
  // Each publication waits for two more gzip answers, so at least one gzip
  // scrape starts after it even where threads are slow to run (under qemu).
  auto gzipCount = [&] {
    std::lock_guard l(mu);
    return gzipped.size();
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int g = 1; g < static_cast<int>(gens.size()); ++g) {
    r.Publish(gens[g]);
    const std::size_t before = gzipCount();
    while (gzipCount() < before + 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  stop = true;
  p1.join();
  g1.join();
  g2.join();

  // The plain answer of each publication, the handler's own series aside:
  // they are the live ones that move.
  auto withoutCounts = [](const std::string& text) {
    std::string out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("promhttp_metric_handler_")) out += line + "\n";
    }
    return out;
  };
  std::map<int, std::string> want;
  for (int g = 0; g < static_cast<int>(gens.size()); ++g) {
    r.Publish(gens[g]);
    want[g] = withoutCounts(ServeMetrics(r, "").Body());
  }
  for (const std::string& p : plain) {
    const int g = generationOf(p);
    ASSERT_GE(g, 0) << p;
    EXPECT_EQ(withoutCounts(p), want[g]);
  }
  ASSERT_FALSE(gzipped.empty());
  int generations = 0, last = -1;
  for (const std::string& gz : gzipped) {
    const std::string text = gunzip(gz);
    const int g = generationOf(text);
    ASSERT_GE(g, 0) << text;
    EXPECT_EQ(withoutCounts(text), want[g]);
    generations += g != last;
    last = g;
  }
  EXPECT_GT(generations, 1) << "the gzip scrapes never met a publication";
  EXPECT_NE(want[0].find("_first 1\n# HELP a A.\n"), std::string::npos) << want[0];
  EXPECT_NE(want[0].find("} 0\n# HELP ab Between \\\\ a and b.\n# TYPE ab gauge\nab 2.5\n# HELP b B."),
            std::string::npos)
      << want[0];
}

// The gzip form is made by the first gzip scrape of a publication; scrapes
// arriving together share that one compression and all decode to the plain
// answer.
TEST(Publication, FirstGzipScrapesOfAPublicationShareOneCompression) {
  Registry r;
  auto g = generation(7);
  const Exposition& e = *g;
  r.Publish(std::move(g));
  const std::string plain = ServeMetrics(r, "").Body();
  constexpr int kScrapers = 4;
  std::vector<std::string> answers(kScrapers);
  std::vector<const char*> pieces(kScrapers);
  std::vector<std::thread> scrapers;
  for (int i = 0; i < kScrapers; ++i) {
    scrapers.emplace_back([&, i] {
      answers[i] = ServeMetrics(r, "gzip").Body();
      pieces[i] = e.pieces().front().deflated.data();
    });
  }
  for (std::thread& t : scrapers) t.join();
  for (int i = 0; i < kScrapers; ++i) {
    EXPECT_EQ(pieces[i], pieces[0]) << "compressed more than once";
    const std::string text = gunzip(answers[i]);
    EXPECT_EQ(generationOf(text), 7) << text;
    EXPECT_EQ(text.substr(0, text.find("promhttp_")), plain.substr(0, plain.find("promhttp_")));
  }
}

TEST(Publication, AnExpositionLivesUntilTheLastScrapeUsingItEnds) {
  Registry r;
  std::weak_ptr<const Exposition> old;
  {
    auto g = generation(1);
    old = g;
    r.Publish(std::move(g));
  }
  HttpResponse held = ServeMetrics(r, "gzip");
  r.Publish(generation(2));
  EXPECT_FALSE(old.expired()) << "freed under a scrape still writing it";
  EXPECT_EQ(generationOf(gunzip(held.Body())), 1);
  held = HttpResponse{};
  EXPECT_TRUE(old.expired());
}

}  // namespace
}  // namespace vantrel::prom
