// The core's ports over the real backends in the test desktop (scripts/test-env): a whole dictation
// from the virtual microphone to a GTK text field, and the speech port's answer classes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "../../integration/audio/speech.h"
#include "../../integration/server/server_it.h"
#include "../../unit/core/fake_shell.h"
#include "../../unit/server/private_bus.h"
#include "app/core_ports.h"
#include "common/json.h"
#include "server/secret_service_key_store.h"
#include "server/session_check.h"
#include "audio/ort_runtime.h"
#include "audio/pulse_backend.h"
#include "core/commands/table.h"
#include "core/dictation.h"
#include "platform/audio_control.h"
#include "support/child.h"

namespace voxlane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::SpeechOutcome;
using testserver::Reply;

// The default sink's mute, read through the platform's own PulseAudio control.
std::optional<bool> sink_muted() { return platform::make_pulse_audio_control()->get_mute(); }

using testing::ChildProgram;

class NoWindows final : public core::WindowsPort {
 public:
  void show_pill(core::AppState) override {}
  void on_session_expired() override {}
};

class Adapters : public server::testing::ServerIt {
 protected:
  void SetUp() override {
    ServerIt::SetUp();
    if (std::system("pactl info >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "no PulseAudio server (run under scripts/test-env)";
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under scripts/test-env)";
  }
};

TEST_F(Adapters, ADictationRunsFromTheMicrophoneThroughTheServerIntoAGtkField) {
  configure();
  sign_in();
  const std::string text = "Dictated through every real backend";
  server.set_transcript(text);
  const fs::path speech_wav = base_ / "speech.wav";
  ASSERT_TRUE(audio::testing::make_speech_wav(speech_wav, "Please write this down and send it to the team."));
  const fs::path recordings = base_ / "recordings";
  fs::create_directories(recordings);
  platform::make_pulse_audio_control()->set_mute(false);

  audio::RecorderOptions options;
  options.backend = audio::make_pulse_backend();
  options.vad = std::make_shared<audio::OrtVadSource>(VOXLANE_BUILD_DIR);
  options.temp_dir = recordings;
  auto recorder = audio::AudioRecorder::create(options);
  ASSERT_TRUE(recorder) << recorder.error();
  auto events = std::make_shared<RecordingEventSink>();
  auto mute = std::make_shared<OutputMuteAdapter>();
  core::DictationDeps d;
  d.clock = system_clock();
  d.events = events;
  d.recorder = std::make_shared<RecorderAdapter>(*recorder);
  d.speech = std::make_shared<SpeechAdapter>(events);
  d.injector = std::make_shared<InjectorAdapter>();
  d.mute = mute;
  d.windows = std::make_shared<NoWindows>();
  d.keys = std::make_shared<KeyMonitorAdapter>();
  d.executor = std::make_shared<core::Executor>(1, "test-executor");
  d.state = std::make_shared<core::RecordingState>();
  d.generation = std::make_shared<core::ProcessingGeneration>();
  d.selected_device = std::make_shared<core::SelectedDevice>();
  d.activity = std::make_shared<core::ActivityLog>();
  auto activity = d.activity;
  auto dictation = core::Dictation::create(d);

  // A GTK program with one focused text field; it prints "READY", then "TEXT:<content>" on changes.
  // Starting it failed on rare runs with its output ended at once and no word from it; the harness
  // now says how it ended, and a second one is started before the test gives up.
  auto field = std::make_unique<ChildProgram>(std::vector<std::string>{PASTE_TARGET});
  if (field->next_line() != "READY") {
    field = std::make_unique<ChildProgram>(std::vector<std::string>{PASTE_TARGET});
    ASSERT_EQ(field->next_line(), "READY");
  }
  dictation->start_recording(core::AppState::PushToTalk);
  ASSERT_EQ(d.state->get(), core::AppState::PushToTalk);
  ASSERT_EQ(std::system(("paplay -d micfeed '" + speech_wav.string() + "'").c_str()), 0);
  // Muted while recording (the sound server's own thread carries the mute out a moment later).
  for (int i = 0; i < 250 && sink_muted() != true; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sink_muted(), true);
  dictation->stop_and_process();
  EXPECT_EQ(field->read_until("TEXT:" + text), "TEXT:" + text);
  dictation->wait_idle();
  mute->wait_idle();

  EXPECT_EQ(sink_muted(), false);
  EXPECT_EQ(d.state->get(), core::AppState::Idle);
  EXPECT_TRUE(fs::is_empty(recordings)) << "the recording file is deleted";
  auto entries = activity->snapshot();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].message, text);
  ASSERT_TRUE(entries[0].latency);
  EXPECT_EQ(entries[0].latency->model, server.stt_model());
  bool clipboard_set = false;
  for (auto& [name, payload] : events->events())
    if (name == "clipboard-set") clipboard_set = payload == "Dictated through eve";
  EXPECT_TRUE(clipboard_set);
  auto sent = server.requests("POST", "/transcribe");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].parts.at(1).data.substr(0, 4), "OggS");
}

// Only the exact coded text is a session expiry; a coded text with arguments is an error like any.
TEST(SpeechOutcome, SortsTheRequestsErrorTextsByKind) {
  using Kind = SpeechOutcome::Kind;
  struct Case {
    std::string error;
    Kind kind;
  };
  for (const auto& c :
       {Case{"err:error.session_expired", Kind::SessionExpired}, Case{"err:error.session_expired|x", Kind::Failed},
        Case{"err:error.session_expired ", Kind::Failed}, Case{"blocked:ACCOUNT_SUSPENDED", Kind::Blocked},
        Case{"Blocked:ACCOUNT_SUSPENDED", Kind::Failed}, Case{"err:error.network", Kind::Failed}}) {
    const auto got = speech_outcome(std::unexpected(c.error));
    EXPECT_EQ(got.kind, c.kind) << c.error;
    if (c.kind == Kind::Blocked) EXPECT_EQ(got.code, "ACCOUNT_SUSPENDED");
    else EXPECT_EQ(got.message, c.error);
  }
}

TEST_F(Adapters, TheSpeechPortSortsTheServersAnswersByKind) {
  configure();
  using Kind = SpeechOutcome::Kind;
  struct Case {
    Reply reply;
    Kind kind;
    std::string code_or_message;
  };
  const Case cases[] = {
      {Reply::text(200, ""), Kind::Empty, ""},
      {Reply::json(403, {{"code", "DAILY_LIMIT_REACHED"}}), Kind::Blocked, "DAILY_LIMIT_REACHED"},
      {Reply::text(403, ""), Kind::Blocked, "UNKNOWN"},
      {Reply::json(500, {{"message", "overloaded"}}), Kind::Failed, "overloaded"},
      {Reply::json(401, {{"message", "expired"}}), Kind::SessionExpired, "err:error.session_expired"},
  };
  auto events = std::make_shared<RecordingEventSink>();
  SpeechAdapter speech(events);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code_or_message);
    sign_in();
    ASSERT_TRUE(speech.has_session());
    server.clear_scripts();
    server.script("POST", "/transcribe", c.reply);
    auto got = speech.transcribe("OggS-not-really", 1.0);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(c.kind == Kind::Blocked ? got.code : got.message, c.code_or_message);
  }
  EXPECT_FALSE(speech.has_session());  // the 401 ended the session
  sign_in();
  server.clear_scripts();
  server.set_transcript("fine");
  auto ok = speech.transcribe("OggS-not-really", 1.0);
  EXPECT_EQ(ok.kind, Kind::Text);
  EXPECT_EQ(ok.text, "fine");
  EXPECT_EQ(ok.diagnostics->stt_model, server.stt_model());
}

// Points the process's stderr at a file until `finish`, which gives what was written meanwhile.
class StderrCapture {
 public:
  explicit StderrCapture(fs::path file) : file_(std::move(file)) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    std::fputs(text().c_str(), stderr);
  }
  std::string text() const {
    std::fflush(stderr);
    std::ifstream in(file_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  fs::path file_;
  int saved_ = -1;
};

// The desktop's "Unlock Login Keyring" windows on screen.
std::vector<std::string> prompt_windows() {
  std::vector<std::string> ids;
  FILE* p = ::popen("xdotool search --onlyvisible --name '^Unlock Login Keyring$' 2>/dev/null", "r");
  char id[64] = {0};
  while (p && std::fgets(id, sizeof id, p)) ids.push_back(std::string(id).substr(0, std::string(id).find('\n')));
  if (p) ::pclose(p);
  return ids;
}

// Waits for the prompt's window, focuses it and types `keys` (xdotool's words) into it.
bool answer_prompt(const std::string& keys) {
  for (int i = 0; i < 600; ++i) {
    if (auto ids = prompt_windows(); !ids.empty())
      return std::system(("xdotool windowactivate --sync " + ids[0] + " && " + keys).c_str()) == 0;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The session as the dictation sees it, with a real keyring on a private session bus. The sign-in
// check at each press (and at start, on the main loop) reads the file alone: a frozen keyring does
// not hold it up. A locked keyring fails the dictation with its own error, not a session expiry,
// and keeps the session for the next one.
class KeyringAdapters : public Adapters {
 protected:
  void TearDown() override {
    server::set_keyring_time_limits_for_tests(std::chrono::seconds(10), std::chrono::seconds(120));
    Adapters::TearDown();
  }
  void sign_in_sealed() {
    server::set_token_key_store_for_tests(nullptr);  // the real Secret Service
    configure();
    sign_in();
    ASSERT_TRUE(read_text(server::session_token_path()).starts_with("vxl-sealed-1:"));
  }
  std::shared_ptr<RecordingEventSink> events_ = std::make_shared<RecordingEventSink>();
};

// Signed in with the token sealed by the keyring, which is then locked, the desktop's own prompt
// (gcr's, in the test desktop) on hand to unlock it.
class LockedKeyringWithPrompt : public KeyringAdapters {
 protected:
  void SetUp() override {
    KeyringAdapters::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    bus_.emplace(true);
    bus_->start_prompter();
    sign_in_sealed();
    if (HasFatalFailure()) return;
    bus_->lock_keyring();
  }
  void TearDown() override {
    bus_.reset();  // the bus goes before the fixture's own tear-down, as a test's local one would
    KeyringAdapters::TearDown();
  }
  std::optional<server::testing::PrivateBus> bus_;
};

// Bounded far below the time a keyring call may take here (a minute), and far above what reading
// one small file takes on a loaded machine.
TEST_F(KeyringAdapters, TheSignInCheckNeverWaitsForTheKeyring) {
  server::testing::PrivateBus bus(true);
  sign_in_sealed();
  bus.freeze_keyring();
  server::set_keyring_time_limits_for_tests(std::chrono::seconds(60), std::chrono::seconds(60));
  SpeechAdapter speech(events_);
  auto check = std::async(std::launch::async, [&] { return speech.has_session(); });
  ASSERT_EQ(check.wait_for(15s), std::future_status::ready) << "the sign-in check waited for the keyring";
  EXPECT_TRUE(check.get());
}

TEST_F(KeyringAdapters, ALockedKeyringFailsTheDictationClearlyAndKeepsTheSession) {
  server::testing::PrivateBus bus(true);
  sign_in_sealed();
  bus.lock_keyring();
  SpeechAdapter speech(events_);
  ASSERT_TRUE(speech.has_session());
  for (int i = 0; i < 2; ++i) {  // the next dictation asks again, and fails the same way
    SCOPED_TRACE(i);
    const auto got = speech.transcribe("OggS-not-really", 1.0);
    EXPECT_EQ(got.kind, SpeechOutcome::Kind::Failed);
    EXPECT_EQ(got.message, "err:error.keyring_locked");
    EXPECT_TRUE(speech.has_session());
    EXPECT_FALSE(signed_out());
  }
  EXPECT_TRUE(server.requests("POST", "/transcribe").empty());
  EXPECT_TRUE(events_->events().empty());
}

// With the desktop's own prompt: a dictation's request opens it; declined, the dictation fails
// saying the keyring is locked; the next dictation asks again, and once the password is typed its
// text comes back.
TEST_F(LockedKeyringWithPrompt, TheDesktopsPromptUnlocksTheKeyringForTheNextDictation) {
  server.set_transcript("unlocked");
  server::set_keyring_time_limits_for_tests(std::chrono::seconds(10), std::chrono::seconds(30));
  SpeechAdapter speech(events_);
  auto declined = std::async(std::launch::async, [&] { return speech.transcribe("OggS-not-really", 1.0); });
  ASSERT_TRUE(answer_prompt("xdotool key Escape"));
  const auto first = declined.get();
  EXPECT_EQ(first.kind, SpeechOutcome::Kind::Failed);
  EXPECT_EQ(first.message, "err:error.keyring_locked");
  EXPECT_TRUE(speech.has_session());
  EXPECT_EQ(log_count("(the unlock was declined (prompt dismissed))"), 1) << "the user's Cancel";
  EXPECT_EQ(log_count("could not be shown"), 0);

  auto unlocked = std::async(std::launch::async, [&] { return speech.transcribe("OggS-not-really", 1.0); });
  ASSERT_TRUE(answer_prompt("xdotool type --delay 20 test-password && xdotool key Return"));
  const auto second = unlocked.get();
  EXPECT_EQ(second.kind, SpeechOutcome::Kind::Text) << second.message;
  EXPECT_EQ(second.text, "unlocked");
  EXPECT_EQ(server.requests("POST", "/transcribe").size(), 1u);
}

// A prompt nobody answers within the dictation's limit stays on screen: the dictation fails saying
// the keyring is locked, the keyring daemon lives on (ending the prompt from here would make it
// abort), a second dictation meanwhile opens no second prompt, the dashboard's check says the
// prompt is there, and once the user types the password
// into the prompt still open the next dictation goes through.
TEST_F(LockedKeyringWithPrompt, AnUnansweredPromptStaysOpenAndItsAnswerServesTheNextDictation) {
  server.set_transcript("answered late");
  const int daemon = server::testing::PrivateBus::keyring_owner_pid();
  ASSERT_GT(daemon, 0);
  server::set_keyring_time_limits_for_tests(std::chrono::seconds(10), std::chrono::seconds(1));
  SpeechAdapter speech(events_);
  StderrCapture err(base_ / "stderr.txt");

  const auto first = speech.transcribe("OggS-not-really", 1.0);
  EXPECT_EQ(first.kind, SpeechOutcome::Kind::Failed);
  EXPECT_EQ(first.message, "err:error.keyring_locked");
  // The prompt may take a while to map on a loaded machine; a cancelled one never does.
  for (int i = 0; i < 300 && prompt_windows().empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(prompt_windows().empty()) << "the prompt was closed";
  const auto second = speech.transcribe("OggS-not-really", 1.0);
  EXPECT_EQ(second.message, "err:error.keyring_locked");
  std::this_thread::sleep_for(500ms);  // a daemon about to abort has done so by now
  EXPECT_EQ(prompt_windows().size(), 1u) << "one prompt at a time";
  EXPECT_EQ(server::testing::PrivateBus::keyring_owner_pid(), daemon);
  EXPECT_EQ(err.text().find("-CRITICAL **"), std::string::npos);
  EXPECT_TRUE(speech.has_session());
  // The dashboard, waiting meanwhile, says that a prompt of ours is on screen.
  EXPECT_EQ(json::dump(server::cmd_get_session_status(true).to_json()),
            R"({"state":"unknown","reason":"keyring prompt open"})");

  ASSERT_TRUE(answer_prompt("xdotool type --delay 20 test-password && xdotool key Return"));
  for (int i = 0; i < 400 && bus_->keyring_locked(); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_FALSE(bus_->keyring_locked());
  const auto third = speech.transcribe("OggS-not-really", 1.0);
  EXPECT_EQ(third.kind, SpeechOutcome::Kind::Text) << third.message;
  EXPECT_EQ(third.text, "answered late");
  EXPECT_EQ(server::testing::PrivateBus::keyring_owner_pid(), daemon);
  EXPECT_EQ(log_count("the unlock prompt had no answer within 1 s"), 1) << "warned once for the same state";
  EXPECT_EQ(err.text().find("-CRITICAL **"), std::string::npos);
}

// The dashboard's check, through the core, while the keyring is locked and its prompter cannot
// start (none on this bus, as with no display in the bus's activation environment): the check says
// the prompt could not be shown, not that the user declined it, and the log says why; its repeats
// ask nothing, the next check asks again, and a keyring unlocked elsewhere is found by the next
// repeat.
TEST_F(KeyringAdapters, APromptThatCouldNotBeShownIsToldAndAskedAgainAtTheNextCheck) {
  server::testing::PrivateBus bus(true);
  sign_in_sealed();
  bus.lock_keyring();
  const std::string not_shown = R"({"state":"unknown","reason":"keyring prompt not shown"})";
  auto status = [](bool repeat) { return json::dump(server::cmd_get_session_status(repeat).to_json()); };
  auto asked = [&] { return log_count("the unlock prompt could not be shown: "); };
  EXPECT_EQ(status(false), not_shown);
  EXPECT_EQ(asked(), 1);
  EXPECT_EQ(log_count("org.gnome.keyring.SystemPrompter"), 1) << "the log names the prompter that did not start";
  EXPECT_EQ(log_count("declined"), 0);
  EXPECT_EQ(status(true), R"({"state":"unknown","reason":"keyring locked"})");
  EXPECT_EQ(asked(), 1) << "a repeat asked again";
  EXPECT_EQ(status(false), not_shown) << "the next check";
  EXPECT_EQ(asked(), 2) << "the next check asked again";
  bus.unlock_keyring();
  const std::string now = status(true);
  EXPECT_TRUE(now.starts_with(R"({"state":"authenticated")")) << now;
  EXPECT_TRUE(server.requests("POST", "/transcribe").empty());
}

// The dashboard's first check through the page command, with the desktop's prompt on screen and
// no answer yet: the page is told that the check waits for the keyring (it says so meanwhile),
// once; the typed password then brings the account.
TEST_F(LockedKeyringWithPrompt, TheDashboardIsToldItsCheckWaitsForTheKeyringsPrompt) {
  const int daemon = server::testing::PrivateBus::keyring_owner_pid();
  voxlane::testing::FakeShell shell;
  core::CommandDeps deps;
  deps.shell = &shell;
  const auto table = core::build_command_table(deps);
  auto check = std::async(std::launch::async, [&] {
    return table.at("cmd_get_session_status").run(nlohmann::json::object(), {"dashboard"});
  });
  ASSERT_TRUE(answer_prompt("true")) << "no prompt";
  EXPECT_EQ(check.wait_for(0s), std::future_status::timeout) << "the check did not wait for the prompt";
  EXPECT_EQ(shell.events_named("session-check-keyring-prompt").size(), 1u);

  ASSERT_TRUE(answer_prompt("xdotool type --delay 20 test-password && xdotool key Return"));
  const auto status = check.get();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["state"], "authenticated") << status->dump();
  EXPECT_EQ(shell.events_named("session-check-keyring-prompt").size(), 1u);
  EXPECT_EQ(server::testing::PrivateBus::keyring_owner_pid(), daemon);
}

// The keyring unlocked another way (its own tool) while our prompt is on screen: the check that
// waits on the prompt goes on with the key within seconds, far inside the prompt's limit. The
// prompt is left open (closing it from here ends the daemon); declined later, it changes nothing:
// the keyring stays open, and neither the dashboard's repeats nor a background refresh, which asks
// no more after a decline, find it locked.
TEST_F(LockedKeyringWithPrompt, AnUnlockElsewhereWhileThePromptIsOpenBringsTheAccountWithinSeconds) {
  const int daemon = server::testing::PrivateBus::keyring_owner_pid();
  server::set_keyring_time_limits_for_tests(std::chrono::seconds(10), std::chrono::seconds(120));
  StderrCapture err(base_ / "stderr.txt");
  auto check = std::async(std::launch::async, [] { return server::cmd_get_session_status(false); });
  ASSERT_TRUE(answer_prompt("true")) << "no prompt";
  bus_->unlock_keyring();
  ASSERT_EQ(check.wait_for(30s), std::future_status::ready) << "the check still waits for the prompt";
  const std::string status = json::dump(check.get().to_json());
  EXPECT_TRUE(status.starts_with(R"({"state":"authenticated")")) << status;
  EXPECT_EQ(log_count("The keyring was unlocked another way while its unlock prompt was open"), 1);

  EXPECT_EQ(prompt_windows().size(), 1u) << "the prompt was closed";
  ASSERT_TRUE(answer_prompt("xdotool key Escape"));
  for (int i = 0; i < 300 && !prompt_windows().empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(prompt_windows().empty());
  EXPECT_FALSE(bus_->keyring_locked());
  EXPECT_TRUE(json::dump(server::cmd_get_session_status(true).to_json()).starts_with(R"({"state":"authenticated")"));
  const auto info = server::cmd_get_session();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->email, "ann@example.com");
  EXPECT_EQ(log_count("declined"), 0);
  EXPECT_EQ(server::testing::PrivateBus::keyring_owner_pid(), daemon);
  EXPECT_EQ(err.text().find("-CRITICAL **"), std::string::npos);
}

}  // namespace
}  // namespace voxlane::app
