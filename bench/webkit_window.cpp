// The baselines of the desktop idle benchmark: the least a WebKitGTK window
// costs, one window of the desktop's size showing a static page. With
// --poll the page also makes two small requests a second to a scheme the
// program answers itself, as the desktop's page asks its backend for the
// worker status and the ComfyUI queue.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>

namespace {

void answer(WebKitURISchemeRequest* request, gpointer) {
  static const char kBody[] = R"({"running":false,"state":"stopped","reachable":false})";
  GInputStream* body = g_memory_input_stream_new_from_data(kBody, sizeof kBody - 1, nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, sizeof kBody - 1);
  webkit_uri_scheme_response_set_content_type(response, "application/json");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(body);
}

const char kStatic[] = "<!doctype html><html><body><h1>Idle</h1><p>A static page.</p></body></html>";
const char kPolling[] =
    "<!doctype html><html><body><h1>Idle</h1><p>A static page.</p><script>"
    "setInterval(async () => {"
    "  const [a, b] = await Promise.all([fetch('bench://page/status'), fetch('bench://page/queue')]);"
    "  await a.json(); await b.json();"
    "}, 1000)</script></body></html>";

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const bool poll = argc > 1 && std::strcmp(argv[1], "--poll") == 0;
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "bench", answer, nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), poll ? kPolling : kStatic, "bench://page/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
