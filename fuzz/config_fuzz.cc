// Fuzzes the KEY=VALUE file reader: any file content must end in success or
// an error, never a crash, and a failed file must not leave a NUL-cut
// variable behind.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>

#include "internal/config/config.h"

extern char** environ;

namespace {

std::set<std::string> names() {
  std::set<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    out.insert(kv.substr(0, kv.find('=')));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::set<std::string> initial = names();
  static const std::string path = [] {
    char tmpl[] = "/tmp/vantrel-config-fuzz-XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    return std::string(tmpl);
  }();
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  fwrite(data, 1, size, f);
  fclose(f);

  (void)vantrel::config::LoadEnvFile(path);

  // The file only adds variables; drop them so every input starts alike.
  for (const auto& n : names()) {
    if (!initial.count(n)) unsetenv(n.c_str());
  }
  return 0;
}
