/*
 * Stands in for the voice model and the capture device, so that tests can script answers and
 * failures without audio hardware. A test adds devices to FakeBackend; the code under test picks
 * one, reads its config and builds a stream, whose callbacks go into a State held by both the
 * FakeStream and the backend. The test then pushes blocks and errors through that State, and can
 * still inspect it once the stream is destroyed. FakeVadSource hands out a pointer to its own
 * model, so it must outlive whoever uses that pointer.
 */
#pragma once
// Fakes of the audio seams: a voice model with scripted answers and a capture backend whose
// streams the test drives by hand.
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "audio/capture_backend.h"
#include "audio/vad.h"

namespace voxlane::audio::testing {

// A model whose answer is computed by `answer` from the window; it records every input.
class FakeVadModel final : public VadModel {
 public:
  std::function<std::expected<VadRawOutput, std::string>(std::span<const float> audio, std::span<const float> state)>
      answer = [](auto, auto) {
        return VadRawOutput{{0.0f}, std::vector<float>(kVadState, 0.0f)};
      };
  std::vector<std::vector<float>> audio_inputs;
  std::vector<std::vector<float>> state_inputs;

  std::expected<VadRawOutput, std::string> infer(std::span<const float> audio, std::span<const float> state) override {
    // The spans only view the caller's memory, so the inputs are copied to stay readable after the
    // call.
    audio_inputs.emplace_back(audio.begin(), audio.end());
    state_inputs.emplace_back(state.begin(), state.end());
    return answer(audio, state);
  }
};

class FakeVadSource final : public VadModelSource {
 public:
  FakeVadModel model;
  std::optional<std::string> load_error;
  int ensure_calls = 0;
  int load_calls = 0;

  void ensure_runtime() override { ++ensure_calls; }
  std::mutex& slot_mutex() override { return mu_; }
  std::expected<VadModel*, std::string> load_model_locked() override {
    ++load_calls;
    // Looked up on each load, so a test can switch failure on or off between loads; the count
    // includes failed loads.
    if (load_error) return std::unexpected(*load_error);
    return &model;
  }
  void preload() override {}

 private:
  std::mutex mu_;
};

// A stream of the fake backend: the test delivers blocks and raises errors through it.
class FakeStream final : public CaptureStream {
 public:
  struct State {
    std::mutex mu;
    DataCallback on_data;
    ErrorCallback on_error;
    bool playing = false;
    bool alive = true;
    int plays = 0;
    int pauses = 0;
    std::optional<std::string> play_error;
  };
  explicit FakeStream(std::shared_ptr<State> s) : s_(std::move(s)) {}
  // Only marks the shared State, which the backend keeps, so deliver returns false from here on
  // and a test can check alive.
  ~FakeStream() override {
    std::lock_guard lk(s_->mu);
    s_->alive = false;
    s_->playing = false;
  }
  std::expected<void, std::string> play() override {
    std::lock_guard lk(s_->mu);
    ++s_->plays;
    // The attempt is already counted, and the error is not cleared, so further plays on this
    // stream fail too.
    if (s_->play_error) return std::unexpected(*s_->play_error);
    s_->playing = true;
    return {};
  }
  std::expected<void, std::string> pause() override {
    std::lock_guard lk(s_->mu);
    ++s_->pauses;
    s_->playing = false;
    return {};
  }

 private:
  std::shared_ptr<State> s_;
};

class FakeBackend final : public CaptureBackend {
 public:
  struct Device {
    DeviceInfo info;
    std::expected<StreamConfig, std::string> config = StreamConfig{1, 16000, SampleFormat::F32};
  };

  void add_device(const std::string& id, std::optional<std::string> name,
                  StreamConfig cfg = {1, 16000, SampleFormat::F32}) {
    std::lock_guard lk(mu_);
    devices_.push_back(Device{DeviceInfo{id, std::move(name)}, cfg});
  }
  void set_default(std::optional<std::string> id) {
    std::lock_guard lk(mu_);
    default_ = std::move(id);
  }
  void set_config_error(const std::string& id, const std::string& error) {
    std::lock_guard lk(mu_);
    for (auto& d : devices_)
      if (d.info.id == id) d.config = std::unexpected(error);
  }
  void fail_builds(std::optional<std::string> error) {
    std::lock_guard lk(mu_);
    build_error_ = std::move(error);
  }
  void fail_next_play(std::optional<std::string> error) {
    std::lock_guard lk(mu_);
    next_play_error_ = std::move(error);
  }
  // Called (outside the backend's lock) at the start of every build; tests block in it.
  std::function<void()> on_build;

  // Counts the streams that were built; a failed build adds none.
  int builds() const {
    std::lock_guard lk(mu_);
    return static_cast<int>(streams_.size());
  }
  std::shared_ptr<FakeStream::State> stream(int i) const {
    std::lock_guard lk(mu_);
    // With no stream built, the index -1 becomes a huge size_t and at() throws instead of reading
    // out of bounds.
    return streams_.at(static_cast<std::size_t>(i));
  }
  std::string stream_device(int i) const {
    std::lock_guard lk(mu_);
    return stream_devices_.at(static_cast<std::size_t>(i));
  }
  // Delivers a block on the latest stream, as the capture thread would, if it plays.
  bool deliver(const void* data, std::size_t samples, int i = -1) {
    // The backend's lock is released again before the State's is taken. The callback runs with the
    // State locked, so pause and destruction wait for a block in progress, and the callback must
    // not play or pause its own stream, which would deadlock.
    auto s = stream(i < 0 ? builds() - 1 : i);
    std::lock_guard lk(s->mu);
    if (!s->playing || !s->alive) return false;
    s->on_data(data, samples);
    return true;
  }
  void raise_error(const std::string& e, int i = -1) {
    auto s = stream(i < 0 ? builds() - 1 : i);
    std::lock_guard lk(s->mu);
    // Sent whether or not the stream plays; playback ends after it, so later deliveries are
    // refused.
    s->on_error(e);
    s->playing = false;
  }

  std::expected<std::vector<DeviceInfo>, std::string> input_devices() override {
    std::lock_guard lk(mu_);
    std::vector<DeviceInfo> out;
    for (auto& d : devices_) out.push_back(d.info);
    return out;
  }
  std::optional<DeviceInfo> default_input_device() override {
    std::lock_guard lk(mu_);
    for (auto& d : devices_)
      if (default_ && d.info.id == *default_) return d.info;
    return std::nullopt;
  }
  std::expected<StreamConfig, std::string> default_config(const DeviceInfo& device) override {
    std::lock_guard lk(mu_);
    for (auto& d : devices_)
      if (d.info.id == device.id) return d.config;
    return std::unexpected(std::string("No such device"));
  }
  std::expected<std::unique_ptr<CaptureStream>, std::string> build_input_stream(const DeviceInfo& device,
                                                                                const StreamConfig&,
                                                                                DataCallback on_data,
                                                                                ErrorCallback on_error) override {
    if (on_build) on_build();
    std::lock_guard lk(mu_);
    // Stays set until fail_builds(std::nullopt), and returns before a pending play error is used
    // up.
    if (build_error_) return std::unexpected(*build_error_);
    auto st = std::make_shared<FakeStream::State>();
    st->on_data = std::move(on_data);
    st->on_error = std::move(on_error);
    // Moved into this one stream, so the next build gets none; the error then stays with this
    // stream for all its plays.
    st->play_error = std::exchange(next_play_error_, std::nullopt);
    streams_.push_back(st);
    // Kept in step with streams_, so that one index names a stream and its device.
    stream_devices_.push_back(device.id);
    return std::make_unique<FakeStream>(st);
  }

 private:
  mutable std::mutex mu_;
  std::vector<Device> devices_;
  std::optional<std::string> default_;
  std::optional<std::string> build_error_;
  std::optional<std::string> next_play_error_;
  std::vector<std::shared_ptr<FakeStream::State>> streams_;
  std::vector<std::string> stream_devices_;
};

}  // namespace voxlane::audio::testing
