// Preloaded (LD_PRELOAD) in place of the system resolver for names under
// ".test", so tests can play a hostile name server:
//   rebind*.test  a public address (8.8.8.8) the first time a name is
//                 looked up, 127.0.0.2 every time after;
//   silent*.test  never answers (gives up after 30 s);
//   at-ADDR.test  the address ADDR, an IPv6 one written with "x" for ":"
//                 (at-10.0.0.1.test, at-64xff9bxxa00x1.test);
// every other name goes to the real resolver. Answers are address literals
// handed to the real resolver, so its freeaddrinfo frees them.
//
// It also stands in front of connect(): a connection to anything but this
// machine's loopback is counted in `tessarix_outside_connects` and refused
// at once, so no test reaches beyond the machine and each can tell whether
// a fetch tried to. One public address, 100.128.0.1 (kPublicStandIn), is a
// stand-in: connections to it reach 127.0.0.1 at the same port, so a fake
// peer on loopback can pass for one on the internet.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace {

using GetAddrInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
using Connect = int (*)(int, const sockaddr*, socklen_t);

GetAddrInfo real() {
  static GetAddrInfo f = reinterpret_cast<GetAddrInfo>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return f;
}

Connect real_connect() {
  static Connect f = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "connect"));
  return f;
}

constexpr std::uint32_t kPublicStandIn = 100u << 24 | 128u << 16 | 1u;

bool under(std::string_view name, std::string_view prefix) {
  return name.starts_with(prefix) && name.ends_with(".test");
}

int numeric(const char* address, const char* service, const addrinfo* hints, addrinfo** res) {
  addrinfo h{};
  if (hints) h = *hints;
  h.ai_family = AF_UNSPEC;
  h.ai_flags |= AI_NUMERICHOST;
  return real()(address, service, &h, res);
}

bool this_machine(const sockaddr* sa) {
  if (sa->sa_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr) >> 24) == 127;
  if (sa->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
  }
  return true;  // local sockets and the like
}

}  // namespace

extern "C" {

// Tests look this up to know the shim is in place.
int tessarix_resolver_shim = 1;
// Connections tried to anything beyond this machine's loopback.
std::atomic<unsigned long> tessarix_outside_connects{0};

int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  std::string_view name = node ? node : "";
  if (under(name, "silent")) {
    ::sleep(30);
    return EAI_AGAIN;
  }
  if (under(name, "rebind")) {
    static std::mutex mu;
    static std::set<std::string> seen;
    bool first;
    {
      std::lock_guard lock(mu);
      first = seen.insert(std::string(name)).second;
    }
    return numeric(first ? "8.8.8.8" : "127.0.0.2", service, hints, res);
  }
  if (under(name, "at-")) {
    std::string address(name.substr(3, name.size() - 3 - 5));
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) != 1)
      for (char& c : address)
        if (c == 'x') c = ':';
    return numeric(address.c_str(), service, hints, res);
  }
  return real()(node, service, hints, res);
}

int connect(int fd, const sockaddr* address, socklen_t length) {
  if (address != nullptr && address->sa_family == AF_INET &&
      ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr) == kPublicStandIn) {
    sockaddr_in here = *reinterpret_cast<const sockaddr_in*>(address);
    here.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return real_connect()(fd, reinterpret_cast<const sockaddr*>(&here), sizeof here);
  }
  if (address != nullptr && !this_machine(address)) {
    ++tessarix_outside_connects;
    errno = ECONNREFUSED;
    return -1;
  }
  return real_connect()(fd, address, length);
}

}  // extern "C"
