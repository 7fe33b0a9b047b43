// Preloaded (LD_PRELOAD) in place of the system resolver for names under
// ".test", so tests can play a hostile name server:
//   rebind*.test  a public address (203.0.113.7) the first time a name is
//                 looked up, 127.0.0.2 every time after;
//   silent*.test  never answers (gives up after 30 s);
// every other name goes to the real resolver. Answers are address literals
// handed to the real resolver, so its freeaddrinfo frees them.
#include <dlfcn.h>
#include <netdb.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace {

using GetAddrInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

GetAddrInfo real() {
  static GetAddrInfo f = reinterpret_cast<GetAddrInfo>(dlsym(RTLD_NEXT, "getaddrinfo"));
  return f;
}

bool under(std::string_view name, std::string_view prefix) {
  return name.starts_with(prefix) && name.ends_with(".test");
}

}  // namespace

extern "C" {

// Tests look this up to know the shim is in place.
int tessarix_resolver_shim = 1;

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
    addrinfo numeric{};
    if (hints) numeric = *hints;
    numeric.ai_family = AF_INET;
    numeric.ai_flags |= AI_NUMERICHOST;
    return real()(first ? "203.0.113.7" : "127.0.0.2", service, &numeric, res);
  }
  return real()(node, service, hints, res);
}

}  // extern "C"
