// The web configuration as the server uses it, read again when the file or a
// certificate, key or CA file it names changes on disk: a renewed
// certificate is served to the next new connection without a restart, and a
// broken file keeps the last good configuration.
#pragma once

#include <sys/types.h>

#include <boost/asio/ssl/context.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/result.h"
#include "internal/webconfig/auth.h"

namespace vantrel::webconfig {

// One loaded configuration, immutable; a connection keeps the one it
// started with.
struct Snapshot {
  std::shared_ptr<boost::asio::ssl::context> tls;  // null: plain HTTP
  std::shared_ptr<Users> users;                    // null: no authentication
  std::vector<std::pair<std::string, std::string>> headers;
};

// Reads and checks the file at `path` and the files it names. Errors read
// "web config file PATH: KEY: detail". `files` receives every file that
// was (or was to be) read, in order, also on error.
Result<Snapshot> LoadSnapshot(const std::string& path, std::vector<std::string>* files);

class Watcher {
 public:
  // Told the outcome of every reload that a change caused: err nullptr when
  // the new configuration is in use, else why the last good one stays;
  // `before` and `served` are the configurations before and after (the same
  // one on an error). Called once per change, not once per connection.
  using Report = std::function<void(const Error* err, const Snapshot& before, const Snapshot& served)>;

  // Loads the file once; its error ends the start.
  static Result<std::shared_ptr<Watcher>> Open(const std::string& path, Report report);

  // The configuration for a new connection, after reloading if a file
  // changed since the last look (a few stat calls when nothing did).
  std::shared_ptr<const Snapshot> Current();

  struct fileState {
    std::string path;
    int err = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long mtime_ns = 0, ctime_ns = 0;
    bool operator==(const fileState&) const = default;
  };

 private:
  Watcher(std::string path, Report report) : path_(std::move(path)), report_(std::move(report)) {}

  const std::string path_;
  const Report report_;
  std::mutex mu_;
  std::shared_ptr<const Snapshot> current_;
  std::vector<std::string> files_;  // named by the last attempt
  std::vector<fileState> seen_;     // their state when it was made
};

}  // namespace vantrel::webconfig
