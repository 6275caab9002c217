#include "shell/page_views.h"

#include <libsoup/soup.h>

#include <memory>

#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "shell/scripts.h"
#include "shell/url_handler.h"

namespace voxlane::shell {

namespace {

constexpr const char* kTarget = "voxlane_lib::shell";
constexpr const char* kPageKey = "voxlane-page";  // a view's data: its PageView

std::shared_ptr<spdlog::logger> logger() { return log::get(kTarget); }

// A JSON string literal for JavaScript source (the label is ours, never outside input).
std::string js_string(const std::string& s) { return json::dump(json::Json(s)); }

void replace_all(std::string& s, std::string_view from, const std::string& to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

bool on_our_origin(const char* uri) { return uri && std::string_view(uri).starts_with(std::string(kPageOrigin) + "/"); }

// The settings of the page views, measured in the test desktop (CPU rendering, no GPU driver).
// Opaque pages are painted on the CPU straight into their window: accelerated compositing ran a GL
// compositor at every display frame for nothing. A transparent window keeps the compositor: painted
// without it, WebKitGTK lays each update over the previous one, so semi-transparent pixels (the
// pill's glow) thicken with every repaint and areas that turn transparent keep their old pixels.
WebKitSettings* new_page_settings(bool composited) {
  WebKitSettings* s = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(
      s, composited ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_webgl(s, FALSE);
  webkit_settings_set_enable_page_cache(s, FALSE);
  webkit_settings_set_enable_developer_extras(s, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
  return s;
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && on_our_origin(uri))
    return FALSE;  // default handling: allowed
  logger()->warn("Refused navigation to {}", uri ? loggable_link(uri) : std::string("(none)"));
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* ctx;
};

void reply_with(PendingReply r, const CommandResult& result) {
  json::Json out;
  if (result) out = {{"ok", *result}};
  else out = {{"err", result.error()}};
  const std::string text = json::dump(out);
  JSCValue* v = jsc_value_new_from_json(r.ctx, text.c_str());
  webkit_script_message_reply_return_value(r.reply, v);
  g_object_unref(v);
  webkit_script_message_reply_unref(r.reply);
  g_object_unref(r.ctx);
}

void on_web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* page = static_cast<PageView*>(data);
  logger()->error("Page process of window {} ended ({}); reloading", page->label, static_cast<int>(reason));
  webkit_web_view_reload(view);
}

// The first load of each page is logged: start-up is measured from outside up to this line.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* page = static_cast<PageView*>(data);
  if (event != WEBKIT_LOAD_FINISHED || page->loaded) return;
  page->loaded = true;
  logger()->info("Window {} page loaded", page->label);
}

}  // namespace

// A page's view whose natural size is its size request. The engine reports the page's laid-out
// size as the view's natural size, and GTK asks the window manager for the natural size of a
// window the user cannot resize at its next layout. That size comes from the web process some
// frames late: after a quick grow and shrink, GTK would ask for the size the window just left and
// the page, laid out at that size again, would keep it there. The window's size is the shell's.
struct VoxlanePageView {
  WebKitWebView parent;
};
struct VoxlanePageViewClass {
  WebKitWebViewClass parent_class;
};
G_DEFINE_TYPE(VoxlanePageView, voxlane_page_view, WEBKIT_TYPE_WEB_VIEW)

namespace {
void page_view_preferred_width(GtkWidget* widget, gint* minimum, gint* natural) {
  GTK_WIDGET_CLASS(voxlane_page_view_parent_class)->get_preferred_width(widget, minimum, natural);
  *natural = *minimum;
}
void page_view_preferred_height(GtkWidget* widget, gint* minimum, gint* natural) {
  GTK_WIDGET_CLASS(voxlane_page_view_parent_class)->get_preferred_height(widget, minimum, natural);
  *natural = *minimum;
}
}  // namespace

static void voxlane_page_view_class_init(VoxlanePageViewClass* klass) {
  GTK_WIDGET_CLASS(klass)->get_preferred_width = page_view_preferred_width;
  GTK_WIDGET_CLASS(klass)->get_preferred_height = page_view_preferred_height;
}
static void voxlane_page_view_init(VoxlanePageView*) {}

PageViews::PageViews(Serve serve, Route route) : serve_(std::move(serve)), route_(std::move(route)) {
  web_ = webkit_web_context_new();
  // Our own pages, never navigated back and forth and served uncached: the smallest caches.
  webkit_web_context_set_cache_model(web_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  page_settings_ = new_page_settings(false);
  transparent_settings_ = new_page_settings(true);
  const std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(web_, scheme.c_str(), serve_request, this, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web_);
  webkit_security_manager_register_uri_scheme_as_secure(sec, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme.c_str());
  // The web process starts now, while the rest of the program starts, rather than when the first
  // window asks for its page: an empty page of our own origin in the view that is never shown.
  root_view_ =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_, "settings", page_settings_, nullptr));
  g_object_ref_sink(root_view_);
  webkit_web_view_load_html(root_view_, "", (std::string(kPageOrigin) + "/").c_str());
  // The web engine sets up its signal handlers when its script engine first starts in this
  // process, otherwise at the first page message: that happens here, at a known point.
  g_object_unref(jsc_context_new());
}

PageViews::~PageViews() {
  if (root_view_) g_object_unref(root_view_);
  if (page_settings_) g_object_unref(page_settings_);
  if (transparent_settings_) g_object_unref(transparent_settings_);
  if (web_) g_object_unref(web_);
}

void PageViews::serve_request(WebKitURISchemeRequest* req, gpointer data) {
  auto* self = static_cast<PageViews*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  std::optional<ServedPage> page;
  if (on_our_origin(uri)) page = self->serve_(webkit_uri_scheme_request_get_path(req));
  // Start-up is measured from outside up to the first request of each window's web process.
  if (auto* view = static_cast<PageView*>(g_object_get_data(G_OBJECT(webkit_uri_scheme_request_get_web_view(req)), kPageKey));
      view && !view->requested) {
    view->requested = true;
    logger()->info("Window {} page requested", view->label);
  }
  if (!page) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri ? uri : "");
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  auto* body = new std::string(std::move(page->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(resp, 200, "OK");
  webkit_uri_scheme_response_set_content_type(resp, page->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(kContentSecurityPolicy).c_str());
  soup_message_headers_append(headers, "Content-Type", page->content_type.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean PageViews::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
  auto* page = static_cast<PageView*>(data);
  auto r = std::make_shared<PendingReply>(
      PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))});
  char* text = jsc_value_to_json(value, 0);
  const std::string message = text ? text : "null";
  g_free(text);
  page->owner->route_(page->label, on_our_origin(webkit_web_view_get_uri(page->view)), message,
                      [r](const CommandResult& result) { reply_with(*r, result); });
  return TRUE;
}

void PageViews::open(PageView& page, const WindowDef& def) {
  const std::string& label = def.label;
  const bool transparent = def.transparent;
  page.label = label;
  page.owner = this;
  page.ucm = webkit_user_content_manager_new();
  std::string bridge(kBridgeScript);
  replace_all(bridge, "__VOXLANE_LABEL__", js_string(label));
  for (const std::string& src : {bridge, std::string(kDragScript)}) {
    WebKitUserScript* script = webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(page.ucm, script);
    webkit_user_script_unref(script);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(page.ucm, "voxlane", nullptr);
  g_signal_connect(page.ucm, "script-message-with-reply-received::voxlane", G_CALLBACK(on_message), &page);

  // Every page shares one web process: the views are related to a view that is never shown,
  // made with the shell.
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(voxlane_page_view_get_type(), "related-view", root_view_, "user-content-manager",
                                   page.ucm, "settings", transparent ? transparent_settings_ : page_settings_, nullptr));
  g_object_unref(page.ucm);  // the view holds it
  page.view = view;
  g_object_set_data(G_OBJECT(view), kPageKey, &page);
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), &page);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_gone), &page);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &page);
  if (transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  } else if (def.background) {
    GdkRGBA c{def.background->r / 255.0, def.background->g / 255.0, def.background->b / 255.0,
              def.background->a / 255.0};
    webkit_web_view_set_background_color(view, &c);
  }
}

void PageViews::load(PageView& page, std::string path) {
  while (path.starts_with("/")) path.erase(0, 1);
  webkit_web_view_load_uri(page.view, (std::string(kPageOrigin) + "/" + path).c_str());
}

void PageViews::listen(PageView& page, std::string event) { page.listened.insert(std::move(event)); }

void PageViews::unlisten(PageView& page, std::string_view event) {
  if (auto it = page.listened.find(event); it != page.listened.end()) page.listened.erase(it);
}

void PageViews::emit(const PageView& page, std::string_view event, const std::string& payload_json) {
  if (page.listened.contains(event)) deliver(page, event, payload_json);
}

// The event's name and JSON text go into the script as string literals (JSON's, with everything
// outside ASCII escaped, so no text can end the literal): WebKitGTK's argument dictionary of
// call_async_javascript_function keeps a copy of the last argument it reads, which grew the
// process by the size of every waveform frame.
void PageViews::deliver(const PageView& page, std::string_view event, const std::string& payload_json) {
  auto literal = [](std::string_view text) {
    return json::Json(text).dump(-1, ' ', true, json::Json::error_handler_t::replace);
  };
  const std::string script =
      "window.__VOXLANE__ && window.__VOXLANE__.__dispatch(" + literal(event) + ", " + literal(payload_json) + ");";
  webkit_web_view_evaluate_javascript(page.view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

}  // namespace voxlane::shell
