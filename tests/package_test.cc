// The Debian package: built with CPack from this build tree into a temporary
// directory, then read back with dpkg-deb. It must hold the programs, the
// systemd unit, the README and the examples, and depend on the libraries the
// programs link (OpenSSL among them; the HTTPS client needs no libcurl). Its
// exporter reports the release version, and the package names the
// architecture the programs were built for (ppc64el in a cross build).
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/exporter.h"
#include "tests/support/tempdir.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// A command's exit status (-1 when it did not run to its end) and its
// standard output and error.
struct commandResult {
  int status = -1;
  std::string output;
};

commandResult run(const std::string& command) {
  commandResult r;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf;
  for (size_t n; (n = fread(buf.data(), 1, buf.size(), p)) > 0;) r.output.append(buf.data(), n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// The Debian architecture this test, and so the packaged programs, were
// compiled for; empty for one it does not know.
constexpr std::string_view kArchitecture =
#if defined(__x86_64__)
    "amd64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    "ppc64el";
#else
    "";
#endif

bool onPath(const std::string& program) {
  return run("command -v " + program).status == 0;
}

// "path → mode" of every entry of `dpkg-deb -c`, paths without the leading
// "./" ("usr/bin/vantrel" → "-rwxr-xr-x").
std::map<std::string, std::string> contents(const std::string& listing) {
  std::map<std::string, std::string> out;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string mode, owner, size, date, time, path;
    if (!(f >> mode >> owner >> size >> date >> time >> path)) continue;
    if (path.starts_with("./")) path = path.substr(2);
    out[path] = mode;
  }
  return out;
}

TEST(Package, DebianPackageHoldsTheProgramsUnitAndExamples) {
  for (const char* tool : {"cpack", "dpkg-deb", "dpkg-shlibdeps"}) {
    if (!onPath(tool)) GTEST_SKIP() << tool << " is not installed (Debian packages cmake, dpkg-dev)";
  }
  const char* build = std::getenv("VANTREL_BUILD_DIR");
  ASSERT_NE(build, nullptr) << "VANTREL_BUILD_DIR is not set";
  e2e::TempDir dir("vantrel-package");
  ASSERT_FALSE(dir.path.empty());

  const commandResult made = run("cpack -G DEB -B " + dir.path + " --config " + build +
                                 "/CPackConfig.cmake");
  ASSERT_EQ(made.status, 0) << made.output;
  std::vector<fs::path> debs;
  for (const auto& e : fs::directory_iterator(dir.path)) {
    if (e.path().extension() == ".deb") debs.push_back(e.path());
  }
  ASSERT_EQ(debs.size(), 1u) << made.output;
  const std::string deb = debs[0].string();

  const commandResult listed = run("dpkg-deb -c " + deb);
  ASSERT_EQ(listed.status, 0) << listed.output;
  const auto files = contents(listed.output);
  const std::vector<std::pair<std::string, bool>> wanted = {  // path, executable
      {"usr/bin/vantrel", true},
      {"usr/bin/vantrel-hmcsim", true},
      {"usr/lib/systemd/system/vantrel.service", false},
      {"usr/lib/systemd/system/vantrel@.service", false},
      {"usr/lib/systemd/system/vantrel-password.path", false},
      {"usr/lib/systemd/system/vantrel-password@.path", false},
      {"usr/share/doc/vantrel/README.md", false},
      {"usr/share/doc/vantrel/vantrel.env.example", false},
      {"usr/share/doc/vantrel/examples/prometheus.yml", false},
      {"usr/share/doc/vantrel/examples/vantrel-alerts.yml", false},
      {"usr/share/doc/vantrel/examples/vantrel-dashboard.json", false},
      {"usr/share/doc/vantrel/examples/prometheus-https.yml", false},
      {"usr/share/doc/vantrel/examples/web-config.yml", false},
  };
  for (const auto& [path, executable] : wanted) {
    const auto f = files.find(path);
    if (f == files.end()) {
      ADD_FAILURE() << "missing " << path << " in\n" << listed.output;
      continue;
    }
    EXPECT_EQ(f->second[0], '-') << path << " is not a plain file: " << f->second;
    EXPECT_EQ(f->second[3] == 'x', executable) << path << ": " << f->second;
  }

  const commandResult package = run("dpkg-deb -f " + deb + " Package");
  ASSERT_EQ(package.status, 0) << package.output;
  EXPECT_EQ(package.output, "vantrel\n");
  if (!kArchitecture.empty()) {
    const commandResult arch = run("dpkg-deb -f " + deb + " Architecture");
    ASSERT_EQ(arch.status, 0) << arch.output;
    EXPECT_EQ(arch.output, std::string(kArchitecture) + "\n");
  }

  // The packaged exporter reports the release version: the one given to
  // CMake, else the package's, never a revision.
  const commandResult packageVersion = run("dpkg-deb -f " + deb + " Version");
  ASSERT_EQ(packageVersion.status, 0) << packageVersion.output;
  std::string release = e2e::BuildSetting("VANTREL_VERSION");
  if (release.empty() || release == "dev") release = packageVersion.output.substr(0, packageVersion.output.find('\n'));
  const std::string root = dir.path + "/root";
  const commandResult unpacked = run("dpkg-deb -x " + deb + " " + root);
  ASSERT_EQ(unpacked.status, 0) << unpacked.output;
  std::string exporter;
  for (const std::string& word : e2e::Emulator()) exporter += word + " ";
  const commandResult reported = run(exporter + root + "/usr/bin/vantrel -version");
  EXPECT_EQ(reported.status, 0);
  EXPECT_EQ(reported.output, release + "\n");
  // The dependencies come from the programs' shared libraries.
  const commandResult depends = run("dpkg-deb -f " + deb + " Depends");
  ASSERT_EQ(depends.status, 0) << depends.output;
  EXPECT_NE(depends.output.find("libssl"), std::string::npos) << depends.output;
  EXPECT_EQ(depends.output.find("libcurl"), std::string::npos) << depends.output;
  EXPECT_NE(depends.output.find("libc6"), std::string::npos) << depends.output;
  // The web configuration's YAML reader and bcrypt.
  EXPECT_NE(depends.output.find("libyaml-cpp"), std::string::npos) << depends.output;
  EXPECT_NE(depends.output.find("libcrypt1"), std::string::npos) << depends.output;
}

}  // namespace
}  // namespace vantrel
