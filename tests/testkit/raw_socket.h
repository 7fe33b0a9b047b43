// A caller on a plain TCP socket to 127.0.0.1, for the cases that no HTTP
// client would send: broken framing, pipelining, idle connections.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace tessarix::testkit {

// A socket connected to 127.0.0.1:`port`; -1 when nothing listens.
inline int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  ::close(fd);
  return -1;
}

// Sends `bytes` at once and reads until the server closes (or 5 s pass).
inline std::string raw_conversation(std::uint16_t port, const std::string& bytes) {
  std::string reply;
  int fd = connect_loopback(port);
  if (fd < 0) return reply;
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  timeval wait{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, std::size_t(n));
  ::close(fd);
  return reply;
}

inline std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace tessarix::testkit
