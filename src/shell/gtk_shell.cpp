/*
 * Brings window, tray and shortcut operations to the one thread that runs the GTK main loop,
 * whichever thread asks for them. Impl::post queues work there and returns at once; Impl::sync
 * also waits for the result. A page's message goes through route to the router, which calls back
 * into builtin for the shell's own operations, and the reply returns on the main thread. Handlers
 * are kept under handlers_mu, copied out and called without it. GtkShell::create must run on the
 * thread that later calls run, because it records that thread as the main one.
 */
#include "shell/gtk_shell.h"

// The shell's face: the main loop and the work posted to it, the page calls' route and the
// shell's own operations carried out, the handlers of window events, deep links and second starts,
// and the ending of the process. The roles it ties together have their own files: page_views (the
// pages), windows (the windows), tray (the tray icon), shortcut_grab (the global shortcut),
// web_environment (how the web processes render), termination_signals, and router and services
// (without a display).
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
// Xlib names its status type with a macro that collides with ours.
#undef Status
#include <unistd.h>

#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <variant>

#include "common/json.h"
#include "common/log.h"
#include "common/process.h"
#include "shell/operations.h"
#include "shell/page_views.h"
#include "shell/router.h"
#include "shell/services.h"
#include "shell/shortcut_grab.h"
#include "shell/termination_signals.h"
#include "shell/tray.h"
#include "shell/url_handler.h"
#include "shell/web_environment.h"
#include "shell/windows.h"

namespace voxlane::shell {

namespace {

constexpr const char* kTarget = "voxlane_lib::shell";

std::shared_ptr<spdlog::logger> logger() { return log::get(kTarget); }

std::string not_found(std::string_view label) { return "Window " + std::string(label) + " not found"; }

}  // namespace

// The state behind GtkShell. The router's callbacks capture `this`, and those made in create hold
// a plain pointer, so an Impl must stay at one address: it lives on the heap and only its
// unique_ptr moves.
struct GtkShell::Impl {
  ShellConfig config;
  // Without an `allows` callback in the configuration the answer is false for each command.
  Router router{
      [this](std::string_view label, std::string_view name) { return config.allows && config.allows(label, name); },
      [this](std::string_view label, const op::Operation& operation) { return builtin(label, operation); }};
  std::thread::id main_thread;
  GMainLoop* loop = nullptr;
  // Main thread only.
  std::unique_ptr<PageViews> pages;
  // The pages and windows are made in create, once GTK is initialised; until then these two
  // pointers are null.
  std::unique_ptr<Windows> windows;
  std::unique_ptr<ShortcutGrabs> shortcuts = std::make_unique<ShortcutGrabs>();
  std::unique_ptr<Tray> tray = std::make_unique<Tray>();

  std::mutex handlers_mu;  // guards the handlers and the pending links below
  std::function<void(const WindowEvent&)> window_handler;
  std::function<void(const std::string&)> deep_link_handler;
  std::function<void(const std::vector<std::string>&, const std::string&)> second_instance_handler;
  // Links that arrived before a deep link handler was set; on_deep_link takes them out.
  std::vector<std::string> pending_links;

  bool on_main() const { return std::this_thread::get_id() == main_thread; }

  // Queues `work` for one run on the main loop; GLib allows this from any thread. The source has
  // default priority instead of the lower idle one, so a steady flow of ordinary events does not
  // hold it back.
  void post(std::function<void()> work) {
    auto* fn = new std::function<void()>(std::move(work));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          // An exception must not unwind through GLib's C frames, so it ends here as a log line.
          try {
            (*static_cast<std::function<void()>*>(p))();
          } catch (const std::exception& e) {
            logger()->error("Posted work failed: {}", e.what());
          }
          // Takes the source off after one run, upon which GLib calls the destroy function below
          // and frees the heap copy.
          return G_SOURCE_REMOVE;
        },
        fn, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  // Runs `f` on the main loop and waits for its result (directly when already there).
  template <class F>
  auto sync(F&& f) -> decltype(f()) {
    // Waiting here for the loop from the loop's own thread would never end. From another thread
    // the call returns only once the loop gets to it, so it blocks while the loop is not running.
    if (on_main()) return f();
    using R = decltype(f());
    // The task also carries an exception thrown by `f`: it comes out of get() in the waiting
    // thread and does not reach the catch in post.
    std::packaged_task<R()> task(std::forward<F>(f));
    auto fut = task.get_future();
    // std::function needs a copyable callable and a packaged_task can only be moved, so the posted
    // work refers to it, while this frame waits in get().
    post([&task] { task(); });
    return fut.get();
  }

  // Main loop. A page hears of its own window's moves; the handler hears of every event.
  void window_event(const WindowEvent& ev) {
    if (ev.kind == WindowEventKind::Moved)
      if (PageWindow* w = windows->find(ev.label))
        PageViews::emit(w->page, kWindowMovedEvent, json::dump(json::Json{{"x", ev.position.x}, {"y", ev.position.y}}));
    // Copied under the lock and called without it, so that a handler may itself set a new handler;
    // the mutex is not recursive.
    std::function<void(const WindowEvent&)> h;
    {
      std::lock_guard lk(handlers_mu);
      h = window_handler;
    }
    if (h) h(ev);
  }

  // Looking for the handler and queueing happen under one lock. Otherwise on_deep_link could set
  // its handler and empty the queue in between, and the links queued afterwards would stay there.
  void deliver_deep_links(const std::vector<std::string>& links) {
    std::function<void(const std::string&)> h;
    {
      std::lock_guard lk(handlers_mu);
      h = deep_link_handler;
      if (!h) pending_links.insert(pending_links.end(), links.begin(), links.end());
    }
    if (h)
      for (const auto& l : links) h(l);
  }

  // A page's message goes to the router; the page's reply belongs to the main loop, where an
  // asynchronous command's answer is carried.
  void route(std::string_view label, bool own_origin, const std::string& message, Reply reply) {
    router.route_message(label, own_origin, message, [this, reply](const CommandResult& result) {
      // Answers at once when already on the main thread. Otherwise the result is copied into the
      // posted work, since the reference is only good during this call.
      if (on_main()) return reply(result);
      post([reply, result] { reply(result); });
    });
  }

  // Carries out an operation of the shell itself for the calling window. It uses `windows` without
  // sync, so it has to be called on the main loop. AppVersion answers with a value, the other
  // operations with null.
  CommandResult builtin(std::string_view label, const op::Operation& operation) {
    PageWindow* w = windows->find(label);
    if (!w) return std::unexpected(not_found(label));
    return std::visit(
        [&](const auto& o) -> CommandResult {
          // Has to be decided at compile time, as there is no act overload for AppVersion. An
          // operation added to the variant needs its own overload below, or this does not compile.
          if constexpr (std::is_same_v<std::decay_t<decltype(o)>, op::AppVersion>) {
            return json::Json(config.version);
          } else {
            act(w, o);
            return json::Json(nullptr);
          }
        },
        operation);
  }

  // The operations that act on their calling window.
  void act(PageWindow* w, const op::Listen& o) { PageViews::listen(w->page, o.event); }
  void act(PageWindow* w, const op::Unlisten& o) { PageViews::unlisten(w->page, o.event); }
  void act(PageWindow* w, const op::StartDragging&) { windows->begin_drag(w); }
  void act(PageWindow* w, const op::ToggleMaximize&) { windows->toggle_maximize(w); }
  void act(PageWindow* w, const op::SetSize& o) { windows->resize(w, o.size); }
  void act(PageWindow* w, const op::Center&) { windows->center(w); }
  void act(PageWindow* w, const op::SetFocus&) { windows->focus(w); }

  // Main loop only, as it calls the pages and windows directly; create_window gets here through
  // sync. The label is what each later call finds the window by, so it must be non-empty and not
  // yet in use.
  Status create(const WindowDef& def) {
    if (def.label.empty()) return std::unexpected(std::string("a window needs a label"));
    if (windows->find(def.label)) return std::unexpected("a window with the label " + def.label + " already exists");
    auto w = std::make_unique<PageWindow>();
    pages->open(w->page, def);
    windows->build(*w, def);
    PageViews::load(w->page, def.page);
    // Listed last, after the page and the window were built. Moving the pointer leaves the
    // PageWindow at its address.
    windows->add(std::move(w), def);
    return {};
  }

  // Runs `f` on the window `label` on the main loop.
  template <class F>
  Status on_window(std::string_view label, F f) {
    // Looks up and acts in one turn of the loop, so the window cannot be closed by other work in
    // between. Whatever `f` returns is dropped: callers learn only of an unknown label.
    return sync([&]() -> Status {
      PageWindow* w = windows->find(label);
      if (!w) return std::unexpected(not_found(label));
      f(w);
      return {};
    });
  }

  // The outer rectangle of the window `label` (physical pixels), read on the main loop.
  std::expected<Rect, std::string> outer_rect(std::string_view label) {
    return sync([&]() -> std::expected<Rect, std::string> {
      PageWindow* w = windows->find(label);
      if (!w) return std::unexpected(not_found(label));
      return windows->outer_rect(w);
    });
  }
};

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkShell::~GtkShell() {
  if (!impl_) return;
  // First of all, because the listener's callback posts through a plain pointer to this Impl.
  if (impl_->config.single_instance) impl_->config.single_instance->stop();
  // Windows go first: their pages hold the web context.
  impl_->windows.reset();
  impl_->shortcuts.reset();
  impl_->tray.reset();
  impl_->pages.reset();
  if (impl_->loop) g_main_loop_unref(impl_->loop);
}

// Sets up the shell in an order that matters: environment, GTK, page views, windows, and the
// listener for second starts last. Each error return comes before the Impl exists, so there is
// nothing to undo.
std::expected<std::unique_ptr<GtkShell>, std::string> GtkShell::create(ShellConfig config) {
  // Before GTK starts, so that GTK and the processes started later find the environment already
  // changed.
  set_rendering_environment();
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
  // GTK may also have opened a display of another kind, such as Wayland, where the X11 window ids
  // that x11_window hands out do not exist.
  if (!GDK_IS_X11_DISPLAY(gdk_display_get_default()))
    return std::unexpected(std::string("voxlane needs an X11 display"));
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  // Moves the commands and the runner out of the stored configuration; from here on the router
  // alone holds them.
  impl->router.set_commands(std::move(impl->config.commands), std::move(impl->config.async_runner));
  impl->main_thread = std::this_thread::get_id();
  impl->loop = g_main_loop_new(nullptr, FALSE);
  Impl* raw = impl.get();
  impl->pages = std::make_unique<PageViews>(
      [raw](std::string_view path) { return raw->config.serve(path); },
      [raw](std::string_view label, bool own_origin, const std::string& message, Reply reply) {
        raw->route(label, own_origin, message, std::move(reply));
      });
  // The page views started the web engine's script engine (and with it its signal handlers).
  if (impl->config.web_engine_started) impl->config.web_engine_started();
  impl->windows = std::make_unique<Windows>([raw](const WindowEvent& ev) { raw->window_event(ev); });
  Windows::set_default_icon(impl->config.default_icon_png);
  // Links on our own command line are delivered like forwarded ones.
  if (impl->config.argv.size() > 1) {
    // argv[0] is the program itself and is skipped. The pending links are written without the
    // lock, since no listener that could reach this Impl has been started yet.
    std::vector<std::string> args(impl->config.argv.begin() + 1, impl->config.argv.end());
    impl->pending_links = deep_links_in(args, impl->config.deep_link_schemes);
  }
  if (impl->config.register_link_handler && !impl->config.deep_link_schemes.empty())
    register_link_handler_at_start(impl->config.deep_link_schemes.front(), impl->config.app_name,
                                   impl->config.data_home, impl->config.config_home);
  // Only the first instance listens. This comes after the pages, windows and pending links are in
  // place, because a forwarded start may arrive right away.
  if (auto& si = impl->config.single_instance; si && si->role() == SingleInstance::Role::Primary) {
    si->listen([raw](ForwardedStart start) {
      // Only posts, so the handlers below run on the main loop whichever thread the listener calls
      // from.
      raw->post([raw, start = std::move(start)] {
        std::function<void(const std::vector<std::string>&, const std::string&)> h;
        {
          std::lock_guard lk(raw->handlers_mu);
          h = raw->second_instance_handler;
        }
        // The handler for second starts runs before the links of the same start are delivered. The
        // forwarded arguments begin with the program too, so links are looked for from the second
        // on.
        if (h) h(start.args, start.cwd);
        if (start.args.size() > 1) {
          std::vector<std::string> args(start.args.begin() + 1, start.args.end());
          raw->deliver_deep_links(deep_links_in(args, raw->config.deep_link_schemes));
        }
      });
    });
  }
  logger()->info("Shell ready");
  return std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
}

// `on_ready` is posted and not called, so it runs with the loop already turning. Returns after
// quit.
void GtkShell::run(std::function<void()> on_ready) {
  if (on_ready) impl_->post(std::move(on_ready));
  g_main_loop_run(impl_->loop);
}

// Posted because g_main_loop_run marks the loop as running when it begins: a direct quit before
// run would be lost. Work posted earlier still gets its turn first.
void GtkShell::quit() {
  impl_->post([this] { g_main_loop_quit(impl_->loop); });
}

void GtkShell::set_commands(CommandTable commands, AsyncRunner runner) {
  impl_->router.set_commands(std::move(commands), std::move(runner));
}

// Turns the payload into text once, on the calling thread, so the caller may drop it on return.
// The windows are gone through only when the posted work runs, so one created in the meantime
// hears the event too.
void GtkShell::emit(const std::string& event, const nlohmann::json& payload) {
  std::string text = json::dump(payload);
  impl_->post([impl = impl_.get(), event, text = std::move(text)] {
    for (auto& [label, w] : impl->windows->all()) PageViews::emit(w->page, event, text);
  });
}

Status GtkShell::create_window(const WindowDef& def) {
  return impl_->sync([&]() -> Status { return impl_->create(def); });
}

bool GtkShell::has_window(std::string_view label) {
  return impl_->sync([&] { return impl_->windows->find(label) != nullptr; });
}

Status GtkShell::show_window(std::string_view label) {
  return impl_->on_window(label, [this](PageWindow* w) { impl_->windows->show(w); });
}

Status GtkShell::focus_window(std::string_view label) {
  return impl_->on_window(label, [this](PageWindow* w) { impl_->windows->focus(w); });
}

Status GtkShell::close_window(std::string_view label) {
  return impl_->on_window(label, [this](PageWindow* w) { impl_->windows->close(w); });
}

// Takes logical pixels, as do the other setters of position and bounds; outer_position and
// outer_size answer in physical ones.
Status GtkShell::set_window_size(std::string_view label, Size logical) {
  return impl_->on_window(label, [this, logical](PageWindow* w) { impl_->windows->resize(w, logical); });
}

Status GtkShell::set_window_position(std::string_view label, Point logical) {
  return impl_->on_window(label, [this, logical](PageWindow* w) { impl_->windows->move(w, logical); });
}

Status GtkShell::set_window_bounds(std::string_view label, Rect logical) {
  return impl_->on_window(label, [this, logical](PageWindow* w) { impl_->windows->place(w, logical); });
}

Status GtkShell::set_always_on_top(std::string_view label, bool on) {
  return impl_->on_window(label, [this, on](PageWindow* w) { impl_->windows->set_keep_above(w, on); });
}

std::expected<Point, std::string> GtkShell::outer_position(std::string_view label) {
  auto r = impl_->outer_rect(label);
  if (!r) return std::unexpected(r.error());
  return Point{r->x, r->y};
}

std::expected<Size, std::string> GtkShell::outer_size(std::string_view label) {
  auto r = impl_->outer_rect(label);
  if (!r) return std::unexpected(r.error());
  return Size{r->width, r->height};
}

std::expected<double, std::string> GtkShell::scale_factor(std::string_view label) {
  return impl_->sync([&]() -> std::expected<double, std::string> {
    PageWindow* w = impl_->windows->find(label);
    if (!w) return std::unexpected(not_found(label));
    return impl_->windows->scale_of(w);
  });
}

// Goes through sync and not on_window, because set_icon has a status of its own that on_window
// would drop.
Status GtkShell::set_window_icon(std::string_view label, std::span<const unsigned char> png) {
  return impl_->sync([&]() -> Status {
    PageWindow* w = impl_->windows->find(label);
    if (!w) return std::unexpected(not_found(label));
    return impl_->windows->set_icon(w, png);
  });
}

// Replaces the handler set before. An event already being delivered still goes to the old one, of
// which window_event holds a copy.
void GtkShell::on_window_event(std::function<void(const WindowEvent&)> handler) {
  std::lock_guard lk(impl_->handlers_mu);
  impl_->window_handler = std::move(handler);
}

std::optional<Point> GtkShell::cursor_position() {
  return impl_->sync([] { return pointer_position(); });
}

std::vector<Monitor> GtkShell::monitors() {
  return impl_->sync([] { return display_monitors(); });
}

void GtkShell::post(std::function<void()> work) { impl_->post(std::move(work)); }

Status GtkShell::create_tray(const std::string& tooltip, const std::vector<TrayItem>& menu,
                             std::function<void(const std::string& id)> on_menu) {
  // The captures by reference last long enough because sync does not return before the work is
  // done; `on_menu` is moved out within it.
  return impl_->sync([&]() -> Status {
    return impl_->tray->create(impl_->config.identifier, impl_->config.tray_icon_png, tooltip, menu,
                               std::move(on_menu));
  });
}

bool GtkShell::has_tray() {
  return impl_->sync([&] { return impl_->tray->exists(); });
}

bool GtkShell::tray_shown() {
  return impl_->sync([&] { return impl_->tray->shown(); });
}

Status GtkShell::set_tray_menu(const std::vector<TrayItem>& menu) {
  return impl_->sync([&]() -> Status { return impl_->tray->set_menu(menu); });
}

Status GtkShell::set_tray_tooltip(const std::string& tooltip) {
  return impl_->sync([&]() -> Status { return impl_->tray->set_tooltip(tooltip); });
}

namespace {
// Built anew for each call from the configuration, with no state kept in between. Without a
// command line the executable's name falls back to "voxlane".
Autostart autostart_of(const ShellConfig& c) {
  return Autostart(c.autostart_name, autostart_executable(c.argv.empty() ? "voxlane" : c.argv[0]),
                   c.config_home.value_or(Autostart::default_config_home()));
}
}  // namespace

std::expected<bool, std::string> GtkShell::autostart_enabled() { return autostart_of(impl_->config).enabled(); }
Status GtkShell::enable_autostart() { return autostart_of(impl_->config).enable(); }
Status GtkShell::disable_autostart() { return autostart_of(impl_->config).disable(); }

Status GtkShell::register_shortcut(const std::string& accelerator, std::function<void()> on_press) {
  return impl_->sync([&]() -> Status { return impl_->shortcuts->grab(accelerator, std::move(on_press)); });
}

// Sets the handler and takes the waiting links under the same lock that deliver_deep_links uses,
// so a link is either queued before this or goes to the new handler.
void GtkShell::on_deep_link(std::function<void(const std::string& url)> handler) {
  std::vector<std::string> pending;
  {
    std::lock_guard lk(impl_->handlers_mu);
    impl_->deep_link_handler = handler;
    pending.swap(impl_->pending_links);
  }
  if (handler && !pending.empty())
    impl_->post([handler, pending] {
      for (const auto& l : pending) handler(l);
    });
}

void GtkShell::on_second_instance(
    std::function<void(const std::vector<std::string>& args, const std::string& cwd)> handler) {
  std::lock_guard lk(impl_->handlers_mu);
  impl_->second_instance_handler = std::move(handler);
}

void GtkShell::on_termination_signal(std::function<void()> handler) { handle_termination_signals(std::move(handler)); }

namespace {
// Needed before _exit and exec, neither of which writes out what the loggers and C streams still
// hold in memory.
void flush_logs() {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(nullptr);
}
}  // namespace

void GtkShell::exit(int code) {
  // What the program left in its runtime folder. The tray image first: once the single-instance
  // lock is released a new start may write its own.
  impl_->tray->remove_image();
  impl_->config.single_instance.reset();  // its socket, while the lock still says it is ours
  // The hook may end the process itself. If it returns, _exit below does so, without running
  // destructors or atexit handlers.
  if (impl_->config.end_process) impl_->config.end_process(code);
  flush_logs();
  ::_exit(code);
}

void GtkShell::restart() {
  // Flushed before the exec, because a successful one replaces the process and never comes back
  // here.
  flush_logs();
  std::vector<std::string> argv = impl_->config.argv;
  if (argv.empty()) argv.emplace_back("voxlane");
  // Lock and socket are close-on-exec: the new image takes them over as the first instance. It
  // starts from the user's environment, as it was started the first time.
  if (impl_->config.before_restart) impl_->config.before_restart();
  // /proc/self/exe names the running binary whatever argv[0] says. The call returns only on
  // failure, so the lines below are the failure path and end the process with code 1.
  const std::string error = process::exec_with_user_environment("/proc/self/exe", argv);
  logger()->error("Restart failed: {}", error);
  if (impl_->config.end_process) impl_->config.end_process(1);
  flush_logs();
  ::_exit(1);
}

// Answers 0 for an unknown label, which no X11 window has as its id.
unsigned long GtkShell::x11_window(std::string_view label) {
  return impl_->sync([&]() -> unsigned long {
    PageWindow* w = impl_->windows->find(label);
    return w ? impl_->windows->x11_window(w) : 0;
  });
}

}  // namespace voxlane::shell
