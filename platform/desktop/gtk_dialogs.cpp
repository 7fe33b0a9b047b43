// Dialogs: message boxes and questions, the progress notice shown before
// any window, the page's alerts, and the open and save dialogs.
#include "platform/desktop/gtk_app.h"

#include <filesystem>
#include <optional>

#include "core/fs/read_file.h"
#include "core/json/reader.h"
#include "platform/desktop/command_args.h"
#include "platform/desktop/picked_files.h"

namespace tessarix::platform::desktop {

namespace {

// The constructor and update() run the pending GTK events themselves, so the notice can paint
// while its caller is busy and no main loop is running yet.
class GtkProgress final : public ProgressNotice {
 public:
  GtkProgress(const std::string& title, const std::string& text) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), 420, 120);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    // A close would destroy the widgets while this object still points to them, so the window
    // manager is asked to offer no close button.
    gtk_window_set_deletable(GTK_WINDOW(window_), FALSE);
    label_ = gtk_label_new(text.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label_), TRUE);
    gtk_container_set_border_width(GTK_CONTAINER(window_), 24);
    gtk_container_add(GTK_CONTAINER(window_), label_);
    gtk_widget_show_all(window_);
    pump();
  }
  ~GtkProgress() override { gtk_widget_destroy(window_); }
  void update(const std::string& text) override {
    auto now = g_get_monotonic_time();
    // The clock counts microseconds. A text that comes too soon is dropped, not kept for later:
    // after a repaint at 5,000,000, one at 5,040,000 is skipped and one at 5,100,000 is shown.
    if (now - last_ < 100000) return;  // repaint at most ten times a second
    last_ = now;
    gtk_label_set_text(GTK_LABEL(label_), text.c_str());
    pump();
  }

 private:
  // Handles what is already queued and returns; FALSE keeps an iteration from blocking when
  // nothing is left. Handlers of other widgets may run in here too.
  static void pump() {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  }
  GtkWidget* window_;
  GtkWidget* label_;
  gint64 last_ = 0;
};

}  // namespace

void GtkApp::message_box(const std::string& title, const std::string& text, MessageKind kind,
                         const std::shared_ptr<Window>& parent) {
  GtkWindow* p = nullptr;
  // The cast gives null for a null parent, and widget() is null for a forgotten window. In both
  // cases the box opens without a parent.
  if (auto* w = dynamic_cast<GtkWindowImpl*>(parent.get()); w && w->widget()) p = GTK_WINDOW(w->widget());
  // The text goes through "%s" because this argument is a printf format, and a message such as
  // "50% done" would otherwise be read as a directive.
  GtkWidget* d = gtk_message_dialog_new(p, GTK_DIALOG_MODAL,
                                        kind == MessageKind::kError ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO,
                                        GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(d), title.c_str());
  // Blocks the caller in a nested main loop until the box is answered, while timers and other
  // sources keep running.
  gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
}

bool GtkApp::ask(const std::string& title, const std::string& text, const std::string& decline,
                 const std::string& accept, const std::shared_ptr<Window>& parent) {
  GtkWindow* p = nullptr;
  if (auto* w = dynamic_cast<GtkWindowImpl*>(parent.get()); w && w->widget()) p = GTK_WINDOW(w->widget());
  GtkWidget* d =
      gtk_message_dialog_new(p, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(d), title.c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(d), decline.c_str(), GTK_RESPONSE_CANCEL, accept.c_str(), GTK_RESPONSE_ACCEPT,
                         nullptr);
  // Enter picks the declining button unless the user moves the focus, so agreeing takes a
  // deliberate choice.
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
  // Closing the window or pressing Escape gives another response code, which counts as declining.
  bool accepted = gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT;
  gtk_widget_destroy(d);
  return accepted;
}

std::unique_ptr<ProgressNotice> GtkApp::show_progress(const std::string& title, const std::string& text) {
  return std::make_unique<GtkProgress>(title, text);
}

gboolean GtkApp::on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
  auto type = webkit_script_dialog_get_dialog_type(dialog);
  // FALSE leaves the other kinds, such as prompts, to WebKit's own handling.
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  // The toplevel of a view that sits in no window is not a GtkWindow, hence the test before the
  // cast.
  GtkWidget* d = gtk_message_dialog_new(GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr, GTK_DIALOG_MODAL,
                                        GTK_MESSAGE_INFO,
                                        type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL,
                                        "%s", webkit_script_dialog_get_message(dialog));
  int r = gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
  // WebKit accepts this call for confirm dialogs only. Closing the box counts as not confirmed.
  if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) webkit_script_dialog_confirm_set_confirmed(dialog, r == GTK_RESPONSE_OK);
  return TRUE;
}

namespace {

// Gives null when cancelled, a list of paths for an open dialog with multiple set, and a single
// path otherwise. When save is set, both directory and multiple are ignored.
json::Value run_file_dialog(App& app, const FileDialogArgs& args, bool save) {
  const bool directory = args.directory;
  const bool multiple = args.multiple;
  auto action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                     : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
  GtkWindow* parent = nullptr;
  auto main = app.get_window("main");
  if (auto* w = dynamic_cast<GtkWindowImpl*>(main.get()); w && w->widget()) parent = GTK_WINDOW(w->widget());
  const std::string& title = args.title;
  GtkFileChooserNative* d = gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), parent, action,
                                                        nullptr, nullptr);
  GtkFileChooser* fc = GTK_FILE_CHOOSER(d);
  gtk_file_chooser_set_select_multiple(fc, multiple && !save);
  gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  const std::string& def = args.default_path;
  if (!def.empty()) {
    // For saving, "/home/me/notes.txt" opens "/home/me" and proposes "notes.txt"; if the folder is
    // missing, the name is still proposed. For opening, the default counts only when it is an
    // existing folder.
    if (save) {
      gchar* dir = g_path_get_dirname(def.c_str());
      gchar* base = g_path_get_basename(def.c_str());
      if (g_file_test(dir, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(fc, dir);
      gtk_file_chooser_set_current_name(fc, base);
      g_free(dir);
      g_free(base);
    } else if (g_file_test(def.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(fc, def.c_str());
    }
  }
  for (const auto& f : args.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    // Extensions are expected without their dot: "png" becomes "*.png".
    for (const auto& e : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + e).c_str());
    // The chooser takes over the filter's floating reference, so there is nothing to release here.
    gtk_file_chooser_add_filter(fc, filter);
  }
  json::Value result = nullptr;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
    // Both the list and its strings belong to us, so each name is copied and freed before the list
    // itself goes.
    GSList* files = gtk_file_chooser_get_filenames(fc);
    std::vector<std::string> paths;
    for (GSList* l = files; l; l = l->next) {
      paths.emplace_back(static_cast<char*>(l->data));
      g_free(l->data);
    }
    g_slist_free(files);
    // The flag decides the shape, not the number picked: one file chosen with multiple set still
    // comes back as a list of one.
    if (multiple && !save)
      result = paths;
    else if (!paths.empty())
      result = paths.front();
  }
  // A native chooser is not a widget, so it is released by unref and not by gtk_widget_destroy.
  g_object_unref(d);
  return result;
}

// What the owner chose counts as picked for the rest of the run.
void remember_picks(App& app, const json::Value& chosen) {
  // Without a registered PickedFiles state there is nowhere to record the choice, and the dialog's
  // answer is unaffected.
  auto picks = app.states().get<PickedFiles>();
  if (!picks) return;
  if (chosen.is_string()) picks->remember(chosen.get<std::string>());
  if (chosen.is_array())
    for (const auto& p : chosen)
      if (p.is_string()) picks->remember(p.get<std::string>());
}

// The answer waiting in `file`, taken once; anything but a path or a list of
// paths counts as a cancelled dialog.
json::Value take_scripted_answer(const std::filesystem::path& file) {
  std::optional<std::string> read = tessarix::fs::read_whole_file(file);
  if (!read) return nullptr;
  const std::string& text = *read;
  std::error_code ec;
  // Removed before parsing, so a malformed answer is used up as well. The error_code form reports
  // a failed removal without throwing.
  std::filesystem::remove(file, ec);
  auto parsed = tessarix::json::parse(text, tessarix::json::Duplicates::keep_last);
  if (!parsed.ok()) return nullptr;
  json::Value answer = std::move(*parsed);
  if (answer.is_string()) return answer;
  if (!answer.is_array()) return nullptr;
  // One entry of another type voids the whole list: ["/a.txt", 3] gives null.
  for (const auto& p : answer)
    if (!p.is_string()) return nullptr;
  return answer;
}

}  // namespace

// When answers is set, open and save take their result from that file and show no chooser; message
// still shows its box. The path is captured by value because the handler outlives this call.
Plugin dialog_plugin(std::optional<std::filesystem::path> answers) {
  return Plugin{"dialog", [answers](App& app, Invoke& call) {
                  auto cmd = call.command.substr(call.command.find('|') + 1);
                  if (cmd == "open" || cmd == "save") {
                    // Read before anything else, scripted answers too, so a
                    // wrong type is refused the same way in every run.
                    auto args = read_file_dialog_args(call.args, call.command);
                    if (!args.ok()) {
                      call.reply->reject(args.error().text());
                      return true;
                    }
                    auto chosen = answers ? take_scripted_answer(*answers)
                                          : run_file_dialog(app, *args, cmd == "save");
                    // Paths chosen for saving are not recorded as picked.
                    if (cmd == "open") remember_picks(app, chosen);
                    call.reply->resolve(chosen);
                    return true;
                  }
                  if (cmd == "message") {
                    auto text = optional_text_arg(call.args, "message", call.command);
                    auto title = optional_text_arg(call.args, "title", call.command);
                    if (!text.ok() || !title.ok()) {
                      // The title's error is reported only when the message argument was fine, so
                      // with both wrong the page hears about the message.
                      call.reply->reject((text.ok() ? title : text).error().text());
                      return true;
                    }
                    // Returns once the box is closed, so the page's promise settles only after the
                    // user has answered. The calling page's window is the parent.
                    app.message_box(*title, *text, MessageKind::kInfo, app.get_window(call.window_label));
                    call.reply->resolve(nullptr);
                    return true;
                  }
                  return false;
                }};
}

}  // namespace tessarix::platform::desktop
