#pragma once
// ONNX Runtime, opened with dlopen from beside the executable, and the voice model loaded once
// per process into one shared slot. Every problem leaves voice detection failing open, with one
// warning for the user per run.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "audio/vad.h"

namespace voxlane::audio {

// Folder of the running executable (from /proc/self/exe); empty when it cannot be read.
std::filesystem::path executable_dir();

// The first of "libonnxruntime.so" and "resources/libonnxruntime.so" under `exe_dir` that exists.
std::optional<std::filesystem::path> find_onnxruntime_library(const std::filesystem::path& exe_dir);

// "resources/silero_vad.onnx" under `exe_dir` (never relative to the current folder).
std::filesystem::path vad_model_path(const std::filesystem::path& exe_dir);

// Sets ORT_DISABLE_TELEMETRY=1 in the process's environment, whatever it held: the runtime then
// starts no usage uploader. The program calls it first thing in main, before any thread runs
// (setenv is not safe beside other threads' getenv); the runtime's loading calls it again before
// the library is opened, which changes nothing once main has.
void keep_runtime_offline();

// Accepts "1.17" and every later version, "2.0" included.
bool onnxruntime_version_supported(const char* version);

// The runtime and model slot for executables in `exe_dir`. The program has one (see
// default_vad_source); tests make their own with a folder of their choice.
class OrtVadSource final : public VadModelSource {
 public:
  explicit OrtVadSource(std::filesystem::path exe_dir);
  ~OrtVadSource() override;
  OrtVadSource(const OrtVadSource&) = delete;
  OrtVadSource& operator=(const OrtVadSource&) = delete;

  void ensure_runtime() override;
  std::mutex& slot_mutex() override { return slot_mu_; }
  std::expected<VadModel*, std::string> load_model_locked() override;
  void preload() override;
  // Whether the runtime started (starting it when nobody has yet).
  bool runtime_available();

  struct Runtime;

 private:
  bool init_runtime();

  std::filesystem::path exe_dir_;
  std::once_flag init_once_;
  std::atomic<bool> available_{false};
  std::unique_ptr<Runtime> runtime_;
  std::mutex slot_mu_;
  std::unique_ptr<VadModel> model_;  // guarded by slot_mu_
  bool model_failed_ = false;        // guarded by slot_mu_
};

// The process's source, for the folder of the running executable.
std::shared_ptr<VadModelSource> default_vad_source();

}  // namespace voxlane::audio
