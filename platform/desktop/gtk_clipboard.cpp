// The clipboard and the plugin that gives pages its text.
#include "platform/desktop/gtk_app.h"
#include "platform/desktop/command_args.h"

namespace tessarix::platform::desktop {

Status GtkApp::clipboard_write_text(const std::string& text) {
  GtkClipboard* c = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(c, text.c_str(), int(text.size()));
  // Asks the clipboard manager to keep the text, which could otherwise vanish when this process
  // exits.
  gtk_clipboard_store(c);
  return ok_status();
}

std::optional<std::string> GtkApp::clipboard_read_text() {
  // GTK runs the main loop while it waits for the owner of the clipboard, so other handlers can
  // run before this returns. The string is ours to free, and null means no text could be had.
  gchar* t = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  if (!t) return std::nullopt;
  std::string s(t);
  g_free(t);
  return s;
}

Plugin clipboard_plugin() {
  return Plugin{"clipboard-manager", [](App& app, Invoke& call) {
                  // "plugin:clipboard-manager|read_text" gives "read_text". Without a bar, npos +
                  // 1 wraps to 0 and the whole command is kept.
                  auto cmd = call.command.substr(call.command.find('|') + 1);
                  if (cmd == "write_text") {
                    auto text = optional_text_arg(call.args, "text", call.command);
                    if (!text.ok()) {
                      call.reply->reject(text.error().text());
                      return true;
                    }
                    auto st = app.clipboard_write_text(*text);
                    st.ok() ? call.reply->resolve(nullptr) : call.reply->reject(st.error().text());
                    return true;
                  }
                  if (cmd == "read_text") {
                    auto t = app.clipboard_read_text();
                    // No text resolves to null, which a page can tell apart from an empty string.
                    t ? call.reply->resolve(*t) : call.reply->resolve(nullptr);
                    return true;
                  }
                  return false;
                }};
}

}  // namespace tessarix::platform::desktop
