#pragma once
// What each window's page may ask of native code: the page commands and the shell's built-in
// operations that its own page uses. Everything else is refused in that window. Fixed at build
// time; read-only, so it is checked from any thread without locking.
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace voxlane::app {

class WindowPermissions {
 public:
  explicit WindowPermissions(std::map<std::string, std::set<std::string, std::less<>>, std::less<>> grants)
      : grants_(std::move(grants)) {}
  // True when the window `label` may call `name` (a page command or a built-in operation).
  bool allows(std::string_view label, std::string_view name) const;
  // Every name granted to at least one window.
  std::set<std::string, std::less<>> all_names() const;
  const std::set<std::string, std::less<>>* grants_of(std::string_view label) const;

 private:
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> grants_;
};

// The program's table: windows "pill", "dashboard", "login" and "setup".
WindowPermissions build_window_permissions();

}  // namespace voxlane::app
