// A window of the application: its GTK window and the web view in it.
#include "platform/desktop/gtk_app.h"

#include <algorithm>
#include <tuple>

namespace tessarix::platform::desktop {

void GtkWindowImpl::show() {
  if (window_) gtk_widget_show_all(window_);
}

void GtkWindowImpl::hide() {
  if (window_) gtk_widget_hide(window_);
}

void GtkWindowImpl::minimize() {
  if (window_) gtk_window_iconify(GTK_WINDOW(window_));
}

void GtkWindowImpl::unminimize() {
  if (window_) gtk_window_deiconify(GTK_WINDOW(window_));
}

void GtkWindowImpl::set_focus() {
  if (window_) gtk_window_present(GTK_WINDOW(window_));
}

Status GtkWindowImpl::set_size(double w, double h) {
  if (!window_) return Error("窗口已关闭");
  pending_ = {int(w + 0.5), int(h + 0.5)};
  gtk_window_resize(GTK_WINDOW(window_), pending_->first, pending_->second);
  return ok_status();
}

Status GtkWindowImpl::center() {
  if (!window_) return Error("窗口已关闭");
  GdkDisplay* d = gtk_widget_get_display(window_);
  GdkWindow* gw = gtk_widget_get_window(window_);
  GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(d, gw) : gdk_display_get_primary_monitor(d);
  if (!m) m = gdk_display_get_monitor(d, 0);
  if (!m) return Error("没有显示器");
  GdkRectangle geo;
  gdk_monitor_get_geometry(m, &geo);
  // A resize takes effect only when the window system answers it: centre
  // with the size asked for, not the one the window still has.
  int w = 0, h = 0;
  if (pending_)
    std::tie(w, h) = *pending_;
  else
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  // Larger than the monitor: keep the title bar on it.
  int x = std::max(geo.x, geo.x + (geo.width - w) / 2), y = std::max(geo.y, geo.y + (geo.height - h) / 2);
  gtk_window_move(GTK_WINDOW(window_), x, y);
  return ok_status();
}

Result<std::optional<Monitor>> GtkWindowImpl::current_monitor() const {
  if (!window_) return Error("窗口已关闭");
  GdkDisplay* d = gtk_widget_get_display(window_);
  GdkWindow* gw = gtk_widget_get_window(window_);
  GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(d, gw) : gdk_display_get_primary_monitor(d);
  if (!m) m = gdk_display_get_monitor(d, 0);
  if (!m) return std::optional<Monitor>();
  GdkRectangle geo;
  gdk_monitor_get_geometry(m, &geo);
  double scale = gdk_monitor_get_scale_factor(m);
  return std::optional<Monitor>(Monitor{geo.width * scale, geo.height * scale, scale});
}

std::pair<double, double> GtkWindowImpl::size() const {
  int w = 0, h = 0;
  if (window_) gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  return {double(w), double(h)};
}

}  // namespace tessarix::platform::desktop
