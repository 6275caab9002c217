#pragma once
// One real GtkShell per test process, serving the test pages of tests/integration/shell/pages from
// a table packed like the program's own, with a small command table whose "report" command lets
// pages hand their observations to the test.
#include <glib.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/assets.h"
#include "shell/gtk_shell.h"
#include "shell/operations.h"

namespace voxlane::app::generated {
extern const AssetTable shell_test_pages;
}

namespace voxlane::shell::testing {

using nlohmann::json;

class Harness {
 public:
  static Harness& get() {
    static Harness h;
    return h;
  }

  GtkShell& shell() { return *shell_; }

  // Runs the main loop until `pred` holds or `ms` have passed.
  bool pump_until(const std::function<bool()>& pred, int ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  void pump_for(int ms) {
    pump_until([] { return false; }, ms);
  }

  // The first report matching `pred` (waiting for it), removed from the list.
  std::optional<json> take_report(const std::function<bool(const json&)>& pred, int ms = 15000) {
    std::optional<json> found;
    pump_until(
        [&] {
          std::lock_guard lk(mu_);
          for (auto it = reports_.begin(); it != reports_.end(); ++it)
            if (pred(*it)) {
              found = *it;
              reports_.erase(it);
              return true;
            }
          return false;
        },
        ms);
    return found;
  }
  std::optional<json> take_report(const std::string& kind, const std::string& label, int ms = 15000) {
    return take_report([&](const json& r) { return r.value("kind", "") == kind && r.value("label", "") == label; }, ms);
  }
  std::vector<json> reports() {
    std::lock_guard lk(mu_);
    return reports_;
  }

  // Creates a window and waits until its page says it is ready (pages that report "ready").
  bool open(const WindowDef& def, bool wait_ready = true) {
    if (!shell_->create_window(def)) return false;
    return !wait_ready || take_report("ready", def.label).has_value();
  }

  bool async_ran_off_main() const { return async_off_main_; }
  // Where the shell keeps the autostart entry during the tests (a private temporary folder).
  const std::string& config_home() const { return config_home_; }

 private:
  Harness() {
    static const app::FrontendAssets pages(app::generated::shell_test_pages);
    ShellConfig c;
    c.app_name = "voxlane";
    c.version = "0.7.11";
    c.identifier = "com.tarnwell.voxlane.test";
    c.deep_link_schemes = {"voxlane"};
    c.serve = [](std::string_view path) -> std::optional<ServedPage> {
      auto s = app::serve_asset(pages, path);
      if (!s) return std::nullopt;
      return ServedPage{s->content_type, s->body};
    };
    // Every test window may use the test commands and the shell's operations, except "forbidden";
    // the window "locked" may only report.
    c.allows = [](std::string_view label, std::string_view name) {
      if (label == "locked") return name == "report" || name == op::kEventListen;
      return name != "forbidden";
    };
    c.commands["echo"] = {[](const json& args, const CallContext&) -> CommandResult { return args; }};
    c.commands["bytes"] = {[](const json& args, const CallContext& ctx) -> CommandResult {
      return json{{"bytes", ctx.raw_bytes}, {"args", args}};
    }};
    c.commands["fail"] = {[](const json&, const CallContext&) -> CommandResult { return std::unexpected("boom"); }};
    c.commands["forbidden"] = {[](const json&, const CallContext&) -> CommandResult { return json("ran"); }};
    const auto main_id = std::this_thread::get_id();
    c.commands["slow"] = {[this, main_id](const json& args, const CallContext& ctx) -> CommandResult {
                            std::this_thread::sleep_for(std::chrono::milliseconds(args.value("ms", 10)));
                            async_off_main_ = std::this_thread::get_id() != main_id;
                            return json("slow done in " + ctx.label);
                          },
                          true};
    c.commands["report"] = {[this](const json& args, const CallContext&) -> CommandResult {
      std::lock_guard lk(mu_);
      reports_.push_back(args);
      return json(nullptr);
    }};
    // Asynchronous commands run on threads of their own (the program runs them on its executor).
    c.async_runner = [](std::function<void()> task) {
      std::thread(std::move(task)).detach();
      return true;
    };
    c.argv = {"voxlane-test", "voxlane://callback?nonce=first", "--flag", "https://example.com/"};
    c.autostart_name = "voxlane";
    char tmpl[] = "/tmp/voxlane-shell-test.XXXXXX";
    if (::mkdtemp(tmpl)) config_home_ = tmpl;
    c.config_home = config_home_;
    auto s = GtkShell::create(std::move(c));
    if (!s) {
      std::fprintf(stderr, "cannot start the shell: %s\n", s.error().c_str());
      std::abort();
    }
    shell_ = std::move(*s);
  }

  std::unique_ptr<GtkShell> shell_;
  std::string config_home_;
  std::mutex mu_;
  std::vector<json> reports_;
  std::atomic<bool> async_off_main_{false};
};

// Output of a shell command (trimmed), or nothing when it failed.
inline std::optional<std::string> run(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int rc = ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  if (rc != 0) return std::nullopt;
  return out;
}

// Top-left corner of a window's client area on the screen.
inline std::optional<std::pair<int, int>> client_origin(unsigned long xid) {
  auto info = run("xwininfo -id " + std::to_string(xid));
  if (!info) return std::nullopt;
  int x = 0, y = 0;
  auto px = info->find("Absolute upper-left X:"), py = info->find("Absolute upper-left Y:");
  if (px == std::string::npos || py == std::string::npos) return std::nullopt;
  std::sscanf(info->c_str() + px, "Absolute upper-left X: %d", &x);
  std::sscanf(info->c_str() + py, "Absolute upper-left Y: %d", &y);
  return std::pair{x, y};
}

}  // namespace voxlane::shell::testing
