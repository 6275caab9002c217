#pragma once
#include <pulse/pulseaudio.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "common/pulse_loop.h"

namespace voxlane::platform::pulse {

struct ServerDefaults {
  std::string sink;
  std::string source;
};

struct SourceInfo {
  std::string name;
  pa_sample_spec spec{};
  bool is_monitor = false;
};

// A short-lived connection to the PulseAudio server (no autospawn), with blocking requests.
class Session {
 public:
  static std::expected<std::unique_ptr<Session>, std::string> connect(const char* client_name);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::expected<ServerDefaults, std::string> defaults();
  // None when there is no source of that name.
  std::expected<std::optional<SourceInfo>, std::string> source(const std::string& name);
  // None when there is no sink of that name ("@DEFAULT_SINK@" names the default one).
  std::expected<std::optional<bool>, std::string> sink_mute(const std::string& name);
  std::expected<void, std::string> set_sink_mute(const std::string& name, bool mute);

  // For requests of one's own: lock `connection().loop()` around them.
  voxlane::pulseaudio::Connection& connection() { return conn_; }
  pa_context* context() const { return ctx_; }

 private:
  explicit Session(const char* client_name) : conn_(client_name) {}

  voxlane::pulseaudio::Connection conn_;
  pa_context* ctx_ = nullptr;
};

}  // namespace voxlane::platform::pulse
