// The tray icon and its menu.
#include "platform/desktop/gtk_app.h"

#include "platform/desktop/tray_host.h"

namespace tessarix::platform::desktop {

// The config is kept in tray_ because on_tray_item reads its on_menu callback long after this
// returns. A desktop without a tray counts as success with tray_ok_ false, so callers learn of it
// from that flag, not from an error.
Status GtkApp::build_tray(TrayConfig tray) {
  tray_ = std::move(tray);
  if (!host_has_tray()) {
    tray_ok_ = false;
    return ok_status();
  }
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : tray_.menu) {
    GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
    if (!mi) return Error("无法创建托盘菜单项");
    // The item holds its own copy of the id, which GLib frees with the item.
    g_object_set_data_full(G_OBJECT(mi), "tx-id", g_strdup(item.id.c_str()), g_free);
    g_signal_connect(mi, "activate", G_CALLBACK(&GtkApp::on_tray_item), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
  }
  gtk_widget_show_all(menu);
  indicator_ = app_indicator_new(tray_.id.c_str(), "application-x-executable",
                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator_) return Error("无法创建托盘图标");
  app_indicator_set_title(indicator_, tray_.tooltip.c_str());
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  // A new indicator is passive and stays hidden until this, so it appears with its menu already
  // attached.
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  tray_ok_ = true;
  return ok_status();
}

void GtkApp::on_tray_item(GtkMenuItem* item, gpointer self) {
  auto* a = static_cast<GtkApp*>(self);
  std::string id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tx-id"));
  if (a->tray_.on_menu) a->tray_.on_menu(*a, id);
}

}  // namespace tessarix::platform::desktop
