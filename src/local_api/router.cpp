// Which route answers a request: the loopback Host check, the
// language-model routes' table and then the media routes.
#include "src/local_api/router.h"

#include <string_view>
#include <utility>

#include "src/local_api/exchange.h"
#include "src/local_api/route_io.h"

namespace tessarix::local_api {
namespace {

using net::awaitable;

// A request passes the Host check first, then an exact path comparison with this table, then the
// media routes, and gets a 404 if nothing takes it. A table entry settles its path for good: the
// request is proxied or answered 405, and the media routes never see it. Each path may appear
// once, since the first match decides.
struct LlmRoute {
  std::string_view path;
  http::verb method;
};
constexpr LlmRoute kLlmRoutes[] = {
    {"/v1/models", http::verb::get},
    {"/v1/chat/completions", http::verb::post},
    {"/v1/responses", http::verb::post},
    {"/v1/messages", http::verb::post},
};

}  // namespace

std::unique_ptr<Router> build_local_api_router(std::shared_ptr<studio::Studio> studio, const std::string& key,
                                               std::uint16_t port) {
  return std::make_unique<Router>(std::move(studio), key, port);
}

awaitable<bool> route_request(ServerCore& core, Connection& c, RequestHead& head) {
  const auto& req = head.get();
  if (!host_is_loopback(text_of(req[http::field::host]), core.router->port)) {
    co_return co_await write_reply(
        c, head.get(),
        json_reply(http::status::forbidden,
                   R"({"error":{"message":"只接受发往 127.0.0.1 或 localhost 的请求。","type":"permission_error"}})"));
  }
  std::string_view target = text_of(req.target());
  // Without a query, find gives npos and the whole target is kept; "/v1/models?limit=5" is matched
  // as "/v1/models".
  std::string_view path = target.substr(0, target.find('?'));
  for (const LlmRoute& route : kLlmRoutes) {
    if (route.path != path) continue;
    http::verb m = req.method();
    // HEAD is accepted wherever the table says GET, in line with the Allow header below.
    if (m == route.method || (route.method == http::verb::get && m == http::verb::head))
      co_return co_await proxy_llm_request(core, c, head);
    auto reply = empty_reply(http::status::method_not_allowed);
    reply.set(http::field::allow, route.method == http::verb::get ? "GET, HEAD" : "POST");
    co_return co_await write_reply(c, head.get(), std::move(reply));
  }
  // An empty optional means no media route matched; otherwise the coroutine starts only with this
  // co_await.
  if (auto media = route_media_request(core, c, head, path)) co_return co_await std::move(*media);
  co_return co_await write_reply(c, head.get(), empty_reply(http::status::not_found));
}

}  // namespace tessarix::local_api
