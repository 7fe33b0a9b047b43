#include "platform/desktop/web_view_env.h"

#include <cstdlib>

#include "platform/process/process.h"

namespace tessarix::platform::desktop {
namespace {

struct Variable {
  const char* name;
  const char* value;
};

// The web view draws without compositing and nothing in the window draws
// with GL, so neither GTK nor WebKit's DMA-BUF renderer needs a GL context
// in this process: without them it keeps about 3 MiB less.
// The script engine runs without its optimising tiers: the pages run as
// fast on the baseline compiler (the studio's tasks page with 10,000 jobs
// idles at 5.0 % of a core against 5.2 %), and the idle owner page keeps
// 2–3 MiB less of compiled code.
constexpr Variable kVariables[] = {
    {"GDK_GL", "disable"},
    {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
    {"JSC_useDFGJIT", "false"},
};

}  // namespace

void tune_web_view_environment() {
  for (const auto& v : kVariables) {
    if (std::getenv(v.name)) continue;
    if (::setenv(v.name, v.value, 0) == 0) withhold_from_children(v.name);
  }
}

}  // namespace tessarix::platform::desktop
