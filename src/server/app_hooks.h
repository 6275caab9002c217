#pragma once
#include <functional>
#include <string>

#include "common/events.h"

namespace voxlane::server {

// What the server services need of the application besides sending events: the core and the shell
// implement it; tests record the calls.
class AppHooks : public EventSink {
 public:
  // Replaces the activity list with the current user's transcript-log entries of the last 7 days.
  virtual void reload_activity_from_transcripts() = 0;
  // Empties the shared activity list.
  virtual void clear_activity_log() = 0;
  virtual bool window_exists(const std::string& label) = 0;
  virtual void close_window(const std::string& label) = 0;
  // Starts the work after a sign-in (setup wizard or normal flow) on a thread of its own.
  virtual void start_after_login() = 0;
  // Runs `task` on the shell's asynchronous runtime without waiting for it.
  virtual void spawn(std::function<void()> task) = 0;
  // Ends the process with `code` (the update installer has started).
  virtual void exit_process(int code) = 0;
};

}  // namespace voxlane::server
