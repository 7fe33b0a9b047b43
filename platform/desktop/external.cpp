#include "platform/desktop/external.h"

#include "platform/process/process.h"

namespace tessarix::platform::desktop {
namespace {

class XdgOpen final : public ExternalOpener {
 public:
  Status open(const std::string& url) override {
    std::string program = find_program("xdg-open");
    if (program.empty()) return Error("没有可打开链接的浏览器");
    ProcessOptions o;
    o.program = program;
    // "--" would be taken as the address; the callers pass only http(s)
    // addresses, which never begin with a dash.
    o.args = {url};
    TX_TRY(spawn_detached(o));
    return ok_status();
  }
};

}  // namespace

std::unique_ptr<ExternalOpener> system_browser() { return std::make_unique<XdgOpen>(); }

}  // namespace tessarix::platform::desktop
