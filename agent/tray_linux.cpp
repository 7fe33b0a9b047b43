// The tray on Linux: an indicator icon (ayatana-appindicator over GTK 3).
// Both libraries are loaded only when the tray is asked for, so a worker
// without them, or without a display, runs as before and pays nothing.
#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "agent/tray.h"

namespace tessarix::agent {

namespace {

using Widget = void;
using Callback = void (*)();

// The GTK, GLib and indicator functions, reached through pointers so that nothing links against
// them. Enums are passed as plain ints and objects as void*, so the compiler can't check these
// signatures against the real headers; each must match the C declaration by hand.
struct Gtk {
  void* gtk = nullptr;
  void* indicator = nullptr;
  int (*init_check)(int*, char***) = nullptr;
  Widget* (*menu_new)() = nullptr;
  Widget* (*menu_item_new_with_label)(const char*) = nullptr;
  void (*menu_shell_append)(Widget*, Widget*) = nullptr;
  void (*widget_show_all)(Widget*) = nullptr;
  void (*widget_set_sensitive)(Widget*, int) = nullptr;
  void (*widget_destroy)(Widget*) = nullptr;
  void (*main)() = nullptr;
  void (*main_quit)() = nullptr;
  Widget* (*message_dialog_new)(Widget*, int, int, int, const char*, ...) = nullptr;
  int (*dialog_run)(Widget*) = nullptr;
  void (*window_set_title)(Widget*, const char*) = nullptr;
  unsigned long (*signal_connect_data)(void*, const char*, Callback, void*, void*, int) = nullptr;
  unsigned (*timeout_add)(unsigned, int (*)(void*), void*) = nullptr;
  unsigned (*idle_add)(int (*)(void*), void*) = nullptr;
  void* (*indicator_new)(const char*, const char*, int) = nullptr;
  void (*indicator_set_status)(void*, int) = nullptr;
  void (*indicator_set_menu)(void*, Widget*) = nullptr;
  void (*indicator_set_title)(void*, const char*) = nullptr;
  void* (*bus_get_sync)(int, void*, void**) = nullptr;
  void* (*variant_new)(const char*, ...) = nullptr;
  void* (*connection_call_sync)(void*, const char*, const char*, const char*, const char*, void*, void*, int, int,
                                void*, void**) = nullptr;
  void (*variant_get)(void*, const char*, ...) = nullptr;
  void (*variant_unref)(void*) = nullptr;
  void (*object_unref)(void*) = nullptr;
  void (*error_free)(void*) = nullptr;

  // F is deduced from the field, so the symbol is cast to exactly the type the field declares.
  template <class F>
  bool bind(void* lib, F& f, const char* name) {
    f = reinterpret_cast<F>(dlsym(lib, name));
    return f != nullptr;
  }

  bool load() {
    gtk = dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_GLOBAL);
    indicator = dlopen("libayatana-appindicator3.so.1", RTLD_NOW | RTLD_GLOBAL);
    if (!gtk || !indicator) return false;
    // The chain stops at the first missing symbol, and the caller then gives up on the tray, so no
    // pointer is called while null. The g_ functions are looked up through the GTK handle because
    // dlsym also searches a library's dependencies.
    return bind(gtk, init_check, "gtk_init_check") && bind(gtk, menu_new, "gtk_menu_new") &&
           bind(gtk, menu_item_new_with_label, "gtk_menu_item_new_with_label") &&
           bind(gtk, menu_shell_append, "gtk_menu_shell_append") && bind(gtk, widget_show_all, "gtk_widget_show_all") &&
           bind(gtk, widget_set_sensitive, "gtk_widget_set_sensitive") &&
           bind(gtk, widget_destroy, "gtk_widget_destroy") && bind(gtk, main, "gtk_main") &&
           bind(gtk, main_quit, "gtk_main_quit") && bind(gtk, message_dialog_new, "gtk_message_dialog_new") &&
           bind(gtk, dialog_run, "gtk_dialog_run") && bind(gtk, window_set_title, "gtk_window_set_title") &&
           bind(gtk, signal_connect_data, "g_signal_connect_data") && bind(gtk, timeout_add, "g_timeout_add") &&
           bind(gtk, idle_add, "g_idle_add") && bind(indicator, indicator_new, "app_indicator_new") &&
           bind(indicator, indicator_set_status, "app_indicator_set_status") &&
           bind(indicator, indicator_set_menu, "app_indicator_set_menu") &&
           bind(indicator, indicator_set_title, "app_indicator_set_title") &&
           bind(gtk, bus_get_sync, "g_bus_get_sync") && bind(gtk, variant_new, "g_variant_new") &&
           bind(gtk, connection_call_sync, "g_dbus_connection_call_sync") && bind(gtk, variant_get, "g_variant_get") &&
           bind(gtk, variant_unref, "g_variant_unref") && bind(gtk, object_unref, "g_object_unref") &&
           bind(gtk, error_free, "g_error_free");
  }

  // Whether a tray host (a StatusNotifier watcher) is on the session bus.
  bool tray_host() {
    void* err = nullptr;
    void* bus = bus_get_sync(2 /* session */, nullptr, &err);
    if (!bus) {
      if (err) error_free(err);
      return false;
    }
    // The variant from variant_new is floating and the call takes it over, so it isn't released
    // here. The wait is limited to 2000 ms, which bounds how long a silent bus can hold up
    // start().
    void* reply = connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       "NameHasOwner", variant_new("(s)", "org.kde.StatusNotifierWatcher"), nullptr,
                                       0, 2000, nullptr, &err);
    // An int because "(b)" writes a gboolean, which is int-sized; a C++ bool would be overrun. It
    // stays 0 when the call fails, so an error counts as no host.
    int has = 0;
    if (reply) {
      variant_get(reply, "(b)", &has);
      variant_unref(reply);
    }
    if (err) error_free(err);
    object_unref(bus);
    return has != 0;
  }
};

// Runs the indicator on its own thread. start() waits until that thread reports success or
// failure, clicks arrive there through on_activate, and the destructor stops the loop and joins.
// GTK holds raw pointers to this object and to refs_, so it must stay in place until the thread
// has ended.
class LinuxTray final : public Tray {
 public:
  LinuxTray(std::string root, std::function<void()> stop) : root_(std::move(root)), stop_(std::move(stop)) {}

  bool start() {
    if (!gtk_.load()) return false;
    // 0 means still starting, 1 running, -1 failed. It lives on this stack frame, so run() must
    // not touch it after storing a nonzero value.
    std::atomic<int> ready{0};
    thread_ = std::thread([this, &ready] { run(ready); });
    while (ready.load() == 0) std::this_thread::yield();
    if (ready.load() < 0) {
      // run() returns right after storing -1, so this join is short; it also leaves the thread
      // unjoinable, and the destructor then skips its shutdown.
      thread_.join();
      return false;
    }
    return true;
  }

  ~LinuxTray() override {
    if (thread_.joinable()) {
      // main_quit has to run on the GTK thread, so it is queued as an idle callback. If the loop
      // hasn't been entered yet, the callback waits and ends it once it starts. Returning 0
      // removes the callback after one run.
      gtk_.idle_add(
          [](void* self) -> int {
            static_cast<LinuxTray*>(self)->gtk_.main_quit();
            return 0;
          },
          this);
      thread_.join();
    }
  }

 private:
  // What a click handler gets as its user data: the tray and which entry was chosen.
  struct ItemRef {
    LinuxTray* tray;
    int id;
  };

  // GTK belongs to this thread from gtk_init_check on.
  void run(std::atomic<int>& ready) {
    // The host is checked first, over D-Bus alone, so GTK isn't initialised when there is nowhere
    // to show an icon.
    if (!gtk_.tray_host() || !gtk_.init_check(nullptr, nullptr)) {
      ready = -1;
      return;
    }
    void* ind = gtk_.indicator_new("tessarix-agent", "applications-system", 0 /* application */);
    if (!ind) {
      ready = -1;
      return;
    }
    gtk_.indicator_set_title(ind, kTrayTitle);
    Widget* menu = gtk_.menu_new();
    for (const auto& e : tray_menu(root_)) {
      Widget* item = gtk_.menu_item_new_with_label(e.label.c_str());
      // Ids run from 1 to 4 and the arrays from 0 to 3, so kTrayExit (4) uses slot 3. A new entry
      // needs both arrays enlarged. The signal keeps the address of the slot, which is why it is a
      // member and not a local.
      refs_[e.id - 1] = {this, e.id};
      items_[e.id - 1] = item;
      gtk_.signal_connect_data(item, "activate", reinterpret_cast<Callback>(&LinuxTray::on_activate),
                               &refs_[e.id - 1], nullptr, 0);
      gtk_.menu_shell_append(menu, item);
    }
    gtk_.widget_show_all(menu);
    gtk_.indicator_set_menu(ind, menu);
    gtk_.indicator_set_status(ind, 1 /* active */);
    // Sets the greying at once; the timer's first tick comes only a second later.
    refresh();
    // The indicator's menu is exported, not popped up by us, so the
    // switch's greying is kept current on a timer.
    gtk_.timeout_add(1000, [](void* self) -> int {
      static_cast<LinuxTray*>(self)->refresh();
      return 1;
    }, this);
    // Stored only after the menu is complete and just before the loop, so start() returns true
    // only for a tray that is set up.
    ready = 1;
    gtk_.main();
  }

  void refresh() {
    for (const auto& e : tray_menu(root_)) gtk_.widget_set_sensitive(items_[e.id - 1], e.enabled ? 1 : 0);
  }

  void message(const std::string& caption, const std::string& text) {
    // The text goes through "%s" so that a percent sign in a reason or error isn't read as a
    // format directive.
    Widget* d = gtk_.message_dialog_new(nullptr, 0, 0 /* info */, 1 /* ok */, "%s", text.c_str());
    gtk_.window_set_title(d, caption.c_str());
    gtk_.dialog_run(d);
    gtk_.widget_destroy(d);
  }

  static void on_activate(Widget*, ItemRef* ref) {
    LinuxTray* t = ref->tray;
    TrayChoice c = tray_choose(t->root_, ref->id);
    if (c.show_status) t->message(kTrayTitle, tray_status_text(t->root_));
    if (c.message) t->message(c.message->first, c.message->second);
    // Greys the switch right after a pause or resume instead of leaving it stale until the next
    // tick.
    t->refresh();
    if (c.exit) {
      // The worker is told to stop first, then this loop ends; the thread is still joined by the
      // destructor.
      t->stop_();
      t->gtk_.main_quit();
    }
  }

  std::string root_;
  std::function<void()> stop_;
  Gtk gtk_;
  std::thread thread_;
  ItemRef refs_[4] = {};
  Widget* items_[4] = {};
};

}  // namespace

std::unique_ptr<Tray> start_tray(const std::string& root, std::function<void()> stop) {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Either an X11 or a Wayland display will do, and an empty variable counts as unset. These
  // checks come before any library is loaded.
  if ((!x || !*x) && (!w || !*w)) return nullptr;
  if (!bus || !*bus) return nullptr;  // no session bus, so no tray host to show an icon
  auto tray = std::make_unique<LinuxTray>(root, std::move(stop));
  if (!tray->start()) return nullptr;
  return tray;
}

}  // namespace tessarix::agent
