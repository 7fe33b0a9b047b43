#include "platform/desktop/external.h"

#include "platform/process/process.h"

namespace tessarix::platform::desktop {
namespace {

// xdg-open with one argument.
Status start_xdg_open(std::string argument, const char* missing) {
  std::string program = find_program("xdg-open");
  if (program.empty()) return Error(missing);
  ProcessOptions o;
  o.program = program;
  o.args = {std::move(argument)};
  TX_TRY(spawn_detached(o));
  return ok_status();
}

class XdgOpen final : public ExternalOpener {
 public:
  // "--" would be taken as the address; the callers pass only http(s)
  // addresses, which never begin with a dash.
  Status open(const std::string& url) override { return start_xdg_open(url, "没有可打开链接的浏览器"); }
};

class XdgFileShell final : public FileShell {
 public:
  Status open(const std::filesystem::path& path) override {
    // Absolute, so a name that begins with a dash is never read as an option.
    std::error_code ec;
    auto abs = std::filesystem::absolute(path, ec);
    return start_xdg_open((ec ? path : abs).string(), "没有可打开文件的程序");
  }
  // Desktop file managers agree on no way to select a file from outside;
  // its folder is opened.
  Status reveal(const std::filesystem::path& file) override { return open(file.parent_path()); }
};

}  // namespace

std::unique_ptr<ExternalOpener> system_browser() { return std::make_unique<XdgOpen>(); }
std::unique_ptr<FileShell> system_file_shell() { return std::make_unique<XdgFileShell>(); }

std::shared_ptr<FileShell> file_shell_of(const StateRegistry& states) {
  if (auto shell = states.get<FileShell>()) return shell;
  return system_file_shell();
}

}  // namespace tessarix::platform::desktop
