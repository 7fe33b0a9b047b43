#include "src/shell/app.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "src/shell/config.h"
#include "src/shell/embedded_assets.h"
#include "src/shell/exit_flow.h"
#include "src/shell/neighbours.h"
#include "src/shell/router.h"
#include "src/shell/startup.h"
#include "platform/system/system.h"

namespace tessarix::desktop {
namespace pd = platform::desktop;

int run_app(int argc, char** argv) {
  // Loopback callers must not be able to take the files the desktop needs.
  platform::raise_open_file_limit();
  LaunchOptions opts = parse_launch(argc, argv);
  pd::Builder builder;
  builder.plugin(pd::clipboard_plugin()).plugin(pd::dialog_plugin(opts.dialog_answers));
  builder.setup([opts](pd::App& app) { return setup_app(app, opts); });
  builder.on_window_event(on_window_event);
  builder.invoke_handler(route_command);
  builder.options({opts.automation});

  std::optional<pd::Context> ctx;
  bool built = true;
  bool started = pd::run_on_thread_with_stack(8u << 20, [&] {
    try {
      ctx = generated_context(embedded_asset_table());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "building the generated context failed: %s\n", e.what());
      built = false;
    }
  });
  if (!started) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    return 101;
  }
  if (!built) return 101;

  auto app = builder.build(std::move(*ctx));
  if (!app.ok()) {
    std::fprintf(stderr, "Tessarin初始化失败: %s\n", app.error().chain().c_str());
    return 101;
  }
  // Never destroyed: tasks still running at exit end with the process.
  pd::App* handle = std::move(*app).release();
  auto code = handle->run(on_run_event);
  if (!code.ok()) {
    // A failed start shows no window; the reason goes to the error stream.
    std::fprintf(stderr, "%s\n", code.error().chain().c_str());
    return 1;
  }
  // Pool tasks and detached studio threads may still run: ending without
  // static destructors keeps them from touching torn-down statics. Stored
  // data is already durable (the store commits with full sync).
  std::fflush(nullptr);
  std::_Exit(*code);
}

}  // namespace tessarix::desktop
