#pragma once
// The normal flow: the tray icon with its menu, the pill, the dashboard and the key monitor whose
// events drive the dictation. It starts once per process, at launch (signed in, setup done) or
// later, after a sign-in or when the setup wizard finishes.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "core/ports.h"
#include "core/recording/threads.h"
#include "core/windows/windows.h"
#include "shell/shell.h"
#include "store/config.h"

namespace voxlane::core {

// The tray menu in `language`: "dashboard", a separator, "quit".
std::vector<shell::TrayItem> tray_menu(std::string_view language);

struct NormalFlowDeps {
  shell::Shell* shell = nullptr;
  Windows* windows = nullptr;
  std::shared_ptr<KeyMonitorPort> keys;
  // The dictation's key threads and its fallback shortcut.
  std::function<void(const std::string& activation_key)> key_monitor_init_thread;
  std::function<void(KeyEventChannel::Receiver events)> key_handler_thread;
  std::function<void()> register_fallback_shortcut;
  // The tray's quit: restores the output, ends the recording and the process.
  std::function<void()> quit;
};

class NormalFlow {
 public:
  explicit NormalFlow(NormalFlowDeps deps);
  ~NormalFlow();  // joins the key-event threads (their queues must have closed)

  // At launch, on the main thread, with the settings read at start. The key monitor starts on the
  // thread "key-monitor-init".
  shell::Status start_on_launch(const Config& cfg);
  // After a sign-in or the setup wizard, on the calling worker thread: the key monitor starts here
  // and its events go to the thread "key-handler"; without it the fallback shortcut is registered.
  shell::Status start(const Config& cfg);
  bool started() const { return started_.load(); }

  void on_tray_menu(const std::string& id);
  // After the language setting changed: the tray's menu and tooltip in `language`, when there is
  // a tray (failures are logged; each of the two is replaced on its own).
  void retranslate_tray(const std::string& language);

 private:
  bool claim();
  shell::Status create_tray(const Config& cfg);
  shell::Status create_pill();

  NormalFlowDeps d_;
  std::atomic<bool> started_{false};
  TaskThreads key_threads_;
};

// The dictionary pull loop: 3 s after start, then every hour after the previous pull ended.
class DictionaryPullLoop {
 public:
  DictionaryPullLoop(std::shared_ptr<Clock> clock, std::function<void()> pull);
  ~DictionaryPullLoop();  // stops and joins
  // Starts the loop's thread; the error text when it cannot be started.
  std::optional<std::string> start();

 private:
  std::shared_ptr<Clock> clock_;
  std::function<void()> pull_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;  // guarded by mu_
  TaskThreads thread_;
};

}  // namespace voxlane::core
