// The microphone: input devices, the level-only test, the dashboard's test clip; and the
// capture of a new activation key, which refuses the key that may not be used on its own.
#include <chrono>
#include <string>

#include "common/log.h"
#include "core/commands/registry.h"
#include "store/config.h"

namespace voxlane::core::commands {

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("voxlane_lib"); }

constexpr auto kKeyCaptureWait = std::chrono::seconds(60);

// The next captured combination, or the end of capture mode when none comes in time.
std::expected<std::string, std::string> wait_for_captured_key(DesktopPort& desktop, Clock& clock,
                                                              CapturedKeys::Receiver& keys) {
  if (auto key = keys.recv_for(clock, std::chrono::duration_cast<Clock::Duration>(kKeyCaptureWait))) return *key;
  if (keys.closed()) {
    // Only a stop or a newer capture closes the queue: both on purpose, and a newer capture is
    // not ours to end.
    logger()->info("Key capture ended with no key ({})",
                   desktop.key_capture_active() ? "a newer capture took over" : "capture was stopped");
  } else {
    desktop.stop_key_capture();
    logger()->warn("Key capture ended with no key (timed out waiting on channel); capture released");
  }
  return std::unexpected(std::string("Key capture timed out"));
}

}  // namespace

void register_microphone_and_keys(Registry& r) {
  const CommandDeps d = r.deps;
  CommandWorkers* w = r.workers.get();

  r.sync("cmd_list_input_devices",
         [d](const Args&) -> CommandResult { return nlohmann::json(d.audio->list_input_devices()); });

  r.sync("cmd_start_mic_test", [d, w](const Args& a) -> CommandResult {
    auto device = a.optional_text("device");
    if (!device) return failure(device);
    if (auto started = w->start_mic_test(*d.mic_test, *device); !started) return failure(started);
    return null_reply();
  });

  r.sync("cmd_stop_mic_test", [d, w](const Args&) -> CommandResult {
    w->stop_mic_test(*d.mic_test);
    return null_reply();
  });

  r.sync("cmd_get_mic_level", [d](const Args&) -> CommandResult {
    std::lock_guard lk(d.mic_test->level->mu);
    return nlohmann::json(d.mic_test->level->value);
  });

  r.sync("cmd_start_mic_capture", [d, w](const Args& a) -> CommandResult {
    auto device = a.optional_text("device");
    if (!device) return failure(device);
    if (auto started = w->start_mic_capture(*d.mic_capture, *device); !started) return failure(started);
    return null_reply();
  });

  r.sync("cmd_stop_mic_capture", [d, w](const Args&) -> CommandResult {
    auto wav = w->stop_mic_capture(*d.mic_capture);
    if (!wav) return failure(wav);
    return nlohmann::json(std::move(*wav));
  });

  r.async("cmd_start_key_capture", [d](const Args&) -> CommandResult {
    logger()->info("Starting key capture");
    auto keys = d.desktop->start_key_capture();
    if (!keys) return failure(keys);
    try {
      auto key = wait_for_captured_key(*d.desktop, d.clock ? *d.clock : *system_clock(), *keys);
      if (!key) return failure(key);
      // Refused as it is captured, before the user may save it; capture mode stays on, so that
      // another key may still join it.
      if (auto alone = refuse_alone_key(*key); !alone) {
        logger()->info("Captured key '{}' refused on its own", *key);
        return failure(alone);
      }
      return nlohmann::json(std::move(*key));
    } catch (const std::exception& e) {
      d.desktop->stop_key_capture();
      return std::unexpected("Task error: " + std::string(e.what()));
    }
  });

  r.sync("cmd_stop_key_capture", [d](const Args&) -> CommandResult {
    d.desktop->stop_key_capture();
    return null_reply();
  });
}

}  // namespace voxlane::core::commands
