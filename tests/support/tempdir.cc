/*
 * Makes a uniquely named directory, writes files into it and removes it on destruction.
 */
#include "tests/support/tempdir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace vantrel::e2e {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
  // mkdtemp replaces the X's in place, so it needs this writable copy.
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (mkdtemp(tmpl.data()) != nullptr) path = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing from the destructor.
  if (!path.empty()) fs::remove_all(path, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& data) const {
  const std::string file = path + "/" + name;
  // The temporary stream closes with this statement, so the data is flushed before the path is
  // returned.
  std::ofstream(file) << data;
  return file;
}

}  // namespace vantrel::e2e
