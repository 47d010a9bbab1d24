// The capture on disk: written into a directory beside its target and
// renamed into place once whole, so that a failed run leaves nothing that
// looks like a capture; read back by the simulator's replay.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>
#include <simdjson.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "internal/base/file.h"
#include "internal/capture/capture.h"

namespace vantrel::capture {
namespace {

namespace fs = std::filesystem;

// Shared by the writer and Read, which must agree on the name.
constexpr const char* kIndex = "index.json";

void appendJSONString(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// Without this, "cap/" would put the map at "cap/.map.json", inside the capture. A lone "/" is
// kept.
std::string withoutTrailingSlash(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// Creates `path` (which must not exist) with `data`, with `mode`.
Status writeNew(const std::string& path, std::string_view data, mode_t mode) {
  // O_EXCL makes open fail on an existing file or symbolic link, so nothing is overwritten.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return SysError("open", path, errno);
  size_t done = 0;
  while (done < data.size()) {
    // write may take only part of the data; `done` carries the position into the next round, and a
    // call interrupted by a signal is repeated.
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A return of zero sets no errno, so EIO stands in for it, and the loop cannot spin without
      // progress.
      const int err = n < 0 ? errno : EIO;
      close(fd);
      return SysError("write", path, err);
    }
    done += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0 || close(fd) != 0) return SysError("write", path, errno);
  return Ok();
}

// Index 0 gives "0001.body". Four digits are the least width, not a limit: index 9999 gives
// "10000.body".
std::string bodyFile(size_t i) { return fmt::format("{:04}.body", i + 1); }

// The fields written here are those Read demands of each exchange. "body" holds the name of the
// body file, not its text, and comes from the same bodyFile call that writeFiles uses.
std::string indexText(const Capture& c) {
  std::string out = "{\"started\":";
  appendJSONString(out, c.started);
  out += ",\"version\":";
  appendJSONString(out, c.version);
  out += ",\"exchanges\":[";
  for (size_t i = 0; i < c.exchanges.size(); ++i) {
    const Exchange& e = c.exchanges[i];
    out += i == 0 ? "\n" : ",\n";
    out += "{\"method\":";
    appendJSONString(out, e.method);
    out += ",\"path\":";
    appendJSONString(out, e.path);
    out += fmt::format(",\"status\":{},\"content_type\":", e.status);
    appendJSONString(out, e.content_type);
    out += ",\"etag\":";
    appendJSONString(out, e.etag);
    out += ",\"body\":";
    appendJSONString(out, bodyFile(i));
    out += "}";
  }
  out += "\n]}\n";
  return out;
}

std::string mapText(const std::map<std::string, std::string>& map) {
  std::string out = "{";
  for (const auto& [from, to] : map) {
    // A size of 1 means only the opening brace has been written, so this is the first entry and
    // takes no comma.
    out += out.size() == 1 ? "\n  " : ",\n  ";
    appendJSONString(out, from);
    out += ": ";
    appendJSONString(out, to);
  }
  out += "\n}\n";
  return out;
}

Status writeFiles(const std::string& tmp, const Capture& c) {
  for (size_t i = 0; i < c.exchanges.size(); ++i) {
    if (Status st = writeNew(tmp + "/" + bodyFile(i), c.exchanges[i].body, 0600); !st) return st;
  }
  // Last: a directory without its index is no capture.
  return writeNew(tmp + "/" + kIndex, indexText(c), 0600);
}

}  // namespace

// The lock keeps concurrent calls apart, so the exchanges stand in the order in which their Add
// calls got it, and not necessarily in the order the requests were sent.
void Recorder::Add(Exchange e) {
  std::lock_guard l(mu_);
  exchanges_.push_back(std::move(e));
}

// Moves the list out and leaves the recorder empty. The result is built before the lock is
// released, so an Add from another thread lands either in this list or in the next.
std::vector<Exchange> Recorder::Take() {
  std::lock_guard l(mu_);
  return std::move(exchanges_);
}

std::string MapPath(const std::string& dir) { return withoutTrailingSlash(dir) + ".map.json"; }

Status CheckTarget(const std::string& dir) {
  std::error_code ec;
  const fs::file_status st = fs::status(dir, ec);
  if (fs::exists(st)) {
    // An empty directory is accepted because the rename in Write can replace it; rename fails on
    // one that has entries.
    if (!fs::is_directory(st) || !fs::is_empty(dir, ec) || ec) {
      return Error(fmt::format("capture directory {} exists and is not empty: name a new one", dir));
    }
  }
  // symlink_status does not follow links, so a dangling link at the map's path counts as existing,
  // just as it does for O_EXCL in writeNew.
  if (fs::exists(fs::symlink_status(MapPath(dir), ec))) {
    return Error(fmt::format("capture map {} exists already: name a new capture directory", MapPath(dir)));
  }
  return Ok();
}

Status Write(const std::string& target, const Capture& c, const std::map<std::string, std::string>* map) {
  const std::string dir = withoutTrailingSlash(target);
  if (Status st = CheckTarget(dir); !st) return st;
  // The temporary directory sits beside the target so that both are on one file system, which
  // rename needs. mkdtemp replaces the six X in place, so `tmpl` holds the real name only after
  // the call.
  std::string tmpl = dir + ".partial-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return SysError("mkdir", tmpl, errno);
  const std::string tmp = tmpl;
  std::error_code ec;
  Status st = writeFiles(tmp, c);
  const std::string mapPath = MapPath(dir);
  bool mapWritten = false;
  // The map comes before the rename, so a masked capture does not appear under its final name
  // without it.
  if (st && map != nullptr) {
    st = writeNew(mapPath, mapText(*map), 0600);
    // Set only when this call wrote the map. One that writeNew refused to overwrite belongs to
    // another run, and the cleanup below must leave it.
    mapWritten = static_cast<bool>(st);
  }
  if (st && rename(tmp.c_str(), dir.c_str()) != 0) st = SysError("rename", tmp, errno);
  if (!st) {
    // Errors of the cleanup go into `ec` and are dropped, so the caller gets the failure that
    // caused it.
    fs::remove_all(tmp, ec);
    if (mapWritten) fs::remove(mapPath, ec);
  }
  return st;
}

Result<Capture> Read(const std::string& dir) {
  const std::string indexPath = dir + "/" + kIndex;
  Result<std::string> text = ReadFile(indexPath);
  if (!text) return Error::Wrap("reading the capture", text.error());
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto err = parser.parse(*text).get(root)) {
    return Error(fmt::format("reading the capture: {}: {}", indexPath, simdjson::error_message(err)));
  }
  Capture c;
  std::string_view sv;
  // The start and version are optional and stay empty when absent; the list of exchanges is
  // required.
  if (!root["started"].get(sv)) c.started = sv;
  if (!root["version"].get(sv)) c.version = sv;
  simdjson::dom::array list;
  if (root["exchanges"].get(list)) return Error("reading the capture: " + indexPath + ": no exchanges list");
  for (simdjson::dom::element item : list) {
    Exchange e;
    std::string_view method, path, type, etag, body;
    int64_t status = 0;
    // get gives a nonzero error for a missing field or one of the wrong type, so the first such
    // field ends the read. A body name with a slash is refused as well, as bodies lie directly in
    // `dir`.
    if (item["method"].get(method) || item["path"].get(path) || item["status"].get(status) ||
        item["content_type"].get(type) || item["etag"].get(etag) || item["body"].get(body) ||
        body.find('/') != std::string_view::npos) {
      return Error("reading the capture: " + indexPath + ": an exchange lacks a field");
    }
    Result<std::string> content = ReadFile(dir + "/" + std::string(body));
    if (!content) return Error::Wrap("reading the capture", content.error());
    // The views point into the parser's memory, which ends with this function; assigning them to
    // strings makes the copies that the result keeps.
    e.method = method;
    e.path = path;
    e.status = static_cast<int>(status);
    e.content_type = type;
    e.etag = etag;
    e.body = std::move(*content);
    c.exchanges.push_back(std::move(e));
  }
  return c;
}

}  // namespace vantrel::capture
