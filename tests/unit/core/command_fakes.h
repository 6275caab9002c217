/*
 * Carries a page command from message to answer inside a test: `call` and `send` give the router a
 * JSON message, the router finds the handler in the table built from deps_, and a promise brings
 * the answer back. The test and deps_ share the fakes, so a test sets an error field or sends a
 * key and reads the recorded calls afterwards. Commands may run on other threads, which is why the
 * recorders lock and the waiting helpers poll. A changed hook in deps_ reaches the table through
 * another build().
 */
#pragma once
// Fakes and a fixture for the page commands: a shell that records what it is asked, a desktop
// and key monitor driven by hand, the audio over the fake capture backend, and a data folder of
// its own for each test. Calls go through the real router, as the pages' calls do.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "../audio/fakes.h"
#include "../store/store_fixture.h"
#include "fake_shell.h"
#include "app/command_ports.h"
#include "common/log.h"
#include "common/paths.h"
#include "core/commands/table.h"
#include "core/commands/workers.h"
#include "server/auth.h"
#include "server/session_store.h"
#include "shell/router.h"
#include "store/config.h"
#include "store/transcript_log.h"

// Readable failures: a command's answer as "ok <json>" or "err <text>".
namespace std {
// Sits in std because gtest looks PrintTo up by the argument's type, and std::expected belongs
// there; inline because several test files include this header.
inline void PrintTo(const expected<nlohmann::json, string>& r, ostream* os) {
  *os << (r ? "ok " + r->dump() : "err " + r.error());
}
}  // namespace std

namespace voxlane::core::testing {

using nlohmann::json;
using shell::CommandResult;

using FakeShell = voxlane::testing::FakeShell;

class FakeDesktop final : public DesktopPort {
 public:
  bool has_altgr() override { return altgr; }
  std::expected<void, std::string> update_activation_key(std::string_view key) override {
    std::lock_guard lk(mu);
    // The error is looked at before the key is stored, so a failed change leaves `watched` as it
    // was, for example at "right-alt".
    if (monitor_error) return std::unexpected(*monitor_error);
    watched = std::string(key);
    return {};
  }
  void set_menu_gesture_guard(std::string_view key) override {
    std::lock_guard lk(mu);
    guards.push_back(std::string(key));
  }
  std::expected<CapturedKeys::Receiver, std::string> start_key_capture() override {
    std::lock_guard lk(mu);
    if (capture_error) return std::unexpected(*capture_error);
    auto [tx, rx] = CapturedKeys::make();
    // Replacing the sender drops the earlier one, which closes its queue: a wait begun by an older
    // start then ends, while the new receiver goes on.
    capture_sender = std::move(tx);
    capture_active = true;
    return std::move(rx);
  }
  void stop_key_capture() override {
    std::lock_guard lk(mu);
    capture_active = false;
    // Dropping the sender closes the queue and so ends a pending wait. The counter lets a test
    // prove that a wait which lost its queue to a newer capture did not stop that one.
    capture_sender.reset();
    ++capture_stops;
  }
  bool key_capture_active() override {
    std::lock_guard lk(mu);
    return capture_active;
  }
  MicCheck check_microphone_status() override {
    std::lock_guard lk(mu);
    return mic;
  }
  std::expected<void, std::string> request_microphone_access() override {
    std::lock_guard lk(mu);
    if (probe_error) return std::unexpected(*probe_error);
    return {};
  }
  std::expected<void, std::string> open_system_settings(std::string_view pane) override {
    if (pane != "microphone") return std::unexpected("Unknown pane: " + std::string(pane));
    return {};
  }
  // Sends a captured combination once capture mode is on.
  void capture(const std::string& keys) {
    // Sleeps without the lock, since start_key_capture needs it to put the sender in place. The
    // wait has no time limit, and the sender stays after the send, so capture mode remains on.
    for (;;) {
      {
        std::lock_guard lk(mu);
        if (capture_sender) {
          capture_sender.send(keys);
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::mutex mu;
  bool altgr = false;
  std::optional<std::string> monitor_error;
  std::string watched = "right-alt";
  std::vector<std::string> guards;
  std::optional<std::string> capture_error;
  CapturedKeys::Sender capture_sender;
  bool capture_active = false;
  int capture_stops = 0;
  MicCheck mic{"ok", std::nullopt};
  std::optional<std::string> probe_error;
};

// Each start gives a queue whose sender the test holds.
class FakeKeyMonitor final : public KeyMonitorPort {
 public:
  std::expected<KeyEventChannel::Receiver, std::string> start(std::string_view key) override {
    std::lock_guard lk(mu);
    // The key is recorded even when the start fails, but no sender is added then, so after a
    // failure the indexes of `started` and `senders` no longer match.
    started.push_back(std::string(key));
    if (start_error) return std::unexpected(*start_error);
    auto [tx, rx] = KeyEventChannel::make();
    senders.push_back(std::move(tx));
    return std::move(rx);
  }
  void set_menu_gesture_guard(std::string_view key) override {
    std::lock_guard lk(mu);
    guards.push_back(std::string(key));
  }
  void warn_if_guard_thread_gone() override {}
  // Waits for the `i`th monitor to be started.
  KeyEventChannel::Sender& sender(std::size_t i) {
    for (;;) {
      {
        std::lock_guard lk(mu);
        if (senders.size() > i) return senders[i];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::mutex mu;
  std::vector<std::string> started;
  std::vector<std::string> guards;
  std::vector<KeyEventChannel::Sender> senders;
  std::optional<std::string> start_error;
};

// Hook calls by name.
struct HookLog {
  std::mutex mu;
  std::vector<std::string> calls;
  // The returned function keeps a pointer to this log, so the log must outlive whatever holds the
  // function; in the fixture hooks_ is declared before deps_ and is therefore destroyed after it.
  std::function<void()> hook(const std::string& name) {
    return [this, name] {
      std::lock_guard lk(mu);
      calls.push_back(name);
    };
  }
  // Hands out a copy and empties nothing: calls add up over a test, so a second finish shows as a
  // second "start_normal_flow".
  std::vector<std::string> taken() {
    std::lock_guard lk(mu);
    return calls;
  }
};

// A data folder of the test's own (StoreTest), the system language French, and the fakes.
class CommandsTest : public voxlane::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ::unsetenv("VOXLANE_FORCE_NO_PERMISSIONS");
    ::setenv("LANG", "fr_FR.UTF-8", 1);
    // The opener keeps `this`, so TearDown has to take it out before the fixture goes.
    // opener_works_ is read at each call; a test sets it to false to have opening fail.
    server::set_url_opener_for_tests([this](const std::string& url) {
      std::lock_guard lk(opened_mu_);
      opened_.push_back(url);
      return opener_works_;
    });

    // The default is chosen by id, while the commands' `device` argument holds the name, here "Mic
    // A". At 48000 Hz and one channel, 144000 delivered samples are 3.0 seconds.
    backend_->add_device("mic-a", "Mic A", audio::StreamConfig{1, 48000, audio::SampleFormat::F32});
    backend_->set_default("mic-a");
    deps_.selected_device = std::make_shared<SelectedDevice>();
    deps_.activity = std::make_shared<ActivityLog>();
    deps_.mic_test = std::make_shared<MicTestState>();
    deps_.mic_capture = std::make_shared<MicCaptureState>();
    deps_.shell = &shell_;
    deps_.clock = clock_;
    deps_.desktop = desktop_;
    deps_.audio = std::make_shared<app::BackendAudioDevices>(backend_);
    deps_.key_monitor = keys_;
    for (const char* name :
         {"stop_recording", "cancel_recording", "show_pill_compact", "show_pill_hover", "save_pill_position",
          "open_dashboard", "open_dashboard_logs", "start_normal_flow", "language_changed", "restart_app"})
      hook_slot(name) = hooks_.hook(name);
    // Kept apart from the loop above because this hook answers a result. The result is read when
    // the hook runs, so a test can change it without a new build().
    deps_.hooks.reset_pill_position = [this, taken = hooks_.hook("reset_pill_position")] {
      taken();
      return reset_pill_result;
    };
    build();
  }
  void TearDown() override {
    router_.reset();
    workers_.reset();
    // Destroying a thread that is still joinable ends the whole program, so each is joined here,
    // while the fakes and the data folder are still there.
    for (auto& t : async_threads_) t.join();
    server::set_url_opener_for_tests(nullptr);
    StoreTest::TearDown();
  }

  std::function<void()>& hook_slot(const std::string& name) {
    auto& h = deps_.hooks;
    static const std::map<std::string, std::function<void()> CommandHooks::*> slots = {
        {"stop_recording", &CommandHooks::stop_recording},
        {"cancel_recording", &CommandHooks::cancel_recording},
        {"show_pill_compact", &CommandHooks::show_pill_compact},
        {"show_pill_hover", &CommandHooks::show_pill_hover},
        {"save_pill_position", &CommandHooks::save_pill_position},
        {"open_dashboard", &CommandHooks::open_dashboard},
        {"open_dashboard_logs", &CommandHooks::open_dashboard_logs},
        {"start_normal_flow", &CommandHooks::start_normal_flow},
        {"language_changed", &CommandHooks::language_changed},
        {"restart_app", &CommandHooks::restart_app}};
    // A name that is not in the map makes at() throw, so a misspelt hook name fails in SetUp.
    return h.*(slots.at(name));
  }

  // (Re)builds the table over deps_ and routes calls of every window to it.
  void build() {
    router_.reset();
    workers_ = std::make_shared<CommandWorkers>(deps_.audio, deps_.shell, clock_);
    table_ = build_command_table(deps_, workers_);
    router_ = std::make_unique<shell::Router>([](std::string_view, std::string_view) { return true; },
                                              shell::BuiltinHandler{});
    router_->set_commands(table_, [this](std::function<void()> task) {
      std::lock_guard lk(async_mu_);
      async_threads_.emplace_back(std::move(task));
      return true;
    });
  }

  // Routes a call as the page "dashboard" makes it and waits for its one answer.
  CommandResult call(const std::string& name, const json& args = json::object()) {
    // For "cmd_save_lang" with lang "de" the message is
    // {"args":{"lang":"de"},"cmd":"cmd_save_lang"}.
    return send(json{{"cmd", name}, {"args", args}}.dump());
  }
  CommandResult send(const std::string& message) {
    // Both objects are shared with the callback, so an answer that comes after `send` has returned
    // still finds them. Setting a promise twice throws; the counter turns a second answer into a
    // test failure instead.
    auto answer = std::make_shared<std::promise<CommandResult>>();
    auto answers = std::make_shared<std::atomic<int>>(0);
    router_->route_message("dashboard", true, message, [answer, answers](const CommandResult& r) {
      if (answers->fetch_add(1) == 0) answer->set_value(r);
      else ADD_FAILURE() << "answered twice";
    });
    return answer->get_future().get();
  }

  static int log_count(const std::string& needle) { return static_cast<int>(lines_with(needle).size()); }
  std::vector<std::string> opened() {
    std::lock_guard lk(opened_mu_);
    return opened_;
  }

  FakeShell shell_;
  std::shared_ptr<FakeDesktop> desktop_ = std::make_shared<FakeDesktop>();
  std::shared_ptr<FakeKeyMonitor> keys_ = std::make_shared<FakeKeyMonitor>();
  std::shared_ptr<audio::testing::FakeBackend> backend_ = std::make_shared<audio::testing::FakeBackend>();
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  HookLog hooks_;
  std::expected<void, std::string> reset_pill_result;  // what the pill reset hook answers
  CommandDeps deps_;
  std::shared_ptr<CommandWorkers> workers_;
  shell::CommandTable table_;
  std::unique_ptr<shell::Router> router_;
  std::mutex async_mu_;
  std::vector<std::thread> async_threads_;
  std::mutex opened_mu_;
  std::vector<std::string> opened_;
  bool opener_works_ = true;
};

}  // namespace voxlane::core::testing
