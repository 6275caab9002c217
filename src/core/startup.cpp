/*
 * Start-up decisions drawn from the argument list, one environment variable and a few flags, plus
 * a self-test that runs a paste from start to finish. The self-test gets the paste, the wait for
 * the fetch and the clock from its caller, and nothing here keeps state between calls. The
 * argument formatter masks links first and escapes afterwards, so a log line stays on one line.
 */
#include "core/startup.h"

#include <cstdlib>

#include "common/text.h"

namespace voxlane::core {

bool is_injection_self_test(std::span<const std::string> args) {
  return args.size() >= 2 && args[1] == "--test-inject";
}

int run_injection_self_test(std::span<const std::string> args, const InjectFn& inject, const TextTakenFn& taken,
                            Clock& clock, std::FILE* err) {
  const std::string text = args.size() >= 3 ? args[2] : std::string("テスト入力です");
  std::fprintf(err, "[voxlane] Testing injection: %s\n", text.c_str());
  std::fprintf(err, "[voxlane] Injecting in 3 seconds... switch to target app!\n");
  // Flushed before the sleep, so the prompt to switch windows is visible during the three seconds
  // even when `err` is buffered.
  std::fflush(err);
  clock.sleep_for(std::chrono::seconds(3));
  // The keystroke only asks the focused window to paste: the paste happens once that window has
  // fetched the text from us, so success is told only then.
  std::string error;
  // The fetch is awaited only after a successful inject; a failed paste reports its own error at
  // once.
  if (auto ok = inject(text); !ok) error = ok.error();
  else if (!taken(kPasteFetchWait))
    error = "no window asked for the text within " + std::to_string(kPasteFetchWait.count()) +
            " seconds of the paste keystroke (is a text field focused?)";
  if (error.empty()) std::fprintf(err, "[voxlane] Injection OK\n");
  else std::fprintf(err, "[voxlane] Injection ERROR: %s\n", error.c_str());
  std::fflush(err);
  return error.empty() ? 0 : 1;
}

bool permissions_forced_off() {
  const char* v = std::getenv("VOXLANE_FORCE_NO_PERMISSIONS");
  // The null check comes first: a string_view must not be built from a null pointer.
  return v && std::string_view(v) == "1";
}

// The order is the precedence: without a token the answer is Login, even with forced_off set.
FirstWindow choose_first_window(bool has_token, bool onboarding_completed, bool forced_off) {
  if (!has_token) return FirstWindow::Login;
  if (!onboarding_completed) return FirstWindow::Setup;
  if (forced_off) return FirstWindow::SetupFromStep2;
  return FirstWindow::NormalFlow;
}

std::string args_for_log(std::span<const std::string> args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    const std::string shown = args[i].starts_with("voxlane://") ? loggable_link(args[i]) : args[i];
    out += '"';
    // Unsigned, so UTF-8 bytes from 0x80 up are not taken for negative values below 0x20 and
    // escaped.
    for (const unsigned char c : shown) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            char buf[12];
            std::snprintf(buf, sizeof buf, "\\u{%x}", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    out += '"';
  }
  return out + "]";
}

}  // namespace voxlane::core
