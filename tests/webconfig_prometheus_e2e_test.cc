// A real Prometheus (Debian's package) scraping the built exporter over TLS:
// one exporter with basic authentication, one with client certificates, and
// a job with a wrong password that must stay down.
#include <gtest/gtest.h>
#include <signal.h>
#include <simdjson.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "tests/support/certs.h"
#include "tests/support/http.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace vantrel::e2e {
namespace {

using namespace std::chrono;

constexpr const char* kPrometheus = "/usr/bin/prometheus";
constexpr const char* kUser = "prometheus";
constexpr const char* kPassword = "prom-Sc4pe-pw";

// Both members own their text, so an entry stays valid after the JSON it was read from is gone.
struct targetState {
  std::string health, lastError;
};

// Job name to the state of its one target.
std::map<std::string, targetState> targets(uint16_t port) {
  std::map<std::string, targetState> out;
  const std::string body = e2e::HttpGet(port, "/api/v1/targets?state=active").body;
  // The parser owns the parsed document, and doc, active and the string_views below all point into
  // its memory. That is why the loop copies into std::string before returning.
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  simdjson::dom::array active;
  // A body that does not parse, or has no activeTargets array, gives an empty map instead of a
  // test failure. The polling loop in the test sees size 0, not 4, and tries again.
  if (parser.parse(body).get(doc) != simdjson::SUCCESS ||
      doc["data"]["activeTargets"].get(active) != simdjson::SUCCESS) {
    return out;
  }
  for (simdjson::dom::element t : active) {
    std::string_view job, health, err;
    // An entry without a job label or health is left out, which also keeps the map short of the
    // expected size.
    if (t["labels"]["job"].get(job) != simdjson::SUCCESS || t["health"].get(health) != simdjson::SUCCESS) continue;
    if (t["lastError"].get(err) != simdjson::SUCCESS) err = "";
    // The job name is the key, so a second target in the same job would overwrite the first. The
    // configuration below gives each job exactly one.
    out[std::string(job)] = {std::string(health), std::string(err)};
  }
  return out;
}

TEST(WebConfigPrometheusE2E, TargetsAreUpOverTLSWithBasicAuthAndWithClientCertificates) {
  if (access(kPrometheus, X_OK) != 0) {
    GTEST_SKIP() << kPrometheus << " is not installed (Debian package prometheus)";
  }
  const TempDir tmp("vantrel-web-prom");
  ASSERT_FALSE(tmp.path.empty());
  const std::string& dir = tmp.path;
  // One CA signs both certificates, so ca.pem serves in both directions: Prometheus checks the
  // exporters against it, and the mtls exporter checks client certificates against it.
  const PEMPair ca = MakeCA("vantrel test CA");
  const PEMPair server = MakeSigned(ca, "vantrel", 2);
  const PEMPair client = MakeSigned(ca, "prometheus", 3);
  for (const auto& [name, content] : std::map<std::string, std::string>{
           {"ca.pem", ca.cert}, {"server.pem", server.cert}, {"server.key", server.key},
           {"client.pem", client.cert}, {"client.key", client.key},
           {"password", std::string(kPassword) + "\n"}, {"wrong-password", "not-it\n"}}) {
    WriteFile(dir + "/" + name, content);
  }
  // The hash as the README makes it.
  const std::string cmd = "htpasswd -nbB " + std::string(kUser) + " " + kPassword + " | cut -d: -f2";
  // popen succeeds as soon as the shell starts, even if htpasswd is not installed. In that case
  // cut prints nothing, and the fgets check below is what stops the test.
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char hash[128] = {};
  ASSERT_NE(std::fgets(hash, sizeof hash, p), nullptr);
  ::pclose(p);
  std::string h = hash;
  // Drops the line ending so that the hash fits on one YAML line. If the output held only line
  // breaks, find_last_not_of returns npos, npos + 1 wraps to 0, the whole string is erased and the
  // prefix check fails.
  h.erase(h.find_last_not_of("\r\n") + 1);
  ASSERT_EQ(h.rfind("$2y$", 0), 0u) << h;
  WriteFile(dir + "/basic.yml", "tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n"
                                "basic_auth_users:\n  " + std::string(kUser) + ": " + h + "\n");
  WriteFile(dir + "/mtls.yml", "tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n"
                               "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: ca.pem\n");

  // No HMC is started for this test, so the targets have to come up without one. A failed start is
  // recorded with EXPECT and returns null, because ASSERT cannot be used in a lambda that returns
  // a value; the ASSERT_TRUE after both calls ends the test.
  const auto startExporter = [&](const std::string& web, uint16_t port) {
    auto e = Process::Start(ProgramPath("cmd/vantrel/vantrel"), {},
                            {"VTRL_HMC_HOST=127.0.0.1", "VTRL_HMC_PORT=1", "VTRL_HMC_USER=hscroot",
                             "VTRL_HMC_PASSWORD=unused-hmc-pw", "VTRL_WEB_CONFIG_FILE=" + dir + "/" + web,
                             "VTRL_LISTEN_ADDR=127.0.0.1:" + std::to_string(port)});
    EXPECT_TRUE(e.ok()) << e.error().message();
    return e.ok() ? std::move(*e) : nullptr;
  };
  const uint16_t basicPort = FreePort(), mtlsPort = FreePort();
  auto basicExporter = startExporter("basic.yml", basicPort);
  auto mtlsExporter = startExporter("mtls.yml", mtlsPort);
  ASSERT_TRUE(basicExporter && mtlsExporter);

  // The basic and wrong_password jobs share this line, so they scrape the same exporter and differ
  // only in the password file. Its closing newline lets the next job entry start on its own line.
  const std::string target = [](uint16_t port) { return "    static_configs: [{targets: [\"127.0.0.1:" + std::to_string(port) + "\"]}]\n"; }(basicPort);
  // The jobs form two pairs, each with one that must work and one that must not. The mtls pair
  // also shares an exporter and differs only in whether a client certificate is sent.
  WriteFile(dir + "/prometheus.yml",
            "global: {scrape_interval: 1s, scrape_timeout: 1s}\n"
            "scrape_configs:\n"
            "  - job_name: basic\n"
            "    scheme: https\n"
            "    tls_config: {ca_file: " + dir + "/ca.pem}\n"
            "    basic_auth: {username: " + kUser + ", password_file: " + dir + "/password}\n" + target +
            "  - job_name: wrong_password\n"
            "    scheme: https\n"
            "    tls_config: {ca_file: " + dir + "/ca.pem}\n"
            "    basic_auth: {username: " + kUser + ", password_file: " + dir + "/wrong-password}\n" + target +
            "  - job_name: mtls\n"
            "    scheme: https\n"
            "    tls_config: {ca_file: " + dir + "/ca.pem, cert_file: " + dir + "/client.pem, key_file: " + dir +
            "/client.key}\n"
            "    static_configs: [{targets: [\"127.0.0.1:" + std::to_string(mtlsPort) + "\"]}]\n"
            "  - job_name: mtls_without_certificate\n"
            "    scheme: https\n"
            "    tls_config: {ca_file: " + dir + "/ca.pem}\n"
            "    static_configs: [{targets: [\"127.0.0.1:" + std::to_string(mtlsPort) + "\"]}]\n");
  const uint16_t promPort = FreePort();
  auto prom = Process::Start(kPrometheus,
                             {"--config.file=" + dir + "/prometheus.yml", "--storage.tsdb.path=" + dir + "/data",
                              "--web.listen-address=127.0.0.1:" + std::to_string(promPort), "--log.level=warn"},
                             {"HOME=" + dir});
  ASSERT_TRUE(prom.ok()) << prom.error().message();

  // Every target scraped at least once: up or down, never unknown.
  std::map<std::string, targetState> state;
  // Polls for up to 40 seconds. The sleep sits in the loop's step expression, so a break leaves at
  // once without a last 300 ms wait.
  for (auto until = steady_clock::now() + seconds(40); steady_clock::now() < until;
       std::this_thread::sleep_for(milliseconds(300))) {
    state = targets(promPort);
    bool settled = state.size() == 4;
    for (const auto& [job, s] : state) settled = settled && s.health != "unknown";
    // Settled alone is not enough: a first scrape may reach an exporter before it listens and
    // report down, so the loop goes on until both good jobs are up. Testing settled first also
    // matters because operator[] inserts missing keys, which would inflate the size checked later.
    if (settled && state["basic"].health == "up" && state["mtls"].health == "up") break;
    // A zero wait only asks whether Prometheus has already exited, for instance over a bad
    // configuration, so that the test does not use up the full 40 seconds.
    if ((*prom)->Wait(milliseconds(0)).has_value()) break;
  }
  const std::string diagnostics = "prometheus:\n" + (*prom)->Stderr() + "\nbasic exporter:\n" +
                                  basicExporter->Stdout() + "\nmtls exporter:\n" + mtlsExporter->Stdout();
  // Must come before the lookups below, since operator[] would quietly create an empty entry for a
  // missing job.
  ASSERT_EQ(state.size(), 4u) << diagnostics;
  EXPECT_EQ(state["basic"].health, "up") << state["basic"].lastError << diagnostics;
  EXPECT_EQ(state["basic"].lastError, "");
  EXPECT_EQ(state["mtls"].health, "up") << state["mtls"].lastError << diagnostics;
  EXPECT_EQ(state["mtls"].lastError, "");
  EXPECT_EQ(state["wrong_password"].health, "down");
  // The 401 shows that the exporter answered over TLS and refused the password, rather than the
  // target being down from a connection or certificate error.
  EXPECT_NE(state["wrong_password"].lastError.find("401"), std::string::npos) << state["wrong_password"].lastError;
  EXPECT_EQ(state["mtls_without_certificate"].health, "down");

  // Prometheus stops first, so its scrapes have ended before the exporters are told to shut down.
  ASSERT_TRUE((*prom)->Signal(SIGTERM).ok());
  EXPECT_TRUE((*prom)->Wait(seconds(15)).has_value());
  // Iterates over pointers because the handles stay owned by the two local variables. Unlike
  // Prometheus, which only has to exit in time, each exporter must also return code 0.
  for (auto* e : {&basicExporter, &mtlsExporter}) {
    ASSERT_TRUE((*e)->Signal(SIGTERM).ok());
    const auto st = (*e)->Wait(seconds(15));
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->code, 0);
    // Read after the exit so that shutdown output is covered too. Neither the plain password nor
    // its hash may appear in what an exporter prints.
    EXPECT_EQ((*e)->Stdout().find(kPassword), std::string::npos);
    EXPECT_EQ((*e)->Stdout().find(h), std::string::npos);
  }
}

}  // namespace
}  // namespace vantrel::e2e
