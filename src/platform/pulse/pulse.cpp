#include "platform/pulse/pulse.h"

namespace voxlane::platform::pulse {
namespace {

struct Lock {
  explicit Lock(pa_threaded_mainloop* l) : loop(l) { pa_threaded_mainloop_lock(loop); }
  ~Lock() { pa_threaded_mainloop_unlock(loop); }
  pa_threaded_mainloop* loop;
};

}  // namespace

std::expected<std::unique_ptr<Session>, std::string> Session::connect(const char* client_name) {
  std::unique_ptr<Session> s(new Session());
  s->loop_ = pa_threaded_mainloop_new();
  if (!s->loop_) return std::unexpected(std::string("cannot create a PulseAudio main loop"));
  s->ctx_ = pa_context_new(pa_threaded_mainloop_get_api(s->loop_), client_name);
  if (!s->ctx_) return std::unexpected(std::string("cannot create a PulseAudio context"));
  pa_context_set_state_callback(
      s->ctx_, [](pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
      s->loop_);
  if (pa_threaded_mainloop_start(s->loop_) < 0) return std::unexpected(std::string("cannot start the PulseAudio main loop"));
  Lock lk(s->loop_);
  if (pa_context_connect(s->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return std::unexpected("cannot connect to PulseAudio: " + s->last_error());
  for (;;) {
    auto st = pa_context_get_state(s->ctx_);
    if (st == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(st)) return std::unexpected("cannot connect to PulseAudio: " + s->last_error());
    pa_threaded_mainloop_wait(s->loop_);
  }
  return s;
}

Session::~Session() {
  if (loop_) pa_threaded_mainloop_stop(loop_);
  if (ctx_) {
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
  }
  if (loop_) pa_threaded_mainloop_free(loop_);
}

std::string Session::last_error() const { return pa_strerror(pa_context_errno(ctx_)); }

bool Session::wait(pa_operation* op) {
  if (!op) return false;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_))) {
      pa_operation_cancel(op);
      break;
    }
    pa_threaded_mainloop_wait(loop_);
  }
  const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  return done;
}

namespace {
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
  Call call(loop_);
  Lock lk(loop_);
  auto* op = pa_context_get_server_info(
      ctx_,
      [](pa_context*, const pa_server_info* info, void* data) {
        auto* c = static_cast<Call*>(data);
        if (info) {
          c->defaults.sink = info->default_sink_name ? info->default_sink_name : "";
          c->defaults.source = info->default_source_name ? info->default_source_name : "";
          c->ok = true;
        }
        pa_threaded_mainloop_signal(c->loop, 0);
      },
      &call);
  if (!wait(op) || !call.ok) return std::unexpected("cannot read the PulseAudio server defaults: " + last_error());
  return call.defaults;
}

std::expected<std::optional<SourceInfo>, std::string> Session::source(const std::string& name) {
  Call call(loop_);
  Lock lk(loop_);
  auto* op = pa_context_get_source_info_by_name(
      ctx_, name.c_str(),
      [](pa_context*, const pa_source_info* info, int eol, void* data) {
        auto* c = static_cast<Call*>(data);
        if (info) c->source = SourceInfo{info->name, info->sample_spec, info->monitor_of_sink != PA_INVALID_INDEX};
        if (eol) c->ok = true;
        pa_threaded_mainloop_signal(c->loop, 0);
      },
      &call);
  const bool done = wait(op);
  if (call.source) return call.source;
  if (done && pa_context_errno(ctx_) == PA_ERR_NOENTITY) return std::nullopt;
  if (!done) return std::unexpected("cannot read the source '" + name + "': " + last_error());
  return std::nullopt;
}

std::expected<std::optional<bool>, std::string> Session::sink_mute(const std::string& name) {
  Call call(loop_);
  Lock lk(loop_);
  auto* op = pa_context_get_sink_info_by_name(
      ctx_, name.c_str(),
      [](pa_context*, const pa_sink_info* info, int eol, void* data) {
        auto* c = static_cast<Call*>(data);
        if (info) c->mute = info->mute != 0;
        pa_threaded_mainloop_signal(c->loop, 0);
      },
      &call);
  const bool done = wait(op);
  if (call.mute) return call.mute;
  if (!done) return std::unexpected("cannot read the sink '" + name + "': " + last_error());
  return std::nullopt;
}

std::expected<void, std::string> Session::set_sink_mute(const std::string& name, bool mute) {
  struct Result {
    pa_threaded_mainloop* loop;
    bool success = false;
  } result{loop_};
  Lock lk(loop_);
  auto* op = pa_context_set_sink_mute_by_name(
      ctx_, name.c_str(), mute ? 1 : 0,
      [](pa_context*, int success, void* data) {
        auto* r = static_cast<Result*>(data);
        r->success = success != 0;
        pa_threaded_mainloop_signal(r->loop, 0);
      },
      &result);
  if (!wait(op) || !result.success) return std::unexpected(last_error());
  return {};
}

}  // namespace voxlane::platform::pulse
