// A capture: every request of one poll cycle with the HMC's answer, as
// `vantrel -capture DIR` writes it and `vantrel-hmcsim -replay DIR` serves
// it. DIR holds index.json (the exchanges in order, the cycle's start and
// the exporter's version) and one body file per exchange; the map of masked
// values lies beside DIR, never inside it.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/result.h"

namespace vantrel::capture {

struct Exchange {
  std::string method{};
  std::string path{};  // path and query as sent
  int status = 0;
  std::string content_type{};
  std::string etag{};
  std::string body{};  // decoded
};

struct Capture {
  std::string started;  // the cycle's start, RFC 3339 in UTC
  std::string version;  // the exporter's
  std::vector<Exchange> exchanges;
};

// Collects the exchanges of a cycle from the client's threads.
class Recorder {
 public:
  void Add(Exchange e);
  std::vector<Exchange> Take();

 private:
  std::mutex mu_;
  std::vector<Exchange> exchanges_;
};

// Where the map of the capture in `dir` is written: beside it.
std::string MapPath(const std::string& dir);

// Fails when `dir` exists and is not an empty directory, or when the map
// beside it exists.
Status CheckTarget(const std::string& dir);

// Writes the capture into a new directory beside `dir` and renames it to
// `dir` when whole; a failure leaves neither. The map, when given, is
// written first, readable by its owner only.
Status Write(const std::string& dir, const Capture& c, const std::map<std::string, std::string>* map);

Result<Capture> Read(const std::string& dir);

}  // namespace vantrel::capture
