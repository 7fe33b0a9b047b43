#include "platform/desktop/external.h"

#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "platform/process/process.h"

namespace tessarix::platform::desktop {
namespace {

// The session bus named by the environment, else the user's own socket;
// none rather than letting GIO launch a bus of its own.
std::string session_bus_address() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return a;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    std::error_code ec;
    std::filesystem::path socket = std::filesystem::path(run) / "bus";
    if (std::filesystem::exists(socket, ec)) return "unix:path=" + socket.string();
  }
  return "";
}

// Asks the file manager to show `file` selected in its folder
// (org.freedesktop.FileManager1.ShowItems); false when none answers.
bool show_items(const std::filesystem::path& file) {
  std::string address = session_bus_address();
  if (address.empty()) return false;
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, &error);
  bool shown = false;
  if (uri != nullptr) {
    const gchar* uris[] = {uri, nullptr};
    // A file manager the bus can start on demand is started; one that hangs
    // costs the owner a few seconds, then the folder opens.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply != nullptr) {
      shown = true;
      g_variant_unref(reply);
    }
    g_free(uri);
  }
  g_clear_error(&error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return shown;
}

// xdg-open with one argument. Its answer is awaited briefly: when it finds
// no program for the file it ends at once with an error code, and the owner
// hears of it; one still at work runs the program in the foreground and is
// left to it.
Status start_xdg_open(std::string argument, const char* missing) {
  std::string program = find_program("xdg-open");
  if (program.empty()) return Error(missing);
  ProcessOptions o;
  o.program = program;
  o.args = {std::move(argument)};
  TX_ASSIGN_OR_RETURN(ChildProcess child, spawn_process(o));
  auto ended = child.wait_for(std::chrono::milliseconds(1500));
  if (ended.ok() && *ended) {
    if ((*ended)->success()) return ok_status();
    // 2: the file is not there; 3 and 4: no program took it. The owner's
    // words say all of it; xdg-open's exit code would mean nothing to them.
    return Error((*ended)->code == 2 ? "要打开的文件不存在" : missing);
  }
  auto running = std::make_shared<ChildProcess>(std::move(child));
  try {
    std::thread([running] { (void)running->wait(); }).detach();
  } catch (const std::system_error&) {
    (void)running->wait();  // no thread to spare: wait here rather than end it
  }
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
  // The file manager selects the file; without one on the session bus its
  // folder is opened.
  Status reveal(const std::filesystem::path& file) override {
    std::error_code ec;
    auto abs = std::filesystem::absolute(file, ec);
    if (ec) abs = file;
    if (show_items(abs)) return ok_status();
    return open(abs.parent_path());
  }
};

}  // namespace

std::unique_ptr<ExternalOpener> system_browser() { return std::make_unique<XdgOpen>(); }
std::unique_ptr<FileShell> system_file_shell() { return std::make_unique<XdgFileShell>(); }

std::shared_ptr<FileShell> file_shell_of(const StateRegistry& states) {
  if (auto shell = states.get<FileShell>()) return shell;
  return system_file_shell();
}

}  // namespace tessarix::platform::desktop
