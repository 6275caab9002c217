#include "app/core_ports.h"

#include "audio/vad.h"
#include "common/errors.h"
#include "platform/audio_control.h"
#include "platform/injector.h"
#include "platform/key_monitor.h"
#include "platform/menu_gesture.h"
#include "server/session_check.h"
#include "server/session_store.h"

namespace voxlane::app {

std::expected<void, std::string> RecorderAdapter::start(const std::optional<std::string>& device) {
  return recorder_->start(device);
}
std::expected<core::RecordingResult, std::string> RecorderAdapter::stop() { return recorder_->stop(); }
std::vector<float> RecorderAdapter::level_history() { return recorder_->level_history(); }
std::uint64_t RecorderAdapter::encoded_samples() { return recorder_->encoded_samples(); }
bool RecorderAdapter::encoder_failed() { return recorder_->encoder_failed(); }
std::optional<std::string> RecorderAdapter::take_vad_warning() { return audio::take_vad_warning(); }
void RecorderAdapter::shutdown() { recorder_->shutdown(); }

core::SpeechOutcome speech_outcome(std::expected<server::SttResult, std::string> answer) {
  using Kind = core::SpeechOutcome::Kind;
  core::SpeechOutcome out;
  if (answer) {
    out.kind = answer->text.empty() ? Kind::Empty : Kind::Text;
    out.text = std::move(answer->text);
    out.diagnostics = std::move(answer->diagnostics);
    return out;
  }
  std::string& e = answer.error();
  if (e == coded_error("error.session_expired")) {
    out.kind = Kind::SessionExpired;
  } else if (e.starts_with("blocked:")) {
    out.kind = Kind::Blocked;
    out.code = e.substr(8);
  } else {
    out.kind = Kind::Failed;
  }
  out.message = std::move(e);
  return out;
}

core::SpeechOutcome SpeechAdapter::transcribe(std::string ogg_bytes, double duration_secs) {
  return speech_outcome(server::transcribe_on_stt_runtime(std::move(ogg_bytes), duration_secs));
}
void SpeechAdapter::refresh_plan() { server::plan_refresh_task(*events_); }
// The files alone: the press and the start decide on them at once, and the token is unsealed only
// where a request sends it. A session kept for another server than the settings name is one for
// the start (the flow runs, and the dashboard says why it is not used) but none for a dictation.
bool SpeechAdapter::has_session() { return server::has_session_for(Config::load().api.server_url); }
bool SpeechAdapter::has_stored_session() { return server::has_stored_token(); }

std::expected<void, std::string> InjectorAdapter::inject(std::string_view text) {
  platform::SystemClipboard clipboard;
  platform::CtrlVPaste paste;
  return platform::inject_text(clipboard, paste, text);
}

void OutputMuteAdapter::mute() {
  order_.post([] { platform::mute_system_audio(); });
}
void OutputMuteAdapter::restore() {
  order_.post([] { platform::restore_system_audio(); });
}

std::expected<core::KeyEventChannel::Receiver, std::string> KeyMonitorAdapter::start(std::string_view key) {
  return platform::start_key_monitor(key);
}
void KeyMonitorAdapter::set_menu_gesture_guard(std::string_view key) { platform::set_menu_gesture_guard(key); }
void KeyMonitorAdapter::warn_if_guard_thread_gone() {
  if (platform::menu_gesture_thread_gone()) platform::warn_menu_gesture_thread_gone();
}

}  // namespace voxlane::app
