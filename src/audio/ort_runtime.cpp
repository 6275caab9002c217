/*
 * Binds the ONNX Runtime library at run time and runs the voice model through its C API. The
 * runtime is started at most once per source, and the model is loaded once under the slot lock;
 * either failure is remembered instead of tried again. The loaded model turns a block of audio and
 * the previous state into a probability and the next state. Errors from the API come as status
 * objects, which take_error turns into text and frees. The model refers to the runtime, so it has
 * to be destroyed first.
 */
#include "audio/ort_runtime.h"

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <onnxruntime_c_api.h>

#include "common/log.h"

namespace voxlane::audio {
namespace {

const char* kTarget = "voxlane_lib::vad";
// The API table version asked for, in step with the 1.17 minimum checked below.
constexpr std::uint32_t kApiVersion = 17;
// Layout optimisations and all below them; not 99, every optimisation the runtime knows. A
// runtime that does not know 3 refuses it, and the model does not load.
constexpr auto kGraphOptimizationLevel = static_cast<GraphOptimizationLevel>(3);
// The runtime's published builds report usage to their vendor unless this is "1" when the
// runtime starts (it reads the variable once).
constexpr const char* kTelemetryOptOut = "ORT_DISABLE_TELEMETRY";

}  // namespace

// Empty when the link can't be read, which the library search takes as not found.
std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return {};
  return exe.parent_path();
}

std::optional<std::filesystem::path> find_onnxruntime_library(const std::filesystem::path& exe_dir) {
  if (exe_dir.empty()) return std::nullopt;
  // The copy beside the executable wins over the one in resources. A lookup error counts as
  // missing.
  for (const char* rel : {"libonnxruntime.so", "resources/libonnxruntime.so"}) {
    std::error_code ec;
    auto p = exe_dir / rel;
    if (std::filesystem::exists(p, ec)) return p;
  }
  return std::nullopt;
}

std::filesystem::path vad_model_path(const std::filesystem::path& exe_dir) {
  return exe_dir / "resources" / "silero_vad.onnx";
}

// Any value other than "1" is overwritten. It has to run before the library is loaded.
void keep_runtime_offline() {
  const char* v = std::getenv(kTelemetryOptOut);
  if (v && std::string_view(v) == "1") return;
  ::setenv(kTelemetryOptOut, "1", 1);
}

// Compares numbers, not text: "1.17.0" and "2.0" pass, "1.9.2" does not, since 9 is below 17. Text
// without a number on both sides of the first dot fails, as "1" does.
bool onnxruntime_version_supported(const char* version) {
  if (!version) return false;
  char* end = nullptr;
  const long major = std::strtol(version, &end, 10);
  if (end == version || *end != '.') return false;
  const char* minor_start = end + 1;
  const long minor = std::strtol(minor_start, &end, 10);
  if (end == minor_start) return false;
  return major > 1 || (major == 1 && minor >= 17);
}

// The bound library: its API table and the process's environment.
struct OrtVadSource::Runtime {
  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;

  // Takes the status's text and releases it; empty for success.
  std::string take_error(OrtStatus* status) const {
    if (!status) return {};
    // The message belongs to the status, so it is copied before the release.
    std::string msg = api->GetErrorMessage(status);
    api->ReleaseStatus(status);
    // Empty would read as success, so an error without text gets a wording of its own.
    return msg.empty() ? std::string("unknown error") : msg;
  }
};

namespace {

using Runtime = OrtVadSource::Runtime;

// One ONNX Runtime session of the voice model; inputs and outputs are taken by position.
class OrtVadModel final : public VadModel {
 public:
  // Takes over session and mem and frees them at the end; rt is only borrowed. The name lists must
  // hold at least three and two entries, as io_names ensures.
  OrtVadModel(const Runtime& rt, OrtSession* session, OrtMemoryInfo* mem, std::vector<std::string> inputs,
              std::vector<std::string> outputs)
      : rt_(rt), session_(session), mem_(mem), inputs_(std::move(inputs)), outputs_(std::move(outputs)) {}
  ~OrtVadModel() override {
    rt_.api->ReleaseMemoryInfo(mem_);
    rt_.api->ReleaseSession(session_);
  }

  // Both spans are wrapped without copying, so they and sr must stay alive until Run returns.
  // state must hold 2 x 1 x 128 = 256 floats; a shorter one is refused when its tensor is created.
  // The inputs go by position as audio, state, sample rate, and the outputs as probability, next
  // state.
  std::expected<VadRawOutput, std::string> infer(std::span<const float> audio, std::span<const float> state) override {
    const OrtApi& api = *rt_.api;
    // Null marks a value not created yet, so release can be called at any point.
    std::array<OrtValue*, 3> in{nullptr, nullptr, nullptr};
    std::array<OrtValue*, 2> out{nullptr, nullptr};
    auto release = [&] {
      for (auto* v : in)
        if (v) api.ReleaseValue(v);
      for (auto* v : out)
        if (v) api.ReleaseValue(v);
    };
    const std::array<std::int64_t, 2> audio_shape{1, static_cast<std::int64_t>(audio.size())};
    const std::array<std::int64_t, 3> state_shape{2, 1, 128};
    const std::array<std::int64_t, 1> sr_shape{1};
    std::int64_t sr = 16000;
    std::string err = rt_.take_error(api.CreateTensorWithDataAsOrtValue(
        mem_, const_cast<float*>(audio.data()), audio.size_bytes(), audio_shape.data(), audio_shape.size(),
        ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &in[0]));
    if (!err.empty()) return release(), std::unexpected("Input value error: " + err);
    err = rt_.take_error(api.CreateTensorWithDataAsOrtValue(mem_, &sr, sizeof sr, sr_shape.data(), sr_shape.size(),
                                                            ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &in[2]));
    if (!err.empty()) return release(), std::unexpected("SR value error: " + err);
    err = rt_.take_error(api.CreateTensorWithDataAsOrtValue(mem_, const_cast<float*>(state.data()), state.size_bytes(),
                                                            state_shape.data(), state_shape.size(),
                                                            ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &in[1]));
    if (!err.empty()) return release(), std::unexpected("State value error: " + err);

    std::array<const char*, 3> in_names{inputs_[0].c_str(), inputs_[1].c_str(), inputs_[2].c_str()};
    std::array<const char*, 2> out_names{outputs_[0].c_str(), outputs_[1].c_str()};
    // Null output slots make the runtime allocate the results; release frees them.
    err = rt_.take_error(
        api.Run(session_, nullptr, in_names.data(), in.data(), in.size(), out_names.data(), out.size(), out.data()));
    if (!err.empty()) return release(), std::unexpected("VAD inference error: " + err);

    VadRawOutput r;
    // Copies the values, so the tensors can be released before the return.
    auto prob = read_floats(out[0]);
    if (!prob) return release(), std::unexpected("Output extract error: " + prob.error());
    auto next = read_floats(out[1]);
    if (!next) return release(), std::unexpected("State extract error: " + next.error());
    r.probability = std::move(*prob);
    r.state = std::move(*next);
    release();
    return r;
  }

 private:
  std::expected<std::vector<float>, std::string> read_floats(OrtValue* value) {
    const OrtApi& api = *rt_.api;
    OrtTensorTypeAndShapeInfo* info = nullptr;
    std::string err = rt_.take_error(api.GetTensorTypeAndShape(value, &info));
    if (!err.empty()) return std::unexpected(err);
    ONNXTensorElementDataType type{};
    std::size_t count = 0;
    err = rt_.take_error(api.GetTensorElementType(info, &type));
    if (err.empty()) err = rt_.take_error(api.GetTensorShapeElementCount(info, &count));
    // Freed before the error is looked at, so both outcomes release it.
    api.ReleaseTensorTypeAndShapeInfo(info);
    if (!err.empty()) return std::unexpected(err);
    if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return std::unexpected(std::string("output is not float"));
    float* data = nullptr;
    err = rt_.take_error(api.GetTensorMutableData(value, reinterpret_cast<void**>(&data)));
    if (!err.empty()) return std::unexpected(err);
    return std::vector<float>(data, data + count);
  }

  const Runtime& rt_;
  OrtSession* session_;
  OrtMemoryInfo* mem_;
  std::vector<std::string> inputs_;
  std::vector<std::string> outputs_;
};

// Names of a session's inputs or outputs, in position order.
std::expected<std::vector<std::string>, std::string> io_names(const Runtime& rt, OrtSession* session, bool inputs) {
  const OrtApi& api = *rt.api;
  std::size_t count = 0;
  std::string err =
      rt.take_error(inputs ? api.SessionGetInputCount(session, &count) : api.SessionGetOutputCount(session, &count));
  if (!err.empty()) return std::unexpected(err);
  // More than three inputs or two outputs are accepted; with fewer, infer would index past the end
  // of the name lists.
  if (count < (inputs ? 3u : 2u))
    return std::unexpected(fmt::format("the model has {} {}", count, inputs ? "inputs" : "outputs"));
  OrtAllocator* alloc = nullptr;
  err = rt.take_error(api.GetAllocatorWithDefaultOptions(&alloc));
  if (!err.empty()) return std::unexpected(err);
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    err = rt.take_error(inputs ? api.SessionGetInputName(session, i, alloc, &name)
                               : api.SessionGetOutputName(session, i, alloc, &name));
    if (!err.empty()) return std::unexpected(err);
    names.emplace_back(name);
    rt.take_error(api.AllocatorFree(alloc, name));
  }
  return names;
}

}  // namespace

OrtVadSource::OrtVadSource(std::filesystem::path exe_dir) : exe_dir_(std::move(exe_dir)) {}

OrtVadSource::~OrtVadSource() {
  // The model releases its session through the API table and has to go before the environment.
  model_.reset();
  if (runtime_ && runtime_->env) runtime_->api->ReleaseEnv(runtime_->env);
  // The library stays loaded: ONNX Runtime does not support being unloaded.
}

// Returns true only with runtime_ fully set; the earlier exits leave it null.
bool OrtVadSource::init_runtime() {
  auto log = log::get(kTarget);
  auto path = find_onnxruntime_library(exe_dir_);
  if (!path) {
    log->warn("ONNX Runtime library not found, VAD disabled");
    return false;
  }
  log->info("Loading ONNX Runtime from: {}", path->string());
  keep_runtime_offline();
  auto fail = [&](const std::string& why) {
    log->warn("Failed to load ONNX Runtime: {}", why);
    return false;
  };
  // RTLD_NOW makes unresolved symbols fail here rather than at a later call; RTLD_LOCAL keeps the
  // library's symbols out of the lookups of libraries loaded later.
  void* lib = dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) return fail(dlerror());
  using GetApiBase = const OrtApiBase* (*)();
  auto get_base = reinterpret_cast<GetApiBase>(dlsym(lib, "OrtGetApiBase"));
  if (!get_base) return fail(fmt::format("{}: entry point OrtGetApiBase not found", path->string()));
  const OrtApiBase* base = get_base();
  const char* version = base ? base->GetVersionString() : nullptr;
  // A missing base gives a null version, which is refused here, so base can be used below.
  if (!onnxruntime_version_supported(version))
    return fail(fmt::format("{}: ONNX Runtime {} is older than the minimum 1.17", path->string(),
                            version ? version : "(unknown)"));
  const OrtApi* api = base->GetApi(kApiVersion);
  if (!api) return fail(fmt::format("{}: API version {} is not available", path->string(), kApiVersion));
  auto rt = std::make_unique<Runtime>();
  rt->api = api;
  std::string err = rt->take_error(api->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "voxlane", &rt->env));
  if (!err.empty() || !rt->env) return fail("environment creation failed: " + err);
  // A second guard: the variable above already keeps the uploader from starting.
  if (auto e = rt->take_error(api->DisableTelemetryEvents(rt->env)); !e.empty())
    log->warn("ONNX Runtime telemetry could not be switched off: {}", e);
  runtime_ = std::move(rt);
  log->info("ONNX Runtime initialized successfully");
  return true;
}

// The first caller starts the runtime while others wait, and the answer, failure included, holds
// for the life of this source.
bool OrtVadSource::runtime_available() {
  std::call_once(init_once_, [this] { available_.store(init_runtime()); });
  return available_.load();
}

void OrtVadSource::ensure_runtime() {
  if (runtime_available()) return;
  log::get(kTarget)->info("VAD will be disabled (all audio passes through)");
  store_vad_warning("ONNX Runtime not available");
}

// The caller must hold slot_mu_, as preload does. The returned pointer stays owned by model_.
std::expected<VadModel*, std::string> OrtVadSource::load_model_locked() {
  if (model_) return model_.get();
  auto log = log::get(kTarget);
  if (model_failed_) {
    log->debug("VAD model previously failed to load; not retrying");
    return std::unexpected(std::string("VAD model failed to load earlier this run"));
  }
  // Does not set model_failed_, as the model itself was not tried. It also guards the use of
  // runtime_ below, which is null when the start failed.
  if (!available_.load()) return std::unexpected(std::string("ONNX Runtime not available"));
  const auto path = vad_model_path(exe_dir_);
  log->info("Loading Silero VAD model from: {}", path.string());

  const OrtApi& api = *runtime_->api;
  OrtSessionOptions* opts = nullptr;
  OrtSession* session = nullptr;
  OrtMemoryInfo* mem = nullptr;
  std::string error;
  // The first step that fails sets error and skips the rest; the releases below serve success and
  // failure alike.
  if (auto e = runtime_->take_error(api.CreateSessionOptions(&opts)); !e.empty()) {
    error = "ORT SessionBuilder error: " + e;
  } else if (auto e2 = runtime_->take_error(api.SetSessionGraphOptimizationLevel(opts, kGraphOptimizationLevel));
             !e2.empty()) {
    error = "ORT optimization error: " + e2;
  } else if (auto e3 = runtime_->take_error(api.SetIntraOpNumThreads(opts, 1)); !e3.empty()) {
    error = "ORT thread error: " + e3;
  } else {
    std::error_code ec;
    std::string cause;
    if (!std::filesystem::exists(path, ec)) cause = fmt::format("File at `{}` does not exist", path.string());
    else cause = runtime_->take_error(api.CreateSession(runtime_->env, path.c_str(), opts, &session));
    if (cause.empty())
      cause = runtime_->take_error(api.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &mem));
    std::vector<std::string> inputs, outputs;
    if (cause.empty()) {
      auto in = io_names(*runtime_, session, true);
      // The outputs are asked for only when the inputs were read; otherwise the inputs' error is
      // the one reported.
      auto out = in ? io_names(*runtime_, session, false) : decltype(in)();
      if (!in) cause = in.error();
      else if (!out) cause = out.error();
      else inputs = std::move(*in), outputs = std::move(*out);
    }
    if (!cause.empty()) {
      error = fmt::format("Failed to load VAD model {}: {}", path.string(), cause);
    } else {
      model_ = std::make_unique<OrtVadModel>(*runtime_, session, mem, std::move(inputs), std::move(outputs));
      // The model owns both now; without the nulls the releases below would free them a second
      // time.
      session = nullptr;
      mem = nullptr;
    }
  }
  if (mem) api.ReleaseMemoryInfo(mem);
  if (session) api.ReleaseSession(session);
  if (opts) api.ReleaseSessionOptions(opts);
  if (!error.empty()) {
    log->error("VAD model load failed, giving up for this run: {}", error);
    // Later calls stop at the check above, so a model that failed is not read again.
    model_failed_ = true;
    store_vad_warning(error);
    return std::unexpected(error);
  }
  return model_.get();
}

// Starts the runtime before taking the lock, so a slow library load does not hold up others who
// need the slot. The result can be dropped because a failed load has already logged itself and
// stored a warning.
void OrtVadSource::preload() {
  if (!runtime_available()) return;
  std::lock_guard lk(slot_mu_);
  (void)load_model_locked();
}

std::shared_ptr<VadModelSource> default_vad_source() {
  // Allocated and never freed, so no destructor runs at exit while a thread may still be using the
  // model. Callers of this function share the one source, and with it one runtime and one model.
  static auto* source = new std::shared_ptr<VadModelSource>(std::make_shared<OrtVadSource>(executable_dir()));
  return *source;
}

}  // namespace voxlane::audio
