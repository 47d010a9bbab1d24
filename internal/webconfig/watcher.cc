/*
 * Loads a web configuration into a Snapshot and swaps in a new one when a stat of the files behind
 * it gives a different result. Open makes the first load; later looks go through Current, which
 * under one mutex compares the file states with those last recorded, reloads on a difference and
 * reports the outcome. A snapshot is replaced whole, so callers go on using the one they hold
 * after a reload.
 */
#include "internal/webconfig/watcher.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "internal/base/file.h"
#include "internal/webconfig/tls.h"
#include "internal/webconfig/webconfig.h"

namespace vantrel::webconfig {

namespace {

std::vector<Watcher::fileState> statAll(const std::vector<std::string>& files) {
  std::vector<Watcher::fileState> out;
  for (const std::string& f : files) {
    Watcher::fileState s;
    s.path = f;
    struct stat st {};
    if (::stat(f.c_str(), &st) != 0) {
      // A failed stat is a state too: a missing file compares equal from look to look and causes
      // no reload until it appears or the error changes.
      s.err = errno;
    } else {
      // A file replaced by rename changes its inode; one rewritten in place
      // its modification time or size.
      s.dev = st.st_dev;
      s.ino = st.st_ino;
      s.size = st.st_size;
      s.mtime_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
      s.ctime_ns = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Result<Snapshot> LoadSnapshot(const std::string& path, std::vector<std::string>* files) {
  files->assign({path});
  const std::string where = "web config file " + path;
  Result<std::string> text = ReadFile(path);
  if (!text) return Error::Wrap(where, text.error());
  Result<WebConfig> cfg = ParseWebConfig(*text, folderOf(path));
  if (!cfg) return Error::Wrap(where, cfg.error());
  Snapshot snap;
  if (cfg->TLS) {
    // Entered before the files are read, so that when one of them fails the watcher still compares
    // it and a repair causes a new attempt.
    files->push_back(cfg->TLS->CertFile);
    files->push_back(cfg->TLS->KeyFile);
    if (!cfg->TLS->ClientCAFile.empty()) files->push_back(cfg->TLS->ClientCAFile);
    auto ctx = MakeTLSContext(*cfg->TLS);
    if (!ctx) return Error::Wrap(where, ctx.error());
    snap.tls = std::move(*ctx);
  }
  if (!cfg->BasicAuthUsers.empty()) snap.users = std::make_shared<Users>(std::move(cfg->BasicAuthUsers));
  snap.headers = std::move(cfg->Headers);
  return snap;
}

Result<std::shared_ptr<Watcher>> Watcher::Open(const std::string& path, Report report) {
  std::shared_ptr<Watcher> w(new Watcher(path, std::move(report)));
  std::vector<std::string> files{path};
  const auto before = statAll(files);
  Result<Snapshot> snap = LoadSnapshot(path, &files);
  if (!snap) return snap.error();
  w->current_ = std::make_shared<const Snapshot>(std::move(*snap));
  w->files_ = files;
  w->seen_ = statAll(files);
  w->seen_.front() = before.front();  // a change made while reading is seen at the next look
  return w;
}

std::shared_ptr<const Snapshot> Watcher::Current() {
  std::lock_guard lock(mu_);
  const auto now = statAll(files_);
  if (now == seen_) return current_;
  std::vector<std::string> files;
  Result<Snapshot> snap = LoadSnapshot(path_, &files);
  // Taken before the read, so a change made while reading is seen next time.
  seen_ = files == files_ ? now : statAll(files);
  files_ = std::move(files);
  if (!snap) {
    // The new states are already recorded, so the same broken file is not tried again at the next
    // look. The callback runs with mu_ held and must not call Current.
    if (report_) report_(&snap.error(), *current_, *current_);
    return current_;
  }
  const std::shared_ptr<const Snapshot> before = std::exchange(current_, std::make_shared<const Snapshot>(std::move(*snap)));
  if (report_) report_(nullptr, *before, *current_);
  return current_;
}

}  // namespace vantrel::webconfig
