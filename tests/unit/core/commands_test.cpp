// The bodies of the page commands over fakes: settings in a data folder of the test's own, the
// desktop, key monitor and shell driven by hand, the microphone over the fake capture backend.
#include <cstring>
#include <filesystem>

#include "command_fakes.h"
#include "server/util.h"
#include "shell/services.h"

namespace voxlane::core::testing {
namespace {

namespace fs = std::filesystem;

const CommandResult kNull = json(nullptr);
CommandResult refused(const std::string& text) { return std::unexpected(text); }

// Makes every settings write fail: the settings folder is a file.
void break_settings_folder() {
  // The folder has to go first, as a file cannot be written where a folder stands. Settings saved
  // before this call are deleted with it, so afterwards a test can check the running selection but
  // not the earlier file.
  fs::remove_all(config_path().parent_path());
  fs::create_directories(config_path().parent_path().parent_path());
  std::ofstream(config_path().parent_path()) << "not a folder";
}

// ---- settings ----------------------------------------------------------------------------------

shell::WindowDef window_labelled(const std::string& label) {
  shell::WindowDef def;
  def.label = label;
  return def;
}

TEST_F(CommandsTest, ConfigSnapshotFollowsTheKeyboardLayoutAndLeavesNoDeviceAsNull) {
  // AltGr is the right Alt key, so on a layout that uses it the default activation key is
  // "right-control" and not "right-alt". The flag is changed between two calls on the same table,
  // so the layout has to be asked for at each call.
  for (const bool altgr : {false, true}) {
    desktop_->altgr = altgr;
    auto snap = call("cmd_get_config");
    ASSERT_TRUE(snap.has_value()) << snap.error();
    EXPECT_EQ((*snap)["keyboard"],
              (json{{"uses_altgr", altgr}, {"default_activation_key", altgr ? "right-control" : "right-alt"}}));
    EXPECT_EQ((*snap)["behavior"]["input_device"], json(nullptr));
    EXPECT_EQ((*snap)["behavior"]["language"], "fr");
    // These counts pin the snapshot's shape: a field added to or taken from either section fails
    // here.
    EXPECT_EQ((*snap)["api"].size(), 2u);
    EXPECT_EQ((*snap)["behavior"].size(), 4u);
  }
  ASSERT_TRUE(save_input_device("USB Mic"));
  EXPECT_EQ((*call("cmd_get_config"))["behavior"]["input_device"], "USB Mic");
}

TEST_F(CommandsTest, LanguagesPlatformAndDefaultLanguage) {
  auto langs = call("cmd_get_languages");
  ASSERT_TRUE(langs.has_value());
  ASSERT_EQ(langs->size(), 36u);
  EXPECT_EQ(langs->front(), json::array({"id", "Bahasa Indonesia"}));
  EXPECT_EQ(langs->back(), json::array({"ja", "日本語"}));
  EXPECT_EQ(call("cmd_get_platform"), CommandResult(json("linux")));
  EXPECT_EQ(call("cmd_get_os_language"), CommandResult(json("fr")));
  EXPECT_EQ(call("cmd_get_default_language"), CommandResult(json("fr")));
  ::setenv("LANG", "xx_YY.UTF-8", 1);
  // "xx" is no supported language: the system language is then null, while the default falls back
  // to "en". LANG is read at each call, since nothing is rebuilt in between.
  EXPECT_EQ(call("cmd_get_os_language"), kNull);
  EXPECT_EQ(call("cmd_get_default_language"), CommandResult(json("en")));
}

TEST_F(CommandsTest, SaveDeviceStoresTheNameUnchangedAndSelectsIt) {
  // The name is neither trimmed nor looked up among the devices: the fake backend has only "Mic
  // A", and the spaces survive in the file and in the running selection.
  EXPECT_EQ(call("cmd_save_device", {{"device", " No Such Mic "}}), kNull);
  EXPECT_EQ(Config::load().behavior.input_device, " No Such Mic ");
  EXPECT_EQ(deps_.selected_device->get(), " No Such Mic ");
  // A choice the file cannot take is not used either: the page shows the stored device again.
  break_settings_folder();
  // The write has to succeed before the selection is changed, or the failed save would leave
  // "Other Mic" in use.
  EXPECT_FALSE(call("cmd_save_device", {{"device", "Other Mic"}}));
  EXPECT_EQ(deps_.selected_device->get(), " No Such Mic ");
}

TEST_F(CommandsTest, SttModelAcceptsOnlyTheDefaultAndTheCurrentName) {
  // Names are compared exactly, so another letter case or a leading space is refused, and the
  // refusal repeats the text as it came.
  const std::pair<std::string, CommandResult> cases[] = {
      {"mai-transcribe-2", kNull},
      {"mai-transcribe", refused("Unsupported model: mai-transcribe")},
      {"MAI-TRANSCRIBE-2", refused("Unsupported model: MAI-TRANSCRIBE-2")},
      {" mai-transcribe-2", refused("Unsupported model:  mai-transcribe-2")},
      {"", kNull},
  };
  std::string stored = "(none)";
  for (const auto& [model, expected] : cases) {
    SCOPED_TRACE(model);
    EXPECT_EQ(call("cmd_save_stt_model", {{"model", model}}), expected);
    // `stored` follows the last accepted name: after each of the three refusals the file must
    // still hold "mai-transcribe-2".
    if (expected) stored = model;
    EXPECT_EQ(Config::load().api.model, stored == "(none)" ? "" : stored);
  }
}

TEST_F(CommandsTest, ActivationKeyIsSavedThenHotReloadedOrWarnedAbout) {
  // Refused: nothing saved, the monitor keeps its key.
  EXPECT_EQ(call("cmd_save_activation_key", {{"key", "left-control"}}),
            refused("err:error.activation_key_ctrl_only|left-control"));
  // The key is checked before anything is passed on, so neither the monitor nor the menu guard has
  // been given "left-control".
  EXPECT_EQ(desktop_->watched, "right-alt");
  EXPECT_TRUE(desktop_->guards.empty());

  EXPECT_EQ(call("cmd_save_activation_key", {{"key", "right-control+left-shift"}}), kNull);
  EXPECT_EQ(Config::load().behavior.activation_key, "right-control+left-shift");
  EXPECT_EQ(desktop_->watched, "right-control+left-shift");
  EXPECT_EQ(desktop_->guards, std::vector<std::string>{"right-control+left-shift"});
  EXPECT_EQ(log_count("info|voxlane_lib|Activation key hot-reloaded to 'right-control+left-shift'"), 1);

  // No key monitor runs yet (during setup): saved, warned, answered null.
  desktop_->monitor_error = "Key monitor not running";
  // The save counts, and the failed reload is only logged. The guard follows a successful reload,
  // so it still has its one entry from the key before.
  EXPECT_EQ(call("cmd_save_activation_key", {{"key", "right-alt"}}), kNull);
  EXPECT_EQ(Config::load().behavior.activation_key, "right-alt");
  EXPECT_EQ(log_count("warning|voxlane_lib|Hot-reload failed (restart may be needed): Key monitor not running"), 1);
  EXPECT_EQ(desktop_->guards.size(), 1u);
}

TEST_F(CommandsTest, AutostartToggleReportsWhatItCouldNotDo) {
  struct Case {
    // `enabled` is the state before the toggle and `after` the one it must leave; the two errors
    // make reading or changing the state fail.
    bool enabled;
    std::optional<std::string> query_error, change_error;
    CommandResult answer;
    bool after;
  };
  const Case cases[] = {
      {true, std::nullopt, std::nullopt, kNull, false},
      {false, std::nullopt, std::nullopt, kNull, true},
      {false, "no autostart folder", std::nullopt, kNull, true},  // an unreadable state enables
      {false, std::nullopt, "read-only folder", refused("read-only folder"), false},
  };
  for (const auto& c : cases) {
    shell_.set_autostart_on(c.enabled);
    shell_.autostart_query_error = c.query_error;
    shell_.autostart_change_error = c.change_error;
    // The toggle reads the state and asks for the opposite. In the third case the state cannot be
    // read and counts as off, so the toggle switches it on.
    EXPECT_EQ(call("cmd_toggle_autostart"), c.answer);
    EXPECT_EQ(shell_.autostart_on(), c.after);
    // An unreadable state is answered as off whatever it really is: in the third case `after` is
    // true but the query fails, giving false.
    EXPECT_EQ(call("cmd_get_autostart"), CommandResult(json(!c.query_error && c.after)));
  }
}

TEST_F(CommandsTest, OpenUrlStartsTheHandlerOnlyForWebAndMailAddresses) {
  const std::pair<std::string, bool> cases[] = {
      {"https://example.com/a?b=c", true},  {"http://", true},
      {"mailto:someone@example.com", true}, {"HTTPS://example.com", false},
      {"file:///etc/passwd", false},        {" https://example.com", false},
      {"javascript:alert(1)", false},
  };
  std::vector<std::string> expected_opened;
  for (const auto& [url, accepted] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(call("cmd_open_url", {{"url", url}}), accepted ? kNull : refused("Only http(s) URLs are allowed"));
    if (accepted) expected_opened.push_back(url);
  }
  EXPECT_EQ(opened(), expected_opened);
  opener_works_ = false;
  EXPECT_EQ(call("cmd_open_url", {{"url", "https://example.com"}}), refused("the opener failed"));
}

TEST_F(CommandsTest, SettingsWritesThatFailAreReportedNotSwallowed) {
  break_settings_folder();
  const std::pair<std::string, json> cases[] = {
      {"cmd_save_device", {{"device", "Mic A"}}},  {"cmd_save_stt_model", {{"model", ""}}},
      {"cmd_save_mute", {{"mute", false}}},        {"cmd_save_lang", {{"lang", "de"}}},
      {"cmd_save_onboarding_step", {{"step", 2}}},
  };
  for (const auto& [name, args] : cases) {
    SCOPED_TRACE(name);
    auto r = call(name, args);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("err:error.settings_save_failed|")) << r.error();
  }
  // A device the file could not take is not used either.
  EXPECT_EQ(deps_.selected_device->get(), std::nullopt);
}

// ---- onboarding --------------------------------------------------------------------------------

TEST_F(CommandsTest, OnboardingConfigAndFinishStoreTheChoicesAndHandOverToTheNormalFlow) {
  ASSERT_TRUE(save_input_device("Mic A"));
  *deps_.selected_device->lock() = "Mic A";
  // 4294967295 is 2^32 - 1, the largest step a u32 holds, and has to come back as the same number.
  EXPECT_EQ(call("cmd_save_onboarding_step", {{"step", 4294967295u}}), kNull);
  EXPECT_EQ(call("cmd_get_onboarding_step"), CommandResult(json(4294967295u)));

  shell_.set_autostart_on(true);
  // A null device clears both the stored choice and the running selection, which were set to "Mic
  // A" above so that the change can be seen.
  EXPECT_EQ(call("cmd_save_onboarding_config",
                 {{"cfg", {{"language", "de"}, {"input_device", nullptr}, {"autostart", false}}}}),
            kNull);
  EXPECT_EQ(Config::load().behavior.language, "de");
  EXPECT_EQ(Config::load().behavior.input_device, std::nullopt);
  EXPECT_EQ(deps_.selected_device->get(), std::nullopt);
  EXPECT_FALSE(shell_.autostart_on());

  // With and without a setup window.
  for (const bool window : {true, false}) {
    // Only the first pass has a window. The list of closed windows stays at one entry in the
    // second, where the finish still answers null and starts the normal flow again.
    if (window) (void)shell_.create_window(window_labelled("setup"));
    EXPECT_EQ(call("cmd_finish_onboarding"), kNull);
    EXPECT_TRUE(Config::load().behavior.onboarding_completed);
    EXPECT_EQ(call("cmd_get_onboarding_step"), CommandResult(json(0)));
    EXPECT_EQ(shell_.closed(), std::vector<std::string>{"setup"});
  }
  EXPECT_EQ(hooks_.taken(), (std::vector<std::string>{"start_normal_flow", "start_normal_flow"}));
  // A finish by the page leaves no notice for the dashboard.
  EXPECT_EQ(call("cmd_take_setup_completed_notice"), CommandResult(json(false)));
}

// The wizard's Finish (its choices, then the finish) ends setup whatever it could not save.
TEST_F(CommandsTest, TheWizardsFinishFinishesWhenLaunchAtSignInOrTheSettingsCannotBeWritten) {
  struct Case {
    const char* name;
    bool autostart_blocked, settings_broken;
  };
  int case_no = 0;
  for (const Case c : {Case{"autostart folder unwritable", true, false}, Case{"settings unwritable", false, true},
                       Case{"both", true, true}}) {
    SCOPED_TRACE(c.name);
    // The pass before may have left a plain file where the settings folder belongs, so the folder
    // is built anew. Closed windows, hook calls and log lines run on through all passes, which is
    // why they are compared with counts taken beforehand.
    fs::remove_all(config_path().parent_path());
    fs::create_directories(config_path().parent_path());
    shell_.set_autostart_on(false);
    deps_.activity->clear();
    // A folder for each pass keeps the blocking file and the written entry of one case out of the
    // next.
    const fs::path home = base_ / ("xdg-config-" + std::to_string(++case_no));
    fs::create_directories(home);
    // A file where the folder belongs: no one, root included, can write the entry there.
    if (c.autostart_blocked) std::ofstream(home / "autostart") << "not a folder";
    // Sends the fake shell's switch to the real Autostart code under `home`, so the blocked case
    // fails on an actual write.
    shell_.autostart_backend = [home](bool on) {
      shell::Autostart a("voxlane", "/usr/bin/voxlane", home);
      return on ? a.enable() : a.disable();
    };
    if (c.settings_broken) break_settings_folder();
    (void)shell_.create_window(window_labelled("setup"));
    const auto closed_before = shell_.closed().size();
    const auto hooks_before = hooks_.taken().size();
    const int warned_before = log_count("Launch at sign-in could not be switched on:");

    // Both calls answer null in each case, even when neither the settings nor the autostart entry
    // could be written: the failures show in the log and the activity list instead.
    EXPECT_EQ(call("cmd_save_onboarding_config",
                   {{"cfg", {{"language", "de"}, {"input_device", nullptr}, {"autostart", true}}}}),
              kNull);
    EXPECT_EQ(call("cmd_finish_onboarding"), kNull);

    EXPECT_EQ(shell_.closed().size(), closed_before + 1);
    EXPECT_FALSE(shell_.has_window("setup"));
    EXPECT_EQ(hooks_.taken().size(), hooks_before + 1);
    EXPECT_EQ(hooks_.taken().back(), "start_normal_flow");
    // Launch at sign-in: one warning, and the dashboard reads it as off.
    EXPECT_EQ(log_count("Launch at sign-in could not be switched on:") - warned_before, c.autostart_blocked ? 1 : 0);
    EXPECT_EQ(call("cmd_get_autostart"), CommandResult(json(!c.autostart_blocked)));
    EXPECT_EQ(fs::exists(home / "autostart" / "voxlane.desktop"), !c.autostart_blocked);
    // The settings: what could be saved is; a completion that could not be is shown once.
    EXPECT_EQ(Config::load().behavior.onboarding_completed, !c.settings_broken);
    const auto entries = deps_.activity->snapshot();
    if (c.settings_broken) {
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].level, "error");
      EXPECT_TRUE(entries[0].message.starts_with("err:error.settings_save_failed|")) << entries[0].message;
    } else {
      EXPECT_TRUE(entries.empty());
      EXPECT_EQ(Config::load().behavior.language, "de");
    }
  }
  shell_.autostart_backend = nullptr;
}

TEST_F(CommandsTest, KeyTrialEmitsItsEventsAndFinishesSetupOnceWhenArmed) {
  ::setenv("LANG", "xx", 1);  // no supported system language: "en"
  ASSERT_TRUE(save_activation_key("right-alt"));
  ASSERT_TRUE(save_input_device("Mic A"));
  *deps_.selected_device->lock() = "Mic A";
  (void)shell_.create_window(window_labelled("setup"));
  desktop_->altgr = true;

  EXPECT_EQ(call("cmd_start_fn_trial"), kNull);
  // Waits until the trial has started its monitor; the keys sent below go into that monitor's
  // queue.
  auto& keys = keys_->sender(0);
  EXPECT_EQ(keys_->started, std::vector<std::string>{"right-alt"});
  EXPECT_EQ(call("cmd_arm_auto_finish"), kNull);
  // Six keys give five events: Escape emits none, WrongAlt gives "fn-trial-wrong-alt", and each
  // ComboDown and ComboUp gives its own. The combination is pressed twice to show that an armed
  // trial finishes setup only once.
  for (auto ev : {KeyEvent::Escape, KeyEvent::WrongAlt, KeyEvent::ComboDown, KeyEvent::ComboUp, KeyEvent::ComboDown,
                  KeyEvent::ComboUp})
    keys.send(ev);
  keys.reset();  // the monitor is replaced: the trial's thread ends
  // The events and log lines are complete only when the trial's thread has ended, so they are read
  // after this join.
  workers_->join_trials();

  std::vector<std::string> names;
  for (const auto& e : shell_.events()) {
    names.push_back(e.name);
    EXPECT_EQ(e.payload, json(nullptr));
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"fn-trial-wrong-alt", "fn-key-down", "fn-key-up", "fn-key-down", "fn-key-up"}));
  EXPECT_EQ(keys_->guards, std::vector<std::string>{"right-alt"});
  EXPECT_EQ(log_count("Key trial monitor started for onboarding (key=right-alt, uses_altgr=true)"), 1);
  EXPECT_EQ(log_count("Trial passed while armed: finishing setup"), 1);

  // The finish waits for the main loop, and happens once.
  EXPECT_FALSE(Config::load().behavior.onboarding_completed);
  // The trial only posts the finish, so nothing is stored until the test plays the main loop. The
  // return value is the number of tasks run: one, for two presses.
  EXPECT_EQ(shell_.run_posted(), 1);
  const Config c = Config::load();
  EXPECT_TRUE(c.behavior.onboarding_completed);
  EXPECT_EQ(c.behavior.onboarding_step, 0u);
  EXPECT_EQ(c.behavior.language, "en");
  // This finish stores defaults, as no wizard choices came with it: the device "Mic A" is cleared,
  // the language is "en" and launch at sign-in is on.
  EXPECT_EQ(c.behavior.input_device, std::nullopt);
  EXPECT_EQ(deps_.selected_device->get(), std::nullopt);
  EXPECT_TRUE(shell_.autostart_on());
  EXPECT_EQ(shell_.closed(), std::vector<std::string>{"setup"});
  EXPECT_EQ(hooks_.taken(), (std::vector<std::string>{"start_normal_flow", "open_dashboard"}));
  // Taking the notice also clears it, so the second call answers false.
  EXPECT_EQ(call("cmd_take_setup_completed_notice"), CommandResult(json(true)));
  EXPECT_EQ(call("cmd_take_setup_completed_notice"), CommandResult(json(false)));
}

TEST_F(CommandsTest, DisarmedTrialPressFinishesNothingAndDisarmLogsOnlyWhenArmed) {
  EXPECT_EQ(call("cmd_arm_auto_finish"), kNull);
  // The first call disarms and logs; the other two find nothing armed and stay silent.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call("cmd_disarm_auto_finish"), kNull);
  EXPECT_EQ(log_count("info|voxlane_lib|Auto-finish disarmed"), 1);
  EXPECT_EQ(call("cmd_start_fn_trial"), kNull);
  auto& keys = keys_->sender(0);
  keys.send(KeyEvent::ComboDown);
  keys.send(KeyEvent::ComboUp);
  keys.reset();
  workers_->join_trials();
  EXPECT_EQ(shell_.count("fn-key-up"), 1);
  EXPECT_EQ(shell_.run_posted(), 0);
}

TEST_F(CommandsTest, KeyTrialWhoseMonitorCannotStartOnlyWarns) {
  keys_->start_error = "Invalid activation key: fn";
  EXPECT_EQ(call("cmd_start_fn_trial"), kNull);
  // The command answers null although the monitor fails, so the failure shows only in the log; the
  // join makes sure the line has been written.
  workers_->join_trials();
  EXPECT_EQ(log_count("warning|voxlane_lib|Key trial monitor failed: Invalid activation key: fn"), 1);
  EXPECT_TRUE(shell_.events().empty());
}

TEST_F(CommandsTest, AccessibilityIsRefusedOnlyForExactlyOne) {
  // "1" alone withdraws the permission; "true" and " 1" do not count. The variable is read at each
  // call, as the loop changes it without a rebuild.
  const std::pair<std::optional<std::string>, bool> cases[] = {{std::nullopt, true}, {"0", true}, {"true", true},
                                                               {" 1", true},         {"", true},  {"1", false}};
  for (const auto& [value, expected] : cases) {
    if (value) ::setenv("VOXLANE_FORCE_NO_PERMISSIONS", value->c_str(), 1);
    else ::unsetenv("VOXLANE_FORCE_NO_PERMISSIONS");
    EXPECT_EQ(call("cmd_check_accessibility"), CommandResult(json(expected))) << value.value_or("(unset)");
  }
  EXPECT_EQ(call("cmd_request_accessibility"), kNull);
}

TEST_F(CommandsTest, MicrophoneCheckLogsEachChangeOnceAndProbeFailuresAreRefused) {
  // The log line is tied to a change of status, not to a call: ten checks with "ok", one with
  // "config_error" and two with "no_device" give three lines.
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(call("cmd_check_microphone_detail"), CommandResult(json{{"status", "ok"}, {"detail", nullptr}}));
  desktop_->mic = {"config_error", "Unsupported sample format"};
  EXPECT_EQ(call("cmd_check_microphone_detail"),
            CommandResult(json{{"status", "config_error"}, {"detail", "Unsupported sample format"}}));
  desktop_->mic = {"no_device", std::nullopt};
  call("cmd_check_microphone_detail");
  call("cmd_check_microphone_detail");
  EXPECT_EQ(log_count("info|voxlane_lib|Onboarding mic check: ok"), 1);
  EXPECT_EQ(log_count("Onboarding mic check: config_error (Unsupported sample format)"), 1);
  EXPECT_EQ(log_count("Onboarding mic check: no_device"), 1);

  EXPECT_EQ(call("cmd_request_microphone"), kNull);
  desktop_->probe_error = "No input device available";
  EXPECT_EQ(call("cmd_request_microphone"), refused("No input device available"));
  EXPECT_EQ(log_count("warning|voxlane_lib|Microphone request failed: No input device available"), 1);
}

// ---- microphone test, test clip and key capture ------------------------------------------------

struct Wav {
  // Header fields of a WAV file; they stay zero when the bytes cannot be read as one, so that the
  // checks on them fail.
  std::uint16_t channels = 0, bits = 0;
  std::uint32_t rate = 0, data_bytes = 0;
};
Wav read_wav_header(const std::string& base64) {
  auto bytes = server::detail::from_base64(base64);
  Wav w;
  // The copies below reach up to byte 44, so a shorter input is turned away before anything is
  // copied.
  if (!bytes || bytes->size() < 44 || bytes->compare(0, 4, "RIFF") != 0) return w;
  std::memcpy(&w.channels, bytes->data() + 22, 2);
  std::memcpy(&w.rate, bytes->data() + 24, 4);
  std::memcpy(&w.bits, bytes->data() + 34, 2);
  std::memcpy(&w.data_bytes, bytes->data() + 40, 4);
  return w;
}

// Delivers `n` float samples on the latest stream once it plays.
void deliver_when_playing(audio::testing::FakeBackend& backend, std::size_t n, int stream) {
  // `stream` counts from 0, so the stream exists once builds() is greater than it; only then is
  // deliver tried, again and again until it accepts the block. Exactly one block is delivered.
  std::vector<float> block(n, 0.25f);
  while (backend.builds() <= stream || !backend.deliver(block.data(), block.size(), stream))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(CommandsTest, TestClipAnswersItsSamplesAsAWavOnceAndAStartEndsTheEarlierClip) {
  EXPECT_EQ(call("cmd_start_mic_capture", {{"device", "Mic A"}}), kNull);
  // These 100 samples must not turn up in the answer: the second clip's 144000 samples take 288000
  // bytes, and with the first clip's it would be 288200.
  deliver_when_playing(*backend_, 100, 0);
  // A second start ends the first clip's worker and empties the buffer.
  EXPECT_EQ(call("cmd_start_mic_capture", json::object()), kNull);
  EXPECT_FALSE(backend_->stream(0)->alive);
  deliver_when_playing(*backend_, 48000 * 3, 1);
  EXPECT_GE(shell_.count("mic-test-level"), 1);

  auto wav = call("cmd_stop_mic_capture");
  ASSERT_TRUE(wav.has_value()) << wav.error();
  const Wav w = read_wav_header(wav->get<std::string>());
  EXPECT_EQ(w.channels, 1);
  EXPECT_EQ(w.bits, 16);
  EXPECT_EQ(w.rate, 48000u);
  EXPECT_EQ(w.data_bytes, 48000u * 3 * 2);
  EXPECT_FALSE(backend_->stream(1)->alive);
  EXPECT_EQ(log_count("info|voxlane_lib|Mic capture: 144000 samples at 48000Hz (3.0s)"), 1);
  EXPECT_EQ(log_count("Mic capture stopped"), 2);

  // The first stop took the samples with it, so a second has nothing to answer.
  EXPECT_EQ(call("cmd_stop_mic_capture"), refused("err:error.no_audio_captured"));
}

TEST_F(CommandsTest, TestClipWithoutAnyInputDeviceEndsEmpty) {
  // With no device named and no default, the failure happens in the worker: the start itself
  // answers null. The join makes the end of the worker certain before `running` and the log are
  // read.
  backend_->set_default(std::nullopt);
  EXPECT_EQ(call("cmd_start_mic_capture", {{"device", nullptr}}), kNull);
  workers_->join_mic_workers();
  EXPECT_FALSE(deps_.mic_capture->running->load());
  EXPECT_EQ(log_count("error|voxlane_lib|Mic capture start error: err:error.mic_unavailable"), 1);
  EXPECT_EQ(call("cmd_stop_mic_capture"), refused("err:error.no_audio_captured"));
}

TEST_F(CommandsTest, MicTestMeasuresUntilStoppedAndKeepsItsLastLevel) {
  EXPECT_EQ(call("cmd_get_mic_level"), CommandResult(json(0.0)));
  EXPECT_EQ(call("cmd_start_mic_test", json::object()), kNull);
  deliver_when_playing(*backend_, 480, 0);
  // A report at once, then one each 50 ms of the clock.
  clock_->wait_for_sleepers(1);
  // The worker has made its first report and sleeps on the fake clock, so the count stands still
  // until the clock is moved.
  EXPECT_EQ(shell_.count("mic-test-level"), 1);
  // 49 ms fall short of the 50 ms interval; the one millisecond after them completes it.
  clock_->advance(std::chrono::milliseconds(49));
  EXPECT_EQ(shell_.count("mic-test-level"), 1);
  clock_->advance(std::chrono::milliseconds(1));
  // Moving the clock wakes the worker but does not wait for its report, so the report is polled
  // for, at most 20000 times with 1 ms between, about 20 seconds.
  for (int i = 0; i < 20000 && shell_.count("mic-test-level") < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(shell_.count("mic-test-level"), 2);
  EXPECT_EQ(call("cmd_stop_mic_test"), kNull);
  // Once the worker has ended, the stream is gone and the last level is fixed: 5 x 0.25 = 1.25,
  // held at 1.
  workers_->join_mic_workers();
  EXPECT_FALSE(backend_->stream(0)->alive);
  EXPECT_EQ(log_count("Mic test stopped"), 1);
  // min(1, 5 x RMS) of a steady 0.25.
  EXPECT_EQ(call("cmd_get_mic_level"), CommandResult(json(1.0)));
  EXPECT_GE(shell_.count("mic-test-level"), 1);
}

TEST_F(CommandsTest, KeyCaptureAnswersTheCombinationOrEndsCaptureWhenNoneComes) {
  // A combination arrives: capture mode stays on.
  std::thread pressing([&] { desktop_->capture("right-control+left-shift"); });
  // It does not matter which side comes first: capture() waits for the sender, and the command
  // waits for the key.
  EXPECT_EQ(call("cmd_start_key_capture"), CommandResult(json("right-control+left-shift")));
  pressing.join();
  EXPECT_TRUE(desktop_->key_capture_active());
  EXPECT_EQ(call("cmd_stop_key_capture"), kNull);
  EXPECT_FALSE(desktop_->key_capture_active());

  // The capture cannot start.
  desktop_->capture_error = "Lock error: poisoned";
  EXPECT_EQ(call("cmd_start_key_capture"), refused("Lock error: poisoned"));
  desktop_->capture_error.reset();

  // Stopped while a wait is pending (Cancel, Save, the window closed): the queue is closed, a
  // normal end.
  auto closed = std::async(std::launch::async, [&] { return call("cmd_start_key_capture"); });
  while (!desktop_->key_capture_active()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(call("cmd_stop_key_capture"), kNull);
  // A stopped capture answers the page the same text as a timeout; only the log tells them apart.
  EXPECT_EQ(closed.get(), refused("Key capture timed out"));
  EXPECT_EQ(log_count("info|voxlane_lib|Key capture ended with no key (capture was stopped)"), 1);

  // A newer capture takes the queue over: the older wait ends without ending the newer capture.
  const int stops = desktop_->capture_stops;
  auto older = std::async(std::launch::async, [&] { return call("cmd_start_key_capture"); });
  while (!desktop_->key_capture_active()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto newer = std::async(std::launch::async, [&] { return call("cmd_start_key_capture"); });
  // The newer start replaced the sender, which ended the older wait. Waiting for that end first
  // makes sure that "f9" below goes into the newer queue.
  EXPECT_EQ(older.get(), refused("Key capture timed out"));
  EXPECT_EQ(log_count("info|voxlane_lib|Key capture ended with no key (a newer capture took over)"), 1);
  ASSERT_TRUE(desktop_->key_capture_active()) << "the newer capture goes on";
  desktop_->capture("f9");
  EXPECT_EQ(newer.get(), CommandResult(json("f9")));
  // The older wait must leave the capture alone: a stop from it would have raised the counter and
  // closed the newer queue.
  EXPECT_EQ(desktop_->capture_stops, stops);
  EXPECT_EQ(call("cmd_stop_key_capture"), kNull);
  EXPECT_EQ(log_count("warning|voxlane_lib|Key capture ended"), 0);

  // Nothing pressed for 60 s.
  auto timed_out = std::async(std::launch::async, [&] { return call("cmd_start_key_capture"); });
  // The clock may move only once the command sleeps on it; moved earlier, the 60 seconds would
  // pass before the wait had begun.
  clock_->wait_for_sleepers(1);
  clock_->advance(std::chrono::seconds(60));
  EXPECT_EQ(timed_out.get(), refused("Key capture timed out"));
  // A timeout ends capture mode by itself, unlike a captured key, which leaves it on.
  EXPECT_FALSE(desktop_->key_capture_active());
  EXPECT_EQ(log_count("warning|voxlane_lib|Key capture ended with no key (timed out waiting on channel); capture released"), 1);
}

// The key that may not be used on its own is refused as it is captured, with the coded error the
// pages show; capture mode stays on, so that another key may still join it.
TEST_F(CommandsTest, KeyCaptureRefusesLeftCtrlAloneAndGoesOn) {
  const std::pair<std::string, CommandResult> cases[] = {
      {"left-control", refused("err:error.activation_key_ctrl_only|left-control")},
      {"left-control+f5", json("left-control+f5")},
      {"right-control", json("right-control")},
  };
  for (const auto& [key, expected] : cases) {
    SCOPED_TRACE(key);
    std::thread pressing([&, key = key] { desktop_->capture(key); });
    EXPECT_EQ(call("cmd_start_key_capture"), expected);
    pressing.join();
    EXPECT_TRUE(desktop_->key_capture_active());
    EXPECT_EQ(call("cmd_stop_key_capture"), kNull);
  }
  EXPECT_EQ(log_count("info|voxlane_lib|Captured key 'left-control' refused on its own"), 1);
}

// ---- windows, logs and account ------------------------------------------------------------------

TEST_F(CommandsTest, WindowAndRecordingCommandsRunTheirHooks) {
  // Two commands share one hook: cmd_show_pill and cmd_resize_pill_idle both run
  // "show_pill_compact", so it is expected twice.
  const std::pair<std::string, std::string> cases[] = {
      {"cmd_stop_recording", "stop_recording"},
      {"cmd_cancel_recording", "cancel_recording"},
      {"cmd_show_pill", "show_pill_compact"},
      {"cmd_resize_pill_idle", "show_pill_compact"},
      {"cmd_resize_pill_hover", "show_pill_hover"},
      {"cmd_save_pill_position", "save_pill_position"},
      {"cmd_reset_pill_position", "reset_pill_position"},
      {"cmd_open_dashboard", "open_dashboard"},
      {"cmd_open_dashboard_logs", "open_dashboard_logs"},
      {"cmd_restart_app", "restart_app"},
  };
  std::vector<std::string> expected;
  for (const auto& [command, hook] : cases) {
    EXPECT_EQ(call(command), kNull) << command;
    expected.push_back(hook);
  }
  EXPECT_EQ(hooks_.taken(), expected);
  reset_pill_result = std::unexpected(std::string("err:error.settings_save_failed|No space left on device"));
  EXPECT_EQ(call("cmd_reset_pill_position"), refused("err:error.settings_save_failed|No space left on device"));
  reset_pill_result = {};
  EXPECT_EQ(call("cmd_save_lang", {{"lang", "pt"}}), kNull);
  EXPECT_EQ(hooks_.taken().back(), "language_changed");

  // A hook that is not set makes its command refuse by name. The table is built again because the
  // change is made in deps_.
  deps_.hooks.open_dashboard = nullptr;
  build();
  EXPECT_EQ(call("cmd_open_dashboard"), refused("cmd_open_dashboard is not available"));
}

TEST_F(CommandsTest, TranscriptLogByDaysAndAClearThatCannotDeleteTheFile) {
  const std::int64_t now = clock_->wall_ms();
  const std::uint64_t day = 86'400'000;
  // Entries at two days ago, one day less 1 ms ago, 1 ms ago and now. The clock stands still, so
  // days 0 keeps only the last, days 1 the last three, and the limit itself belongs to the range.
  for (std::uint64_t ts :
       {std::uint64_t(now) - 2 * day, std::uint64_t(now) - day + 1, std::uint64_t(now) - 1, std::uint64_t(now)})
    transcript_log::append({ts, "en", "m", "t" + std::to_string(ts), std::nullopt, std::nullopt});
  auto count = [&](const json& args) { return call("cmd_get_transcript_log", args)->size(); };
  EXPECT_EQ(count(json::object()), 4u);
  EXPECT_EQ(count({{"days", nullptr}}), 4u);
  EXPECT_EQ(count({{"days", 0}}), 1u);
  EXPECT_EQ(count({{"days", 1}}), 3u);
  // 2^64 - 1 days in milliseconds do not fit into 64 bits; the result has to be all entries and
  // not a cutoff that wrapped round.
  EXPECT_EQ(count({{"days", 18446744073709551615u}}), 4u);
  EXPECT_EQ(call("cmd_get_transcript_log_size"),
            CommandResult(json(fs::file_size(transcript_log::transcript_file_path()))));

  deps_.activity->push("info", "kept");
  const auto path = transcript_log::transcript_file_path();
  fs::remove(path);
  // The inner folder matters, because fs::remove also deletes a folder when it is empty.
  fs::create_directories(path / "stuck");  // a folder in its place cannot be deleted as a file
  auto r = call("cmd_clear_transcript_log");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Could not delete the transcript log")) << r.error();
  // The clear that failed leaves the activity log untouched; with nothing left at the path, the
  // clear below succeeds and empties it.
  EXPECT_EQ(call("cmd_get_activity_log")->size(), 1u);

  fs::remove_all(path);
  EXPECT_EQ(call("cmd_clear_transcript_log"), kNull);
  EXPECT_EQ(call("cmd_get_activity_log"), CommandResult(json::array()));
}

// A machine without a Secret Service: the token is a private file.
class NoKeyStore final : public server::TokenKeyStore {
 public:
  // Neither finding a key nor getting one to seal with works, so save_token has to store the token
  // without one.
  server::KeyAnswer find_key(bool) override { return {server::KeyAnswer::Kind::Locked, {}, "no Secret Service"}; }
  std::expected<std::string, server::SealRefusal> sealing_key() override { return std::unexpected(server::SealRefusal{false, "none here"}); }
};

TEST_F(CommandsTest, AuthModeAndLoginWithoutAServer) {
  server::set_token_key_store_for_tests(std::make_shared<NoKeyStore>());
  EXPECT_EQ(call("cmd_get_auth_mode"), CommandResult(json{{"mode", "none"}}));
  ASSERT_TRUE(server::save_token("token-1", default_server_url()));
  EXPECT_EQ(call("cmd_get_auth_mode"), CommandResult(json{{"mode", "service"}}));

  // Settings with the server origin left empty.
  fs::create_directories(config_path().parent_path());
  std::ofstream(config_path()) << "[api]\nserver_url = \"\"\n\n[behavior]\nlanguage = \"en\"\n";
  EXPECT_EQ(call("cmd_login"), refused("server_url not configured"));
  EXPECT_TRUE(opened().empty());
  std::ofstream(config_path()) << "[api]\nserver_url = \"https://server.test\"\n\n[behavior]\nlanguage = \"en\"\n";
  // No browser takes the page: the window gets its address and why, the sign-in stays pending.
  opener_works_ = false;
  const CommandResult by_hand = call("cmd_login");
  ASSERT_TRUE(by_hand);
  // The default of true makes a missing field fail the check, just as a wrong value does.
  EXPECT_EQ(by_hand->value("opened", true), false);
  EXPECT_EQ(by_hand->value("reason", ""), "the opener failed");
  EXPECT_TRUE(by_hand->value("address", "").starts_with("https://server.test/auth/login?nonce=")) << by_hand->dump();
  opener_works_ = true;
  EXPECT_EQ(call("cmd_login"), kNull);
  // The key store is set outside the fixture, so it is put back for the tests that follow.
  server::set_token_key_store_for_tests(nullptr);
}

}  // namespace
}  // namespace voxlane::core::testing
