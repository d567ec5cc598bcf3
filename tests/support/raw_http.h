// A raw HTTP/1.1 client for tests that need exact headers and Host values (the panel tests and
// the whole-program tests): one request per connection, the whole answer read back.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/record.h"

namespace tavlo::test {

struct RawResponse {
  int Status = 0;  // 0: no answer
  std::multimap<std::string, std::string> Headers;  // names in lower case
  std::string Body;
  std::string Header(const std::string& name) const {
    auto it = Headers.find(name);
    return it == Headers.end() ? "" : it->second;
  }
  Record Json() const { return Record::parse(Body, nullptr, false); }
};

#ifdef _WIN32
// Winsock in the shapes the POSIX calls below take.
using RawSocket = SOCKET;
constexpr int kNoSignal = 0;
inline void closeSocket(RawSocket s) { closesocket(s); }
inline bool validSocket(RawSocket s) { return s != INVALID_SOCKET; }
inline void startSockets() {
  static bool once = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  (void)once;
}
#else
using RawSocket = int;
constexpr int kNoSignal = MSG_NOSIGNAL;
inline void closeSocket(RawSocket s) { ::close(s); }
inline bool validSocket(RawSocket s) { return s >= 0; }
inline void startSockets() {}
#endif

// `source`: the local IPv4 address to connect from (any loopback 127.x.y.z works on Linux);
// empty: the system picks.
inline RawSocket connectTo(const std::string& host, int port, const std::string& source = "") {
  startSockets();
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return RawSocket(-1);
  RawSocket fd = ::socket(res->ai_family, SOCK_STREAM, 0);
  if (validSocket(fd) && !source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      closeSocket(fd);
      fd = RawSocket(-1);
    }
  }
  if (validSocket(fd) && ::connect(fd, res->ai_addr, static_cast<int>(res->ai_addrlen)) != 0) {
    closeSocket(fd);
    fd = RawSocket(-1);
  }
  freeaddrinfo(res);
  if (validSocket(fd)) {
#ifdef _WIN32
    DWORD tv = 20000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&tv), sizeof tv);
#else
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
#endif
  }
  return fd;
}

inline bool sendAll(RawSocket fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    auto n = ::send(fd, data.data() + off, static_cast<int>(data.size() - off), kNoSignal);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// True when the peer has closed the connection; reads (and drops) a byte that waits; never blocks.
inline bool closedByPeer(RawSocket fd) {
  char c;
#ifdef _WIN32
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(fd, &readable);
  timeval now{0, 0};
  if (::select(0, &readable, nullptr, nullptr, &now) != 1) return false;
  return ::recv(fd, &c, 1, 0) == 0;
#else
  return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
#endif
}

inline RawResponse parseResponse(const std::string& raw) {
  RawResponse r;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.compare(0, 5, "HTTP/") != 0) return r;
  r.Status = std::atoi(raw.c_str() + raw.find(' ') + 1);
  size_t pos = raw.find("\r\n") + 2;
  while (pos < end) {
    size_t eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.Headers.emplace(name, value);
    pos = eol + 2;
  }
  r.Body = raw.substr(end + 4);
  return r;
}

inline std::string readAll(RawSocket fd) {
  std::string raw;
  char buf[16384];
  for (;;) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  return raw;
}

// One request on its own connection ("Connection: close"), from the `source` address (empty:
// any); the whole answer.
inline RawResponse requestFrom(const std::string& source, const std::string& host, int port, const std::string& method,
                               const std::string& target,
                               const std::vector<std::pair<std::string, std::string>>& headers = {},
                               const std::string& body = "", std::optional<std::string> hostHeader = std::nullopt) {
  RawSocket fd = connectTo(host, port, source);
  if (!validSocket(fd)) return {};
  std::string hh = hostHeader ? *hostHeader
                              : (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                                    std::to_string(port);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + hh + "\r\nConnection: close\r\n";
  for (auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  sendAll(fd, req);
  std::string raw = readAll(fd);
  closeSocket(fd);
  return parseResponse(raw);
}

inline RawResponse request(const std::string& host, int port, const std::string& method, const std::string& target,
                           const std::vector<std::pair<std::string, std::string>>& headers = {},
                           const std::string& body = "", std::optional<std::string> hostHeader = std::nullopt) {
  return requestFrom("", host, port, method, target, headers, body, std::move(hostHeader));
}

}  // namespace tavlo::test
