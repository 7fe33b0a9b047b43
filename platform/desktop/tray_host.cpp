// Kept apart: the X11 headers define names (Status, None) that clash with
// the rest of the code.
#include "platform/desktop/tray_host.h"

#include <gdk/gdkx.h>
#include <gio/gio.h>

#include <string>

namespace tessarix::platform::desktop {

// Asks the session bus first and falls back to the X11 tray selection when the bus, the call or
// the name's owner is missing.
bool host_has_tray() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus) {
    // Blocks the caller for up to 2000 ms; a failed call gives null and leaves the answer to the
    // X11 check.
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
        nullptr, nullptr);
    g_object_unref(bus);
    if (r) {
      gboolean owned = FALSE;
      g_variant_get(r, "(b)", &owned);
      g_variant_unref(r);
      if (owned) return true;
    }
  } else {
    g_clear_error(&err);
  }
  GdkDisplay* d = gdk_display_get_default();
  if (d && GDK_IS_X11_DISPLAY(d)) {
    GdkScreen* s = gdk_display_get_default_screen(d);
    // Each X screen has its own tray selection: screen 0 gives "_NET_SYSTEM_TRAY_S0". A selection
    // without an owner means no tray runs there.
    std::string sel = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(s));
    Display* x = GDK_DISPLAY_XDISPLAY(d);
    return XGetSelectionOwner(x, XInternAtom(x, sel.c_str(), False)) != 0;
  }
  return false;
}

}  // namespace tessarix::platform::desktop
