// A directory of the end-to-end tests' own under the system's temporary
// directory, removed with everything in it when the object goes.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::e2e {

struct TempDir {
  // `prefix` starts the directory's name; a random suffix follows.
  explicit TempDir(std::string_view prefix = "vantrel-e2e");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Writes `data` to the file `name` in the directory; returns its path.
  std::string Write(const std::string& name, const std::string& data) const;

  std::string path;  // empty when the directory could not be made
};

}  // namespace vantrel::e2e
