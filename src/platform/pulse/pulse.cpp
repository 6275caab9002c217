/*
 * Turns PulseAudio's asynchronous requests into blocking calls. Each request locks the loop,
 * starts one operation and waits for it; the callback runs on the loop's thread, copies the answer
 * into a struct on the caller's stack and signals the loop. connect() is the only way to get a
 * session and hands one out only once ctx_ is set, so the requests use it unchecked.
 */
#include "platform/pulse/pulse.h"

namespace voxlane::platform::pulse {
using voxlane::pulseaudio::LoopLock;

std::expected<std::unique_ptr<Session>, std::string> Session::connect(const char* client_name) {
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<Session> s(new Session(client_name));
  // Declared after s, so that on a failed connection the lock is released before the session is
  // destroyed.
  LoopLock lk(s->conn_.loop());
  auto ctx = s->conn_.context_locked();
  if (!ctx) return std::unexpected("cannot connect to PulseAudio: " + ctx.error());
  s->ctx_ = *ctx;
  return s;
}

namespace {
// The answer slot shared by the read requests, each using only the fields it needs. The callback
// reaches it by pointer, so it has to stay alive until the operation is over.
struct Call {
  explicit Call(pa_threaded_mainloop* l) : loop(l) {}
  pa_threaded_mainloop* loop;
  bool ok = false;
  ServerDefaults defaults;
  std::optional<SourceInfo> source;
  std::optional<bool> mute;
};
}  // namespace

std::expected<ServerDefaults, std::string> Session::defaults() {
  Call call(conn_.loop());
  LoopLock lk(conn_.loop());
  auto* op = pa_context_get_server_info(
      ctx_,
      [](pa_context*, const pa_server_info* info, void* data) {
        auto* c = static_cast<Call*>(data);
        // A null info means that the request failed: ok stays false, and the caller gets an error
        // although the operation itself completed.
        if (info) {
          // Copied, since the server info is valid only during the callback; a missing name
          // becomes an empty string.
          c->defaults.sink = info->default_sink_name ? info->default_sink_name : "";
          c->defaults.source = info->default_source_name ? info->default_source_name : "";
          c->ok = true;
        }
        pa_threaded_mainloop_signal(c->loop, 0);
      },
      &call);
  if (!conn_.wait_locked(op) || !call.ok)
    return std::unexpected("cannot read the PulseAudio server defaults: " + conn_.error_locked());
  return call.defaults;
}

std::expected<std::optional<SourceInfo>, std::string> Session::source(const std::string& name) {
  Call call(conn_.loop());
  LoopLock lk(conn_.loop());
  auto* op = pa_context_get_source_info_by_name(
      ctx_, name.c_str(),
      [](pa_context*, const pa_source_info* info, int eol, void* data) {
        auto* c = static_cast<Call*>(data);
        // A found source gives one call with its info and then one with eol set and no info, so
        // the second must not touch the stored source. A source that monitors no sink has
        // PA_INVALID_INDEX here.
        if (info) c->source = SourceInfo{info->name, info->sample_spec, info->monitor_of_sink != PA_INVALID_INDEX};
        if (eol) c->ok = true;
        pa_threaded_mainloop_signal(c->loop, 0);
      },
      &call);
  const bool done = conn_.wait_locked(op);
  if (call.source) return call.source;
  // An unknown name is an ordinary answer, not an error.
  if (done && pa_context_errno(ctx_) == PA_ERR_NOENTITY) return std::nullopt;
  if (!done) return std::unexpected("cannot read the source '" + name + "': " + conn_.error_locked());
  return std::nullopt;
}

std::expected<std::optional<bool>, std::string> Session::sink_mute(const std::string& name) {
  Call call(conn_.loop());
  LoopLock lk(conn_.loop());
  auto* op = pa_context_get_sink_info_by_name(
      ctx_, name.c_str(),
      [](pa_context*, const pa_sink_info* info, int eol, void* data) {
        auto* c = static_cast<Call*>(data);
        if (info) c->mute = info->mute != 0;
        pa_threaded_mainloop_signal(c->loop, 0);
      },
      &call);
  const bool done = conn_.wait_locked(op);
  if (call.mute) return call.mute;
  if (!done) return std::unexpected("cannot read the sink '" + name + "': " + conn_.error_locked());
  // The operation completed without delivering a sink, which counts as there being none.
  return std::nullopt;
}

std::expected<void, std::string> Session::set_sink_mute(const std::string& name, bool mute) {
  struct Result {
    pa_threaded_mainloop* loop;
    bool success = false;
  } result{conn_.loop()};
  LoopLock lk(conn_.loop());
  auto* op = pa_context_set_sink_mute_by_name(
      ctx_, name.c_str(), mute ? 1 : 0,
      [](pa_context*, int success, void* data) {
        auto* r = static_cast<Result*>(data);
        r->success = success != 0;
        pa_threaded_mainloop_signal(r->loop, 0);
      },
      &result);
  // Two ways to fail: the operation did not complete, or it did and the server refused the change.
  if (!conn_.wait_locked(op) || !result.success) return std::unexpected(conn_.error_locked());
  return {};
}

}  // namespace voxlane::platform::pulse
