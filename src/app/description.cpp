/*
 * Assembles the constant description of the application and checks its one parsed value, the
 * version. The thread wrapper runs the assembly on a stack of the requested size, and the assembly
 * passes the compiled-in version through the parser. A refused version travels as an error value,
 * then as an exception, and ends as an error value again for the wrapper's caller.
 */
#include "app/description.h"

#include <charconv>
#include <exception>
#include <optional>
#include <stdexcept>

#include "app/app_config.h"
#include "common/thread.h"
#include "common/version.h"

namespace voxlane::app {

std::expected<Version, std::string> parse_version(std::string_view text) {
  Version v;
  v.text = std::string(text);
  unsigned* parts[] = {&v.major, &v.minor, &v.patch};
  std::string_view rest = text;
  for (int i = 0; i < 3; ++i) {
    auto dot = i < 2 ? rest.find('.') : rest.size();
    if (dot == std::string_view::npos) return std::unexpected("version needs three numbers: " + v.text);
    std::string_view num = rest.substr(0, dot);
    // A lone "0" passes and "01" does not; "1.2." leaves an empty third part and fails here.
    if (num.empty() || (num.size() > 1 && num[0] == '0')) return std::unexpected("bad version number in " + v.text);
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), *parts[i]);
    // A number too large for unsigned sets `ec`; trailing characters, as in "3-beta", leave `p`
    // short of the end.
    if (ec != std::errc() || p != num.data() + num.size()) return std::unexpected("bad version number in " + v.text);
    rest = dot < rest.size() ? rest.substr(dot + 1) : std::string_view{};
  }
  return v;
}

GeneratedContext build_generated_context() {
  GeneratedContext c;
  c.product_name = "voxlane";
  c.package_name = "voxlane";
  c.identifier = "com.tarnwell.voxlane";
  c.description = "Voice-to-Text Desktop Input Tool";
  auto version = parse_version(voxlane::kVersion);
  if (!version) throw std::runtime_error(version.error());
  c.version = std::move(*version);
  c.deep_link_schemes = {"voxlane"};
  c.update_endpoints = {std::string(config::kUpdateOrigin) + "/update/{{target}}/{{current_version}}"};
  c.update_public_key = config::kUpdatePublicKey;
  c.global_bridge = true;
  // Only the address is kept, so copies of the description share one asset table.
  c.assets = &frontend_assets();
  c.default_window_icon_png = generated::window_icon_png;
  c.tray_icon_png = generated::tray_icon_png;
  c.permissions = build_window_permissions();
  return c;
}

std::expected<GeneratedContext, ContextError> build_generated_context_on_own_thread(std::size_t stack_size) {
  std::optional<GeneratedContext> result;
  std::string error;
  // The lambda writes to this function's locals by reference, which is sound only because the call
  // waits for the thread to finish.
  const bool started = threads::run_with_stack_size("generated-context-creation", stack_size, [&] {
    try {
      result = build_generated_context();
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown failure";
    }
  });
  if (!started)
    return std::unexpected(ContextError{BuildFailure::ThreadNotStarted, "unable to create thread with 8MiB stack"});
  if (!result) return std::unexpected(ContextError{BuildFailure::AssemblyFailed, error});
  return std::move(*result);
}

}  // namespace voxlane::app
