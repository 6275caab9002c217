// The composition root over a shell in memory and fake ports: the first window of each start-up
// state, the threads the set-up step starts in every case, second starts, window events, the work
// after sign-in, and the window commands bound through the command table.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "../store/store_fixture.h"
#include "core/app.h"
#include "core/locale.h"
#include "store/transcript_log.h"
#include "fake_shell.h"
#include "fakes.h"

namespace voxlane::core {
namespace {

using voxlane::testing::FakeShell;
using namespace fakes;

// Key capture is all the window events look at.
struct Desktop final : DesktopPort {
  bool has_altgr() override { return false; }
  std::expected<void, std::string> update_activation_key(std::string_view) override { return {}; }
  void set_menu_gesture_guard(std::string_view) override {}
  std::expected<CapturedKeys::Receiver, std::string> start_key_capture() override {
    return std::unexpected(std::string("unused"));
  }
  void stop_key_capture() override {
    capture_active = false;
    ++capture_stops;
  }
  bool key_capture_active() override { return capture_active; }
  MicCheck check_microphone_status() override { return {"ok", std::nullopt}; }
  std::expected<void, std::string> request_microphone_access() override { return {}; }
  std::expected<void, std::string> open_system_settings(std::string_view) override { return {}; }
  std::atomic<bool> capture_active = false;
  std::atomic<int> capture_stops = 0;
};

bool logged(const std::string& line) {
  const auto logs = log::captured();
  return std::find(logs.begin(), logs.end(), line) != logs.end();
}

class AppTest : public voxlane::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ::unsetenv("VOXLANE_FORCE_NO_PERMISSIONS");
    shell.monitor_list = {{"A", {0, 0, 1920, 1080}, {0, 0, 1920, 1032}, 1.0, true}};
    keys->start_error = "no keyboard here";
  }
  void TearDown() override {
    app.reset();
    shell.run_posted();
    ::unsetenv("VOXLANE_FORCE_NO_PERMISSIONS");
    StoreTest::TearDown();
  }
  // Ports over fakes; no key monitor can start, so the fallback shortcut takes over.
  AppPorts ports() {
    AppPorts p;
    p.clock = clock;
    p.recorder = std::make_shared<FakeRecorder>(trace, *clock, base_);
    p.speech = speech;
    p.injector = std::make_shared<FakeInjector>(trace, *clock);
    p.mute = std::make_shared<FakeMute>(trace);
    p.keys = keys;
    p.desktop = desktop;
    p.restore_output = [] {};
    p.pull_dictionary = [this] { ++pulls; };
    p.update_check = [this](server::AppHooks&) { ++update_checks; };
    return p;
  }
  void make_app(bool signed_in, bool onboarded) {
    speech->session = signed_in;
    (void)save_onboarding_completed(onboarded);
    states = AppStates{};
    app = std::make_unique<App>(shell, ports(), states, Config::load());
    shell.on_window_event([this](const shell::WindowEvent& e) { app->on_window_event(e); });
    shell.on_second_instance(
        [this](const std::vector<std::string>& args, const std::string&) { app->on_second_instance(args); });
  }
  // Moves the clock to the first dictionary pull and waits for it.
  void expect_first_pull() {
    clock->wait_for_sleepers(1);
    clock->advance(std::chrono::seconds(3));
    for (int i = 0; i < 5000 && pulls == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(pulls, 1);
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  FakeShell shell{clock};
  Trace trace;
  std::shared_ptr<FakeSpeech> speech = std::make_shared<FakeSpeech>(trace, *clock);
  std::shared_ptr<FakeKeys> keys = std::make_shared<FakeKeys>(trace);
  std::shared_ptr<Desktop> desktop = std::make_shared<Desktop>();
  std::atomic<int> pulls = 0, update_checks = 0;
  AppStates states;  // shared with the app
  std::unique_ptr<App> app;
};

TEST_F(AppTest, FirstWindowForEachStartState) {
  struct Case {
    bool token, onboarded;
    const char* forced;  // VOXLANE_FORCE_NO_PERMISSIONS, nullptr: unset
    std::vector<std::string> windows;
    std::uint32_t step;  // the saved setup step afterwards
  };
  const std::vector<Case> cases = {
      {false, false, nullptr, {"login"}, 0},
      {false, true, "1", {"login"}, 0},
      {true, false, nullptr, {"setup"}, 0},
      {true, false, "1", {"setup"}, 0},
      {true, true, "1", {"setup"}, 2},
      {true, true, "true", {"pill", "dashboard"}, 0},
      {true, true, nullptr, {"pill", "dashboard"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("token=") + (c.token ? "yes" : "no") + " onboarded=" + (c.onboarded ? "yes" : "no") +
                 " forced=" + (c.forced ? c.forced : "unset"));
    if (c.forced) ::setenv("VOXLANE_FORCE_NO_PERMISSIONS", c.forced, 1);
    else ::unsetenv("VOXLANE_FORCE_NO_PERMISSIONS");
    FakeShell fresh{clock};
    fresh.monitor_list = shell.monitor_list;
    (void)save_onboarding_step(0);
    speech->session = c.token;
    (void)save_onboarding_completed(c.onboarded);
    {
      App a(fresh, ports(), AppStates{}, Config::load());
      ASSERT_TRUE(a.setup());
      EXPECT_EQ(fresh.created(), c.windows);
      EXPECT_EQ(fresh.has_tray(), c.windows.size() == 2);
      EXPECT_EQ(Config::load().behavior.onboarding_step, c.step);
      a.wait_idle();
    }
    fresh.run_posted();
  }
}

TEST_F(AppTest, SignedOutStartStillStartsTheDictionaryPullAndTheUpdateCheck) {
  make_app(false, false);
  ASSERT_TRUE(app->setup());
  EXPECT_EQ(shell.created(), std::vector<std::string>{"login"});
  EXPECT_FALSE(shell.has_tray());
  EXPECT_TRUE(logged("info|voxlane_lib|Not authenticated, showing login window"));
  expect_first_pull();
  app->wait_idle();
  EXPECT_EQ(update_checks, 1);
}

TEST_F(AppTest, ASetupStepThatCannotOpenItsWindowFails) {
  shell.failing_windows = {"login"};
  make_app(false, false);
  EXPECT_FALSE(app->setup());
}

TEST_F(AppTest, SecondStartLogsWithoutTheTokenAndBringsTheSignInWindowBack) {
  make_app(false, false);
  // A start that arrives while the first one is still starting leaves the first window to it.
  shell.second_start({"/usr/bin/voxlane"});
  EXPECT_TRUE(shell.created().empty());
  ASSERT_TRUE(app->setup());
  shell.user_closes("login");
  ASSERT_FALSE(shell.has_window("login"));

  shell.second_start({"/usr/bin/voxlane", "voxlane://callback?token=tok-SECRET&nonce=n1&email=a%40b.c"});
  EXPECT_TRUE(shell.has_window("login"));
  EXPECT_TRUE(
      logged("info|voxlane_lib|Another instance attempted to start. argv: [\"/usr/bin/voxlane\", "
             "\"voxlane://callback?***\"]"));
  EXPECT_TRUE(logged("info|voxlane_lib|Deep link received via single-instance: voxlane://callback?***"));
  for (const auto& line : log::captured()) EXPECT_EQ(line.find("tok-SECRET"), std::string::npos) << line;

  // With a window open, a second start only logs.
  shell.second_start({"/usr/bin/voxlane"});
  EXPECT_EQ(shell.created(), (std::vector<std::string>{"login", "login"}));

  // Signed in, with the setup wizard closed before it was finished: the wizard comes back.
  speech->session = true;
  shell.user_closes("login");
  shell.second_start({"/usr/bin/voxlane"});
  EXPECT_EQ(shell.created(), (std::vector<std::string>{"login", "login", "setup"}));
}

// In the normal flow a closed dashboard comes back with a plain second start only while no tray
// shows the icon; a start that carries a link is that link's business.
TEST_F(AppTest, WithoutATrayIconAPlainSecondStartBringsTheDashboardBack) {
  struct Case {
    bool tray_shown;
    std::vector<std::string> args;
    bool dashboard;
  };
  const std::vector<Case> cases = {
      {true, {"/usr/bin/voxlane"}, false},
      {false, {"/usr/bin/voxlane"}, true},
      {false, {"/usr/bin/voxlane", "--verbose"}, true},
      {false, {"/usr/bin/voxlane", "voxlane://callback?nonce=n1"}, false},
  };
  make_app(true, true);
  ASSERT_TRUE(app->setup());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("tray shown=") + (c.tray_shown ? "yes" : "no") + " args=" + std::to_string(c.args.size()));
    shell.tray_host = c.tray_shown;
    if (shell.has_window("dashboard")) shell.user_closes("dashboard");
    shell.second_start(c.args);
    EXPECT_EQ(shell.has_window("dashboard"), c.dashboard);
  }
}

// The text of a dictation goes into the window that has the focus: a dashboard asked for while a
// recording or its processing runs opens, and takes the focus, only once the dictation has ended.
TEST_F(AppTest, APlainSecondStartDuringADictationOpensTheDashboardAfterIt) {
  make_app(true, true);
  ASSERT_TRUE(app->setup());
  shell.tray_host = false;
  auto settle = [this] {
    auto idle = std::async(std::launch::async, [this] { app->wait_idle(); });
    while (idle.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
      clock->advance(std::chrono::milliseconds(100));
    shell.run_posted();
  };
  for (const bool processing : {false, true}) {
    SCOPED_TRACE(processing ? "processing" : "recording");
    const bool was_open = processing;  // the recording case reopens a closed one, the other raises it
    if (!was_open && shell.has_window("dashboard")) shell.user_closes("dashboard");
    const int focused_before = was_open ? shell.windows().at("dashboard").focused : 0;
    std::promise<void> answer;
    speech->set_gate(answer.get_future().share());
    app->dictation().start_recording(AppState::PushToTalk);
    if (processing) app->dictation().stop_and_process();
    ASSERT_EQ(states.recording->get(), processing ? AppState::Processing : AppState::PushToTalk);

    shell.second_start({"/usr/bin/voxlane"});
    shell.run_posted();
    EXPECT_EQ(shell.has_window("dashboard"), was_open);
    if (was_open) {
      EXPECT_EQ(shell.windows().at("dashboard").focused, focused_before);
    }
    EXPECT_TRUE(logged("info|voxlane_lib|No tray icon is shown: the dashboard opens once the dictation has ended"));

    if (processing) answer.set_value();
    else app->dictation().cancel_recording();
    settle();
    EXPECT_EQ(states.recording->get(), AppState::Idle);
    ASSERT_TRUE(shell.has_window("dashboard"));
    if (was_open) {
      EXPECT_EQ(shell.windows().at("dashboard").focused, focused_before + 1);
    }
    if (!processing) answer.set_value();
  }
  // With nothing running, at once.
  shell.user_closes("dashboard");
  shell.second_start({"/usr/bin/voxlane"});
  EXPECT_TRUE(shell.has_window("dashboard"));
}

TEST_F(AppTest, ClosingTheDashboardDuringKeyCaptureReleasesItOnce) {
  make_app(true, true);
  ASSERT_TRUE(app->setup());
  desktop->capture_active = true;
  shell.user_closes("pill");
  EXPECT_EQ(desktop->capture_stops, 0);
  shell.user_closes("dashboard");  // close request, then destruction
  EXPECT_EQ(desktop->capture_stops, 1);
  const auto logs = log::captured();
  EXPECT_EQ(std::count(logs.begin(), logs.end(),
                       "warning|voxlane_lib|Window 'dashboard' closed while key capture was active — capture "
                       "force-released"),
            1);
}

TEST_F(AppTest, AfterSignInTheSetupWizardOrTheNormalFlow) {
  make_app(false, false);
  app->start_after_login();
  app->wait_idle();
  EXPECT_EQ(shell.created(), std::vector<std::string>{"setup"});
  EXPECT_FALSE(shell.has_tray());

  (void)save_onboarding_completed(true);
  shell.user_closes("setup");
  app->start_after_login();
  app->wait_idle();
  EXPECT_TRUE(shell.has_tray());
  EXPECT_TRUE(shell.has_window("pill"));
  EXPECT_TRUE(shell.has_window("dashboard"));
  // No key monitor here: the fallback shortcut took over.
  EXPECT_EQ(shell.shortcuts(), std::vector<std::string>{"Ctrl+Shift+Space"});
}

TEST_F(AppTest, TheTraysQuitEndsTheRecordingAndDeletesItsFilesBeforeTheProcessEnds) {
  auto p = ports();
  auto recorder = std::make_shared<FakeRecorder>(trace, *clock, base_);
  p.recorder = recorder;
  p.begin_clean_end = [this] { trace.add("begin clean end"); };
  p.restore_output = [this] { trace.add("restore output"); };
  p.remove_recordings = [this] { trace.add("remove recordings"); };
  speech->session = true;
  (void)save_onboarding_completed(true);
  app = std::make_unique<App>(shell, std::move(p), AppStates{}, Config::load());
  ASSERT_TRUE(app->setup());
  app->dictation().start_recording(AppState::PushToTalk);
  ASSERT_TRUE(recorder->recording());
  trace.clear();
  EXPECT_THROW(shell.choose_tray_item("quit"), FakeShell::Exited);
  EXPECT_EQ(shell.exit_code(), 0);
  std::vector<std::string> ending;  // the key monitor's start may trace meanwhile, on its own thread
  for (const auto& l : trace.lines())
    if (!l.starts_with("monitor ")) ending.push_back(l);
  // No mute can start once the restore has begun: the clean end closes the way first.
  EXPECT_EQ(ending, (std::vector<std::string>{"begin clean end", "restore output", "begin clean end",
                                              "recorder shutdown", "remove recordings"}));
  EXPECT_EQ(recorder->files_left(), 0);
  // The fake shell's exit returns here: let the watchdog see the end of the recording.
  app->dictation().cancel_recording();
  auto idle = std::async(std::launch::async, [this] { app->wait_idle(); });
  while (idle.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
    clock->advance(std::chrono::milliseconds(10));
  shell.run_posted();
}

TEST_F(AppTest, AStartFindsTheDeviceOfTheSettingsAndTheActivityOfTheTranscriptLog) {
  const auto now = static_cast<std::uint64_t>(now_ms());
  for (auto [age_days, text] : {std::pair{8, "last week"}, {1, "yesterday"}, {0, "today"}}) {
    TranscriptEntry e;
    e.ts = now - static_cast<std::uint64_t>(age_days) * 86'400'000 - 1000;
    e.lang = "en";
    e.model = "m";
    e.text = text;
    transcript_log::append(e);
  }
  struct Case {
    std::optional<std::string> saved;
    std::optional<std::string> selected;
  };
  for (const auto& c : {Case{"USB Mic", "USB Mic"}, Case{"", std::nullopt}, Case{std::nullopt, std::nullopt}}) {
    ASSERT_TRUE(save_input_device(c.saved));
    const AppStates states = initial_states(Config::load());
    EXPECT_EQ(states.selected_device->get(), c.selected) << c.saved.value_or("(none)");
    std::vector<std::string> shown;
    for (const auto& e : states.activity->snapshot()) shown.push_back(e.message);
    EXPECT_EQ(shown, (std::vector<std::string>{"today", "yesterday"}));
  }
}

TEST_F(AppTest, ALanguageChangeRelabelsTheLiveTrayMenu) {
  make_app(true, true);
  ASSERT_TRUE(app->setup());
  ASSERT_TRUE(shell.has_tray());
  const auto table = app->command_table();
  ASSERT_TRUE(table.at("cmd_save_lang").run({{"lang", "de"}}, shell::CallContext{"dashboard"}));
  EXPECT_EQ((*shell.tray_menu())[0].text, translate("de", "tray.dashboard"));
  EXPECT_EQ((*shell.tray_menu())[2].text, translate("de", "tray.quit"));
  EXPECT_EQ(shell.tray_tooltip(), translate("de", "tray.tooltip"));
}

TEST_F(AppTest, WindowCommandsReachTheWindows) {
  make_app(true, true);
  ASSERT_TRUE(app->setup());
  const auto table = app->command_table();
  const shell::CallContext pill_ctx{"pill"};
  ASSERT_TRUE(table.at("cmd_show_pill").run(nlohmann::json::object(), pill_ctx));
  EXPECT_EQ(shell.windows().at("pill").position.x, 934);
  ASSERT_TRUE(table.at("cmd_resize_pill_hover").run(nlohmann::json::object(), pill_ctx));
  EXPECT_EQ(shell.windows().at("pill").position.x, 805);
  EXPECT_EQ(shell.windows().at("pill").size.width, 310);

  // While a recording or its processing runs the page's sizes come too late or too early: the
  // core's size stays.
  const int placed = shell.windows().at("pill").placed;
  for (const AppState s : {AppState::PushToTalk, AppState::Processing}) {
    states.recording->set(s);
    ASSERT_TRUE(table.at("cmd_resize_pill_idle").run(nlohmann::json::object(), pill_ctx));
    ASSERT_TRUE(table.at("cmd_resize_pill_hover").run(nlohmann::json::object(), pill_ctx));
  }
  EXPECT_EQ(shell.windows().at("pill").placed, placed);
  states.recording->set(AppState::Idle);
  ASSERT_TRUE(table.at("cmd_resize_pill_idle").run(nlohmann::json::object(), pill_ctx));
  EXPECT_EQ(shell.windows().at("pill").size.width, 52);

  shell.user_closes("dashboard");
  ASSERT_TRUE(table.at("cmd_open_dashboard").run(nlohmann::json::object(), pill_ctx));
  EXPECT_TRUE(shell.has_window("dashboard"));
  for (const char* name : {"cmd_stop_recording", "cmd_cancel_recording", "cmd_save_pill_position",
                           "cmd_reset_pill_position", "cmd_resize_pill_idle"})
    EXPECT_TRUE(table.at(name).run(nlohmann::json::object(), pill_ctx)) << name;
}

}  // namespace
}  // namespace voxlane::core
