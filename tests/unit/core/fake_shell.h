/*
 * Keeps every window, event, posted task and tray setting in plain containers, so code written
 * against shell::Shell runs without a desktop. Calls through the Shell interface change this
 * state, the test's own methods read copies of it, and the public fields choose which calls fail.
 * One mutex guards the recorded state, and the registered handlers and posted work run with it
 * released, so they may call back into the shell. Posted work waits until the test calls
 * run_posted, which makes the test's thread play the part of the UI thread. Set the public fields
 * and register the handlers before other threads use the object.
 */
#pragma once
// A desktop shell in memory: windows by label with their size and position, a queue of posted
// work that the test runs by hand, recorded events (with the virtual time they were sent at), a
// tray, monitors and a cursor the test sets.
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/clock.h"
#include "shell/shell.h"

namespace voxlane::testing {

class FakeShell final : public shell::Shell {
 public:
  // One open window as the calls so far have left it. The counters start again at zero when a
  // closed label is created anew, because the whole entry is replaced.
  struct Win {
    shell::WindowDef def;
    shell::Size size;
    shell::Point position;
    bool on_top = false;
    int shown = 0, focused = 0, icons = 0;
    int placed = 0;  // set_window_bounds calls
  };
  struct Event {
    std::string name;
    nlohmann::json payload;
    std::int64_t at_ms;  // virtual time since the fake clock's start, -1 without a clock
  };

  // The start is read once here, so event times count from the construction of the fake. With a
  // clock already advanced by 500 ms, an event sent at once still gets 0.
  explicit FakeShell(std::shared_ptr<FakeClock> clock = nullptr) : clock_(std::move(clock)) {
    if (clock_) start_ = clock_->now();
  }

  // --- what the test sets --------------------------------------------------------------------
  std::vector<shell::Monitor> monitor_list;
  std::optional<shell::Point> cursor;
  // Looked at before the check for duplicates, so a label listed here fails with "cannot build"
  // even when a window has it already.
  std::set<std::string> failing_windows;  // create_window fails for these labels
  bool tray_fails = false;
  bool tray_menu_fails = false;
  // Atomic because tray_shown reads it without mu_. Set to false, it gives a tray that was created
  // but that no panel displays.
  std::atomic<bool> tray_host = true;  // a tray shows the icon once it is created
  double scale = 1.0;
  bool scale_unreadable = false;
  std::optional<std::string> autostart_query_error;         // autostart_enabled fails with this
  std::optional<std::string> autostart_change_error;        // enable and disable fail with this
  // Runs after autostart_change_error has been checked. If it returns an error, that error goes to
  // the caller and the recorded flag keeps its old value.
  std::function<shell::Status(bool on)> autostart_backend;  // set: enable and disable go here
  // Sets the flag directly, past the configured error and the backend, to model a change made
  // outside the program. A successful enable or disable ends here too.
  void set_autostart_on(bool on) {
    std::lock_guard lk(mu_);
    autostart_ = on;
  }

  // --- what the test reads -------------------------------------------------------------------
  std::map<std::string, Win> windows() {
    std::lock_guard lk(mu_);
    return windows_;
  }
  std::vector<std::string> created() {
    // Labels stay here after their window is gone, so a window created, closed and created again
    // is listed twice.
    std::lock_guard lk(mu_);
    return created_;
  }
  std::vector<Event> events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<Event> events_named(const std::string& name) {
    std::vector<Event> out;
    // Filters the copy that events() returns and takes no lock itself. Holding mu_ here would
    // deadlock, as events() locks the same non-recursive mutex.
    for (auto& e : events())
      if (e.name == name) out.push_back(e);
    return out;
  }
  int count(const std::string& name) { return static_cast<int>(events_named(name).size()); }
  // The windows closed by close_window, in order (not those the user closed).
  std::vector<std::string> closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }
  bool autostart_on() {
    std::lock_guard lk(mu_);
    return autostart_;
  }
  int on_top_calls() {
    // Counts calls for unknown labels too, so a test can tell a call that failed from one that was
    // not made.
    std::lock_guard lk(mu_);
    return on_top_calls_;
  }
  std::optional<std::vector<shell::TrayItem>> tray_menu() {
    std::lock_guard lk(mu_);
    return tray_menu_;
  }
  std::string tray_tooltip() {
    std::lock_guard lk(mu_);
    return tray_tooltip_;
  }
  std::vector<std::string> shortcuts() {
    std::lock_guard lk(mu_);
    return shortcuts_;
  }
  std::optional<int> exit_code() {
    // Empty until exit() is called; restart() leaves it empty.
    std::lock_guard lk(mu_);
    return exit_code_;
  }
  void choose_tray_item(const std::string& id) {
    std::function<void(const std::string&)> h;
    {
      std::lock_guard lk(mu_);
      // The handler is copied under the lock and called after it, since a menu action may well
      // call shell methods that lock mu_ themselves.
      h = on_menu_;
    }
    if (h) h(id);
  }
  // The user closes a window.
  void user_closes(const std::string& label) {
    // Sent while the window is still in the map, so the handler can read its position and size.
    // Destroyed follows once has_window is false for the label. The handler has no way to keep the
    // window open here.
    if (handler_) handler_({shell::WindowEventKind::CloseRequested, label, {}});
    {
      std::lock_guard lk(mu_);
      windows_.erase(label);
    }
    if (handler_) handler_({shell::WindowEventKind::Destroyed, label, {}});
  }
  // Runs the posted work (and work that it posts) until the queue is empty; returns how many ran.
  int run_posted() {
    // Work added by a running task is counted as well: one task that posts another gives 2.
    int n = 0;
    for (;;) {
      std::function<void()> f;
      {
        // The lock is held just to take one task off the queue. Running the task under it would
        // deadlock as soon as the task posted or touched a window.
        std::lock_guard lk(mu_);
        if (posted_.empty()) return n;
        f = std::move(posted_.front());
        posted_.pop_front();
      }
      // An exception, such as Exited from exit(), passes through to the test. The throwing task
      // has left the queue by then and later ones stay in it.
      f();
      ++n;
    }
  }
  std::size_t pending_posts() {
    std::lock_guard lk(mu_);
    return posted_.size();
  }
  // Moves or resizes a window as a user would, without adding to placed. The label must exist:
  // at() throws std::out_of_range otherwise.
  void set_window_outer(const std::string& label, shell::Point pos, shell::Size size) {
    std::lock_guard lk(mu_);
    windows_.at(label).position = pos;
    windows_.at(label).size = size;
  }
  std::function<void(const std::string&)> deep_link_handler() {
    // Returns a copy, so the test can call it with mu_ released. It is empty until on_deep_link
    // has been called.
    std::lock_guard lk(mu_);
    return deep_link_;
  }

  // --- Shell ---------------------------------------------------------------------------------
  void emit(const std::string& event, const nlohmann::json& payload) override {
    std::lock_guard lk(mu_);
    std::int64_t at = -1;
    // The cast drops fractions of a millisecond.
    if (clock_) at = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - start_).count();
    events_.push_back({event, payload, at});
  }
  shell::Status create_window(const shell::WindowDef& def) override {
    std::lock_guard lk(mu_);
    // Both refusals come before any change, so a failed call leaves no window and no entry in
    // created_.
    if (failing_windows.contains(def.label)) return std::unexpected("cannot build " + def.label);
    if (windows_.contains(def.label))
      return std::unexpected("a window with the label " + def.label + " already exists");
    // A definition without a position lands at 100,100, a fixed spot that tests can rely on.
    Win w{def, def.size, def.position.value_or(shell::Point{100, 100})};
    w.on_top = def.always_on_top;
    windows_[def.label] = w;
    created_.push_back(def.label);
    return {};
  }
  bool has_window(std::string_view label) override {
    std::lock_guard lk(mu_);
    return windows_.contains(std::string(label));
  }
  shell::Status show_window(std::string_view label) override {
    return with(label, [](Win& w) { ++w.shown; });
  }
  shell::Status focus_window(std::string_view label) override {
    return with(label, [](Win& w) { ++w.focused; });
  }
  shell::Status close_window(std::string_view label) override {
    {
      std::lock_guard lk(mu_);
      // erase returns 0 for an unknown label. A second close of the same window is therefore an
      // error and sends no second Destroyed event.
      if (!windows_.erase(std::string(label))) return std::unexpected(std::string("no window"));
      closed_.push_back(std::string(label));
    }
    // Called after the block has released mu_, because a handler may query or create windows.
    // Unlike user_closes, a close by the program sends no CloseRequested.
    if (handler_) handler_({shell::WindowEventKind::Destroyed, std::string(label), {}});
    return {};
  }
  shell::Status set_window_size(std::string_view label, shell::Size s) override {
    return with(label, [s](Win& w) { w.size = s; });
  }
  shell::Status set_window_position(std::string_view label, shell::Point p) override {
    return with(label, [p](Win& w) { w.position = p; });
  }
  shell::Status set_window_bounds(std::string_view label, shell::Rect r) override {
    // Position and size change under one lock, so a reader sees both or neither. This is the one
    // place that raises placed, which sets it apart from separate size and position calls.
    return with(label, [r](Win& w) {
      w.position = {r.x, r.y};
      w.size = {r.width, r.height};
      ++w.placed;
    });
  }
  shell::Status set_always_on_top(std::string_view label, bool on) override {
    {
      // Counted in a block of its own, because with() locks mu_ again and a lock still held would
      // deadlock.
      std::lock_guard lk(mu_);
      ++on_top_calls_;
    }
    return with(label, [on](Win& w) { w.on_top = on; });
  }
  std::expected<shell::Point, std::string> outer_position(std::string_view label) override {
    std::lock_guard lk(mu_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return std::unexpected(std::string("no window"));
    return it->second.position;
  }
  std::expected<shell::Size, std::string> outer_size(std::string_view label) override {
    std::lock_guard lk(mu_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return std::unexpected(std::string("no window"));
    return it->second.size;
  }
  std::expected<double, std::string> scale_factor(std::string_view) override {
    if (scale_unreadable) return std::unexpected(std::string("no scale"));
    return scale;
  }
  shell::Status set_window_icon(std::string_view label, std::span<const unsigned char>) override {
    return with(label, [](Win& w) { ++w.icons; });
  }
  void on_window_event(std::function<void(const shell::WindowEvent&)> handler) override {
    // There is room for one handler: a later registration replaces the earlier one. It is stored
    // and called without mu_, so register it before another thread closes windows.
    handler_ = std::move(handler);
  }
  std::optional<shell::Point> cursor_position() override { return cursor; }
  std::vector<shell::Monitor> monitors() override { return monitor_list; }
  void post(std::function<void()> work) override {
    std::lock_guard lk(mu_);
    posted_.push_back(std::move(work));
  }
  shell::Status create_tray(const std::string& tooltip, const std::vector<shell::TrayItem>& menu,
                            std::function<void(const std::string& id)> on_menu) override {
    std::lock_guard lk(mu_);
    if (tray_fails) return std::unexpected(std::string("no tray image"));
    // tray_menu_ doubles as the mark that a tray exists. An empty menu still counts, since the
    // optional then holds an empty list.
    if (tray_menu_) return std::unexpected(std::string("the tray icon exists already"));
    tray_menu_ = menu;
    tray_tooltip_ = tooltip;
    on_menu_ = std::move(on_menu);
    return {};
  }
  bool has_tray() override {
    std::lock_guard lk(mu_);
    return tray_menu_.has_value();
  }
  bool tray_shown() override { return has_tray() && tray_host; }
  shell::Status set_tray_menu(const std::vector<shell::TrayItem>& menu) override {
    std::lock_guard lk(mu_);
    // A refused change keeps the previous menu, so a test can check that the old items are still
    // there.
    if (tray_menu_fails) return std::unexpected(std::string("menu refused"));
    tray_menu_ = menu;
    return {};
  }
  shell::Status set_tray_tooltip(const std::string& tooltip) override {
    std::lock_guard lk(mu_);
    tray_tooltip_ = tooltip;
    return {};
  }
  std::expected<bool, std::string> autostart_enabled() override {
    // Checked before the flag is read, so a query can fail while enable and disable still work.
    if (autostart_query_error) return std::unexpected(*autostart_query_error);
    return autostart_on();
  }
  shell::Status enable_autostart() override { return change_autostart(true); }
  shell::Status disable_autostart() override { return change_autostart(false); }
  shell::Status register_shortcut(const std::string& accelerator, std::function<void()>) override {
    std::lock_guard lk(mu_);
    // The callback is dropped and just the accelerator kept, so a test sees what was registered
    // but cannot press it here. Registering the same one twice lists it twice.
    shortcuts_.push_back(accelerator);
    return {};
  }
  void on_deep_link(std::function<void(const std::string& url)> handler) override {
    std::lock_guard lk(mu_);
    deep_link_ = std::move(handler);
  }
  void on_second_instance(std::function<void(const std::vector<std::string>&, const std::string&)> handler) override {
    second_instance_ = std::move(handler);
  }
  void second_start(const std::vector<std::string>& args) {
    // Passes "/" as the second argument and does nothing when no handler is registered.
    if (second_instance_) second_instance_(args, "/");
  }
  // exit() cannot return: the fake records the code and unwinds with this exception.
  struct Exited {
    int code;
  };
  [[noreturn]] void exit(int code) override {
    {
      std::lock_guard lk(mu_);
      // Stored before the throw, so the code can still be read after something up the stack has
      // caught Exited.
      exit_code_ = code;
    }
    throw Exited{code};
  }
  // Records nothing: the -1 in the exception is what tells a restart from an exit.
  [[noreturn]] void restart() override { throw Exited{-1}; }

 private:
  // The order matters: a configured error stops the call before the backend is touched, and the
  // flag changes after the backend has agreed.
  shell::Status change_autostart(bool on) {
    if (autostart_change_error) return std::unexpected(*autostart_change_error);
    if (autostart_backend)
      if (auto ok = autostart_backend(on); !ok) return ok;
    set_autostart_on(on);
    return {};
  }
  // Finds the window and runs f on it while holding mu_, so f must not call a method that locks
  // it. For an unknown label f is not run and the caller gets the error.
  template <class F>
  shell::Status with(std::string_view label, F f) {
    std::lock_guard lk(mu_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return std::unexpected("no window " + std::string(label));
    f(it->second);
    return {};
  }

  std::shared_ptr<FakeClock> clock_;
  // Set and used just when there is a clock; without one, events carry -1.
  Clock::TimePoint start_;
  // Not recursive: a method that holds it must not call another that takes it, which is why
  // several methods above lock in a small inner block.
  std::mutex mu_;
  std::map<std::string, Win> windows_;
  std::vector<std::string> created_;
  std::vector<std::string> closed_;
  std::vector<Event> events_;
  std::deque<std::function<void()>> posted_;
  int on_top_calls_ = 0;
  std::optional<std::vector<shell::TrayItem>> tray_menu_;
  std::string tray_tooltip_;
  std::function<void(const std::string&)> on_menu_;
  std::vector<std::string> shortcuts_;
  std::optional<int> exit_code_;
  bool autostart_ = false;
  std::function<void(const shell::WindowEvent&)> handler_;
  std::function<void(const std::string&)> deep_link_;
  std::function<void(const std::vector<std::string>&, const std::string&)> second_instance_;
};

}  // namespace voxlane::testing
