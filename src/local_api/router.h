// The local APIs' router and what its routes share: the studio they
// answer from, the key channel every request is checked against and the
// port the server answers on. Built before the server starts serving it.
//
//   auto server = start_local_api_server(std::move(listener), build_local_api_router(studio, key, port));
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "src/local_api/key_channel.h"
#include "studio-core/studio/studio.h"

namespace tessarix::local_api {

struct Router {
  Router(std::shared_ptr<studio::Studio> studio, const std::string& key, std::uint16_t port)
      : keys(key), studio(std::move(studio)), port(port) {}

  KeyChannel keys;
  std::shared_ptr<studio::Studio> studio;
  std::uint16_t port;
};

// The router of the loopback server on `port`, its key channel holding `key`.
std::unique_ptr<Router> build_local_api_router(std::shared_ptr<studio::Studio> studio, const std::string& key,
                                               std::uint16_t port);

}  // namespace tessarix::local_api
