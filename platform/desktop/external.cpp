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

class XdgFileShell final : public FileShell {
 public:
  Status open(const std::filesystem::path& path) override {
    std::string program = find_program("xdg-open");
    if (program.empty()) return Error("没有可打开文件的程序");
    ProcessOptions o;
    o.program = program;
    // Absolute, so a name that begins with a dash is never read as an option.
    std::error_code ec;
    auto abs = std::filesystem::absolute(path, ec);
    o.args = {(ec ? path : abs).string()};
    TX_TRY(spawn_detached(o));
    return ok_status();
  }
  // Desktop file managers agree on no way to select a file from outside;
  // its folder is opened.
  Status reveal(const std::filesystem::path& file) override { return open(file.parent_path()); }
};

}  // namespace

std::unique_ptr<ExternalOpener> system_browser() { return std::make_unique<XdgOpen>(); }
std::unique_ptr<FileShell> system_file_shell() { return std::make_unique<XdgFileShell>(); }

}  // namespace tessarix::platform::desktop
