#pragma once
// The page views: the web context every page shares, the settings pages render with, the serving
// of the private origin, the navigation policy, the bridge's messages from a page and the events
// handed to it. A view knows nothing of the window around it, nor of the shell's face.
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "shell/page_origin.h"
#include "shell/router.h"

namespace voxlane::shell {

class PageViews;

// What a page hears of its window's moves (the bridge's window.onMoved): {"x", "y"}, physical pixels.
inline constexpr std::string_view kWindowMovedEvent = "shell://window-moved";

// One page's view and what the bridge knows of it.
struct PageView {
  std::string label;  // its window's
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  std::set<std::string, std::less<>> listened;  // events the page listens to (PageViews::listen)
  bool requested = false;                       // its web process has asked for a resource once
  bool loaded = false;                          // its page has finished loading once
  PageViews* owner = nullptr;
};

class PageViews {
 public:
  using Serve = std::function<std::optional<ServedPage>(std::string_view path)>;
  // Carries a page's message (the bridge's JSON text) to its route; `reply` answers the page and
  // runs on the main loop only.
  using Route = std::function<void(std::string_view label, bool own_origin, const std::string& message, Reply reply)>;

  // Makes the web context, starts its web process and the script engine in this process. Main
  // thread, after the toolkit started.
  PageViews(Serve serve, Route route);
  ~PageViews();
  PageViews(const PageViews&) = delete;
  PageViews& operator=(const PageViews&) = delete;

  // Makes `page`'s view (with the bridge and the background of `def`) for the window `def.label`;
  // `page` stays where it is while the view lives.
  void open(PageView& page, const WindowDef& def);
  // Loads `path` of the private origin into the view.
  static void load(PageView& page, std::string path);
  // The events the page hears: the bridge's event.listen and event.unlisten.
  static void listen(PageView& page, std::string event);
  static void unlisten(PageView& page, std::string_view event);
  // Hands `event` and its JSON text to the page's event dispatcher when the page listens to it.
  static void emit(const PageView& page, std::string_view event, const std::string& payload_json);

 private:
  static void deliver(const PageView& page, std::string_view event, const std::string& payload_json);
  static void serve_request(WebKitURISchemeRequest* req, gpointer data);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data);

  Serve serve_;
  Route route_;
  WebKitWebContext* web_ = nullptr;
  WebKitWebView* root_view_ = nullptr;              // never shown; the pages' views are related to it
  WebKitSettings* page_settings_ = nullptr;         // opaque pages and the root view
  WebKitSettings* transparent_settings_ = nullptr;  // transparent pages
};

}  // namespace voxlane::shell
