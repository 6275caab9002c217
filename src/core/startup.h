#pragma once
// Pieces of start-up that decide without side effects: the injection self-test, the choice of the
// first window, and the argument list as log lines show it.
#include <chrono>
#include <cstdio>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/clock.h"

namespace voxlane::core {

// "--test-inject" as the first argument after the program path, exactly.
bool is_injection_self_test(std::span<const std::string> args);

// Pastes the third argument (else a built-in Japanese sample) into the focused window after 3 s,
// then waits (at most kPasteFetchWait) until the text was fetched, printing progress and outcome to
// `err`. Returns the exit code: 0 once the text was fetched, 1 when the paste failed or nothing
// asked for the text.
using InjectFn = std::function<std::expected<void, std::string>(std::string_view text)>;
// Whether the pasted text was fetched (or handed on) within the time given.
using TextTakenFn = std::function<bool(std::chrono::milliseconds)>;
inline constexpr std::chrono::seconds kPasteFetchWait{5};
int run_injection_self_test(std::span<const std::string> args, const InjectFn& inject, const TextTakenFn& taken,
                            Clock& clock, std::FILE* err);

// VOXLANE_FORCE_NO_PERMISSIONS is exactly "1".
bool permissions_forced_off();

enum class FirstWindow {
  Login,           // no session token
  Setup,           // signed in, setup not finished
  SetupFromStep2,  // signed in, setup finished, permissions forced off
  NormalFlow,
};
FirstWindow choose_first_window(bool has_token, bool onboarding_completed, bool forced_off);

// The argument list in debug form (["a", "b"], quotes and backslashes escaped), with every link
// of the program's scheme shown with its query masked, where the session token travels.
std::string args_for_log(std::span<const std::string> args);

}  // namespace voxlane::core
