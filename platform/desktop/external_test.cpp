#include "platform/desktop/external.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/web_view_env.h"
#include "platform/process/process.h"
#include "tests/testkit/fake_xdg_open.h"
#include "tests/testkit/scoped_env.h"
#include "tests/testkit/temp_dir.h"

namespace tessarix::platform::desktop {
namespace {

namespace fs = std::filesystem;
using testkit::ScopedEnv;
using testkit::TempDir;

using testkit::FakeXdgOpen;

// Plays a variable the owner set: the tuning must leave its value alone, and a started program
// must still see it.
const char* const kOwnerSet = "JSC_useDFGJIT";

TEST(WebViewEnvironment, SetsWhatTheOwnerLeftAndTheProgramsItStartsDoNotInheritIt) {
  ScopedEnv owner(kOwnerSet, "true");
  ScopedEnv gl("GDK_GL", nullptr);
  ScopedEnv dmabuf("WEBKIT_DISABLE_DMABUF_RENDERER", nullptr);
  tune_web_view_environment();
  EXPECT_STREQ(std::getenv("GDK_GL"), "disable");
  EXPECT_STREQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");
  EXPECT_STREQ(std::getenv(kOwnerSet), "true");

  TempDir files;
  struct Case {
    const char* name;
    // Held as a function so that the opener runs inside the loop, after that round's FakeXdgOpen
    // has been made.
    std::function<Status()> open;
    std::string arg;
  };
  // The file name begins with a dash on purpose: it has to arrive as part of an absolute path,
  // where xdg-open cannot read it as an option.
  const Case cases[] = {
      {"browser", [] { return system_browser()->open("https://example.invalid/a"); }, "https://example.invalid/a"},
      {"file shell", [&] { return system_file_shell()->open(files / "-a.png"); }, (files / "-a.png").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeXdgOpen xdg;
    ASSERT_TRUE(c.open().ok());
    std::string seen = xdg.seen();
    ASSERT_FALSE(seen.empty());
    // The newline in the pattern ties the match to the end of the argument, so an address with
    // something appended would fail.
    EXPECT_NE(seen.find("ARG=" + c.arg + "\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find(std::string(kOwnerSet) + "=true\n"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("GDK_GL="), std::string::npos) << seen;
    EXPECT_EQ(seen.find("WEBKIT_DISABLE_DMABUF_RENDERER="), std::string::npos) << seen;
  }
}

TEST(WebViewEnvironment, OpeningWithoutXdgOpenIsAnError) {
  TempDir empty;
  // PATH holds one empty folder, so find_program comes back empty and the openers fail before they
  // spawn anything.
  ScopedEnv path("PATH", empty.path().string());
  EXPECT_FALSE(system_browser()->open("https://example.invalid/").ok());
  EXPECT_FALSE(system_file_shell()->open(empty / "a.png").ok());
}

// xdg-open that finds no program for the file says so in the owner's words
// alone; one that runs the program in the foreground is not waited for.
TEST(WebViewEnvironment, AnOpenerThatFindsNoProgramIsAnError) {
  TempDir bin;
  // The test's folder comes first, so its xdg-open wins over an installed one; the system folders
  // stay so that the script finds sleep.
  ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  // "sleep 20" outlasts the 1500 ms that start_xdg_open waits, so it counts as a program at work
  // and gives no error.
  struct Case {
    const char* script;
    const char* error;  // "" for none
  } cases[] = {
      {"exit 3", "没有可打开文件的程序"},
      {"exit 4", "没有可打开文件的程序"},
      {"exit 2", "要打开的文件不存在"},
      {"exit 0", ""},
      {"sleep 20", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    testkit::write_file(bin / "xdg-open", std::string("#!/bin/sh\n") + c.script + "\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
    const auto started = std::chrono::steady_clock::now();
    Status s = system_file_shell()->open(bin / "a.png");
    // Five seconds lies between the 1.5 the opener may wait and the 20 of the sleeping script, so
    // waiting for the script to end would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    if (*c.error) {
      ASSERT_FALSE(s.ok());
      // The whole chain is compared, so an exit code or a cause added to the owner's words would
      // show.
      EXPECT_EQ(s.error().chain(), c.error);
    } else {
      EXPECT_TRUE(s.ok()) << s.error().chain();
    }
  }
  // The same exit code gives other words for a link, since each opener passes its own text for a
  // missing program.
  testkit::write_file(bin / "xdg-open", "#!/bin/sh\nexit 3\n");
  Status browser = system_browser()->open("https://example.invalid/");
  ASSERT_FALSE(browser.ok());
  EXPECT_EQ(browser.error().text(), "没有可打开链接的浏览器");
}

// A session bus of the test's own, from a configuration that starts no
// service on demand.
class SessionBus {
 public:
  // Writes the configuration, starts the daemon and reads the address it prints. A gtest ASSERT
  // cannot be used in a constructor, so a failed start leaves the address empty and the test
  // asserts on that.
  SessionBus() {
    testkit::write_file(dir_ / "bus.conf",
                        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                        "<busconfig><type>session</type><listen>unix:dir=" + dir_.path().string() +
                            "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                            "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                            "<allow own=\"*\"/></policy></busconfig>\n");
    ProcessOptions o;
    o.program = find_program("dbus-daemon");
    // --nofork keeps the daemon as the direct child that daemon_ holds, and --print-address=1
    // sends the address to descriptor 1, which is the pipe set below.
    o.args = {"--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--print-address=1"};
    o.out = Stdio::pipe();
    auto child = spawn_process(o);
    if (!child.ok()) {
      ADD_FAILURE() << "dbus-daemon: " << child.error().text();
      return;
    }
    daemon_ = std::move(*child);
    // The daemon prints its address as one line and keeps running, so reading stops at the
    // newline; waiting for end of file would hang.
    char c;
    while (::read(daemon_.stdout_fd(), &c, 1) == 1 && c != '\n') address_ += c;
  }
  const std::string& address() const { return address_; }

 private:
  // Declared before daemon_, so it is destroyed after it and the socket's folder is still there
  // while the daemon is let go.
  TempDir dir_;
  ChildProcess daemon_;
  std::string address_;
};

// Owns org.freedesktop.FileManager1 on the bus and records each ShowItems.
class StandInFileManager {
 public:
  explicit StandInFileManager(const std::string& address) {
    // The manager needs its own thread: the test's thread blocks in the synchronous ShowItems call
    // and could not answer it too.
    thread_ = std::thread([this, address] { serve(address); });
    std::unique_lock lock(mu_);
    // serve() sets context_, loop_ and owned_ before ready_ and does not change them afterwards,
    // so past this wait they can be read without the lock.
    cv_.wait(lock, [&] { return ready_; });
  }
  ~StandInFileManager() {
    // The quit is queued on the manager's context and runs inside its loop. Called directly, it
    // could come before g_main_loop_run has started and be lost, and the join would never return.
    g_main_context_invoke(context_, [](gpointer loop) { return g_main_loop_quit(static_cast<GMainLoop*>(loop)), G_SOURCE_REMOVE; }, loop_);
    thread_.join();
  }
  std::vector<std::string> shown() {
    std::lock_guard lock(mu_);
    return shown_;
  }
  bool owned() const { return owned_; }

 private:
  void serve(const std::string& address) {
    context_ = g_main_context_new();
    // GDBus delivers calls for an object on the context that was the thread's default at
    // registration, so this push has to come before it.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup_id' direction='in'/>"
        "</method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* args,
           GDBusMethodInvocation* call, gpointer self) {
          auto* fm = static_cast<StandInFileManager*>(self);
          if (g_strcmp0(method, "ShowItems") == 0) {
            const gchar** uris = nullptr;
            const gchar* startup = nullptr;
            // With this format the strings still belong to args and only the array is ours, so the
            // strings are copied into shown_ and g_free releases the array alone.
            g_variant_get(args, "(^a&s&s)", &uris, &startup);
            std::lock_guard lock(fm->mu_);
            for (const gchar** u = uris; u && *u; ++u) fm->shown_.emplace_back(*u);
            g_free(uris);
          }
          // ShowItems returns nothing, but the caller waits for a reply, up to 5000 ms. The
          // addresses are recorded before it is sent, so shown() has them once reveal returns.
          g_dbus_method_invocation_return_value(call, nullptr);
        },
        nullptr, nullptr, {}};
    if (bus && node) {
      // The object is registered before the name is requested, so a call sent to the name finds
      // its handler in place.
      g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) {
        guint32 answer = 0;
        g_variant_get(r, "(u)", &answer);
        // A failed call or another answer leaves owned_ false, and the test stops at its check of
        // owned().
        owned_ = answer == 1;
        g_variant_unref(r);
      }
    }
    {
      std::lock_guard lock(mu_);
      // Set even when the connection or the name failed, or the constructor would wait forever.
      ready_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    if (node) g_dbus_node_info_unref(node);
    if (bus) g_object_unref(bus);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool owned_ = false;
  std::vector<std::string> shown_;
};

TEST(RevealInFolder, TheFileManagerSelectsTheFileElseItsFolderOpens) {
  TempDir files;
  // The space shows that the path travels as a URI: "a b.png" must arrive as "a%20b.png".
  fs::path file = files / "a b.png";
  testkit::write_file(file, "x");
  SessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  {
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address());
    StandInFileManager manager(bus.address());
    ASSERT_TRUE(manager.owned());
    FakeXdgOpen xdg;
    ASSERT_TRUE(system_file_shell()->reveal(file).ok());
    EXPECT_EQ(manager.shown(), std::vector<std::string>{"file://" + files.path().string() + "/a%20b.png"});
    // An xdg-open started by mistake would run as a separate process, so it gets a moment to leave
    // its output before the check that there is none.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(xdg.out())) << "nothing else is opened";
  }
  // The name has no owner, or there is no bus at all: the folder opens.
  for (const std::string& address : {bus.address(), "unix:path=" + (files / "no-bus").string()}) {
    SCOPED_TRACE(address);
    // In the first round the bus answers but the manager has ended with its scope, so ShowItems
    // fails; in the second the connection fails. Either way show_items returns false and reveal
    // opens the parent folder.
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", address);
    FakeXdgOpen xdg;
    ASSERT_TRUE(system_file_shell()->reveal(file).ok());
    EXPECT_NE(xdg.seen().find("ARG=" + files.path().string() + "\n"), std::string::npos) << xdg.seen();
  }
}

}  // namespace
}  // namespace tessarix::platform::desktop
