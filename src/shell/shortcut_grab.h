#pragma once
// The global shortcut grabbed from the X server: the key grab on the root window (with every
// lock-key variant) and the filter that turns its key presses into calls. Main thread.
#include <gdk/gdk.h>

#include <functional>
#include <string>
#include <vector>

#include "shell/services.h"
#include "shell/shell.h"

namespace voxlane::shell {

class ShortcutGrabs {
 public:
  ShortcutGrabs() = default;
  // Removes the key filter (the grabs end with the display connection).
  ~ShortcutGrabs();
  ShortcutGrabs(const ShortcutGrabs&) = delete;
  ShortcutGrabs& operator=(const ShortcutGrabs&) = delete;

  // Grabs `accelerator` ("Ctrl+Shift+Space") on the root window; `on_press` runs on each press.
  Status grab(const std::string& accelerator, std::function<void()> on_press);

 private:
  struct Shortcut {
    Accelerator acc;
    int keycode = 0;
    std::function<void()> on_press;
  };
  static GdkFilterReturn key_filter(GdkXEvent* xevent, GdkEvent*, gpointer data);

  std::vector<Shortcut> shortcuts_;
  bool filter_installed_ = false;
};

}  // namespace voxlane::shell
