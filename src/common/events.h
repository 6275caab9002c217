#pragma once
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace voxlane {

// Native-to-page events, broadcast to every window. The desktop shell implements it; the core and
// the services only ever see this seam. Payloads are JSON values, never script text.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(const std::string& event, const nlohmann::json& payload) = 0;
};

// Records events for tests.
class RecordingEventSink final : public EventSink {
 public:
  void emit(const std::string& event, const nlohmann::json& payload) override {
    std::lock_guard lk(mu_);
    events_.emplace_back(event, payload);
  }
  std::vector<std::pair<std::string, nlohmann::json>> events() const {
    std::lock_guard lk(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
};

}  // namespace voxlane
