#pragma once
// What the core needs of the other subsystems. Each port is defined here, by its consumer; the
// real adapters live beside their backends (or in src/app), and tests hand the core fakes.
// Every method may be called from any thread.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/encoder.h"
#include "common/channel.h"
#include "core/state.h"
#include "platform/key_event.h"
#include "store/records.h"

namespace voxlane::core {

using audio::RecordingResult;

// The audio recorder (capture, live encoding, voice detection).
class RecorderPort {
 public:
  virtual ~RecorderPort() = default;
  // Waits for the recorder's answer (at most 5 s); the error is the recorder's own text.
  virtual std::expected<void, std::string> start(const std::optional<std::string>& device) = 0;
  // A recorder that cannot answer is an error; the caller treats it as a result without a file.
  virtual std::expected<RecordingResult, std::string> stop() = 0;
  virtual std::vector<float> level_history() = 0;  // 128 values, 0 to 1, newest last
  virtual std::uint64_t encoded_samples() = 0;     // 16 kHz samples of the current recording
  virtual bool encoder_failed() = 0;
  // The stored voice-detection problem, cleared by taking it.
  virtual std::optional<std::string> take_vad_warning() = 0;
  // On the way out of the process: a recording in progress ends and its file is deleted.
  virtual void shutdown() {}
};

// The answer of one speech request, already sorted by kind so the core never parses texts.
struct SpeechOutcome {
  enum class Kind {
    Text,            // `text` is not empty
    Empty,           // the server answered with no text
    SessionExpired,  // 401: the session files are already deleted
    Blocked,         // 403 with the refusal `code` ("UNKNOWN" without one)
    Failed,          // any other failure: `message` is a coded error text or the server's message
  } kind = Kind::Failed;
  std::string text;
  std::optional<SttDiagnostics> diagnostics;
  std::string code;
  std::string message;
};

// The speech and account server, as the dictation needs it.
class SpeechPort {
 public:
  virtual ~SpeechPort() = default;
  // Runs the speech request to completion on its own runtime while the caller waits.
  virtual SpeechOutcome transcribe(std::string ogg_bytes, double duration_secs) = 0;
  // Re-checks the session and plan in the background (after a refusal).
  virtual void refresh_plan() = 0;
  // Whether a session may be used for a dictation: one is stored, for the server the settings name.
  virtual bool has_session() = 0;
  // Whether a session is stored at all, whatever server it is for (the first window after a start).
  virtual bool has_stored_session() { return has_session(); }
};

// Text into the focused application: clipboard, then the paste keystroke.
class InjectorPort {
 public:
  virtual ~InjectorPort() = default;
  virtual std::expected<void, std::string> inject(std::string_view text) = 0;
};

// The mute of the system's output while recording. Both calls return at once; the work is carried
// out in call order on a thread of its own, so a restore never runs before its mute.
class OutputMutePort {
 public:
  virtual ~OutputMutePort() = default;
  virtual void mute() = 0;
  virtual void restore() = 0;
};

// The pill and the dashboard, as the dictation drives them. Both return at once: the window work is
// posted to the main loop (recording control calls them while it holds its own order).
class WindowsPort {
 public:
  virtual ~WindowsPort() = default;
  // Compact for Idle, expanded otherwise.
  virtual void show_pill(AppState mode) = 0;
  // "session-expired" and the dashboard brought up (the repeats when it had to be created).
  virtual void on_session_expired() = 0;
};

// The global key monitor.
using KeyEvent = platform::KeyMonitorEvent;
using KeyEventChannel = Channel<KeyEvent>;

class KeyMonitorPort {
 public:
  virtual ~KeyMonitorPort() = default;
  // Starts watching `activation_key`; the queue closes when the monitor's thread ends.
  virtual std::expected<KeyEventChannel::Receiver, std::string> start(std::string_view activation_key) = 0;
  // Arms the menu-gesture guard for the key.
  virtual void set_menu_gesture_guard(std::string_view activation_key) = 0;
  // The guard's thread is gone: its one-time notice (given at most once per process).
  virtual void warn_if_guard_thread_gone() = 0;
};

// Registers the global fallback shortcut; `on_press` runs on the shell's main loop.
using ShortcutRegistrar =
    std::function<std::expected<void, std::string>(const std::string& accelerator, std::function<void()> on_press)>;

}  // namespace voxlane::core
