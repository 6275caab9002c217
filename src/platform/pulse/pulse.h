#pragma once
#include <pulse/pulseaudio.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>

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
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::expected<ServerDefaults, std::string> defaults();
  // None when there is no source of that name.
  std::expected<std::optional<SourceInfo>, std::string> source(const std::string& name);
  // None when there is no sink of that name ("@DEFAULT_SINK@" names the default one).
  std::expected<std::optional<bool>, std::string> sink_mute(const std::string& name);
  std::expected<void, std::string> set_sink_mute(const std::string& name, bool mute);

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return ctx_; }
  std::string last_error() const;

 private:
  Session() = default;
  // Waits (loop locked) until `op` is done; false when the connection failed meanwhile.
  bool wait(pa_operation* op);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
};

}  // namespace voxlane::platform::pulse
