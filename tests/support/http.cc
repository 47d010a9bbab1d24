/*
 * Two blocking clients share one connect helper. Both send their request with Connection: close
 * and then read until the peer closes, so the end of the stream marks the end of the answer.
 * HttpDo takes the caller's method, headers and body and splits the answer by hand, while HttpGet
 * hands the collected bytes to Beast's parser.
 */
#include "tests/support/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace vantrel::e2e {

int ConnectLoopback(uint16_t port, std::chrono::milliseconds timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{};
  tv.tv_sec = timeout.count() / 1000;
  // The milliseconds are split for timeval: 1500 ms gives 1 s and 500000 µs. A timeout of zero
  // would mean no limit at all to the socket.
  tv.tv_usec = (timeout.count() % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Result<HttpAnswer> HttpDo(uint16_t port, const std::string& method, const std::string& target,
                          const std::map<std::string, std::string>& headers, const std::string& body,
                          std::chrono::milliseconds timeout) {
  const int fd = ConnectLoopback(port, timeout);
  if (fd < 0) return Error(std::string("connect: ") + std::strerror(errno));
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // send() may take only part of the request, so the loop goes on from `off`. MSG_NOSIGNAL turns a
  // closed peer into an error here instead of a SIGPIPE that would end the test process.
  for (size_t off = 0; off < req.size();) {
    const ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return Error(std::string("send: ") + std::strerror(errno));
    }
    off += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close() may change errno.
      const int e = errno;
      ::close(fd);
      return Error(std::string("recv: ") + std::strerror(e));
    }
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);

  const size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.compare(0, 5, "HTTP/") != 0) return Error("malformed answer: " + raw);
  HttpAnswer a;
  const size_t sp = raw.find(' ');
  // In "HTTP/1.1 200 OK" the space is at 8, so atoi starts at 9 and stops after 200.
  a.status = std::atoi(raw.c_str() + sp + 1);
  size_t pos = raw.find("\r\n") + 2;
  // The last header's line feed pair begins at `end`, which moves `pos` to end + 2 and ends the
  // loop. A header sent twice keeps its last value.
  while (pos < end) {
    const size_t eol = raw.find("\r\n", pos);
    const std::string line = raw.substr(pos, eol - pos);
    pos = eol + 2;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t v = colon + 1;
    while (v < line.size() && line[v] == ' ') ++v;
    a.headers[name] = line.substr(v);
  }
  a.body = raw.substr(end + 4);
  if (auto it = a.headers.find("content-length"); it != a.headers.end()) {
    const size_t n = static_cast<size_t>(std::atoll(it->second.c_str()));
    // A connection cut in the middle of the body also looks like a normal end, and only the
    // announced length tells them apart.
    if (a.body.size() != n) return Error("body of " + std::to_string(a.body.size()) + " bytes, announced " + it->second);
  }
  return a;
}

HttpGetResult HttpGet(uint16_t port, const std::string& path_and_query) {
  namespace http = boost::beast::http;
  HttpGetResult r;
  const int fd = ConnectLoopback(port, std::chrono::seconds(10));
  if (fd < 0) {
    r.error = "could not connect";
    return r;
  }
  const std::string request = "GET " + path_and_query + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  std::string in;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[16384];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) in.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  http::response_parser<http::string_body> p;
  // Eager parsing takes header and body in the single put() below, and the lifted limit admits
  // bodies beyond Beast's default.
  p.eager(true);
  p.body_limit(boost::none);
  boost::system::error_code ec;
  p.put(boost::asio::buffer(in), ec);
  // A body without a length or chunks is complete only once the parser is told that the stream
  // ended.
  if (!ec && !p.is_done()) p.put_eof(ec);
  if (ec || !p.is_done()) {
    r.error = ec ? ec.message() : "incomplete answer";
    return r;
  }
  r.status = p.get().result_int();
  r.body = std::move(p.get().body());
  return r;
}

}  // namespace vantrel::e2e
