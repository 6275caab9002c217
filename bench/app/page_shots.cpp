// Screenshots of the four pages and of the pill in each display state, taken through the real
// shell with the program's own assets and window definitions, for comparing the look of the pages
// before and after a change to how they are rendered. Animations are frozen at a fixed instant and
// the waveform and processing word are fixed, so two runs of the same build give the same pictures.
// The pill is shot over a striped backdrop: under a compositing manager its corners must show the
// backdrop. Run inside scripts/test-env (start a compositor first to check transparency):
//   page_shots OUT_DIR
// then compare two folders with `compare -metric AE a.png b.png null:`.
#include <glib.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "app/description.h"
#include "core/windows/pill.h"
#include "core/windows/windows.h"
#include "shell/gtk_shell.h"
#include "shell/operations.h"

using namespace voxlane;
namespace fs = std::filesystem;

namespace {

// Served as /shot.js and added to every page: freezes what moves when the tool asks.
constexpr const char* kFreezeScript = R"JS(
(() => {
  const bridge = window.__VOXLANE__;
  if (!bridge) return;
  addEventListener('load', () => requestAnimationFrame(() => bridge.invoke('shot_ready')));
  bridge.listen('shot-freeze', (e) => {
    const at = e.payload.at;
    if (typeof waveSamples !== 'undefined') {
      const now = 100000;
      performance.now = () => now;
      const levels = [0.1, 0.4, 0.8, 0.3, 1, 0.6, 0.2, 0.9, 0.5, 0];
      waveSamples = Array.from({ length: 41 }, (_, i) => ({ t: now - (40 - i) * 100, v: levels[i % 10] }));
    }
    if (typeof stopSymbolCycle === 'function' && document.getElementById('pill').dataset.state === 'processing') {
      stopSymbolCycle();
      symbolLeft.textContent = symbolRight.textContent = '\u2733';
      shimmerText.textContent = 'Transcribing';
    }
    for (const a of document.getAnimations()) { a.pause(); a.currentTime = at; }
  });
})();
)JS";

void pump(int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until)
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// A full-screen backdrop of diagonal stripes, below every other window.
GtkWidget* backdrop() {
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
  gtk_window_set_keep_below(GTK_WINDOW(win), TRUE);
  gtk_window_set_accept_focus(GTK_WINDOW(win), FALSE);
  gtk_window_move(GTK_WINDOW(win), 0, 0);
  gtk_window_set_default_size(GTK_WINDOW(win), 1280, 800);
  g_signal_connect(win, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer) -> gboolean {
                     cairo_set_source_rgb(cr, 0.85, 0.55, 0.15);
                     cairo_paint(cr);
                     cairo_set_source_rgb(cr, 0.2, 0.45, 0.75);
                     cairo_set_line_width(cr, 6);
                     for (int x = -800; x < 1280; x += 24) {
                       cairo_move_to(cr, x, 0);
                       cairo_line_to(cr, x + 800, 800);
                     }
                     cairo_stroke(cr);
                     return TRUE;
                   }),
                   nullptr);
  gtk_widget_show_all(win);
  return win;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: page_shots OUT_DIR (inside scripts/test-env)\n");
    return 2;
  }
  const fs::path out = argv[1];
  fs::create_directories(out);
  const app::GeneratedContext ctx = app::build_generated_context();
  const app::FrontendAssets* assets = ctx.assets;
  const app::WindowPermissions permissions = ctx.permissions;

  shell::GtkShell* sh = nullptr;
  const shell::Point point{640, 420};  // the pill's bottom-centre
  auto place_pill = [&](bool expanded) {
    const shell::Size s = expanded ? core::pill::kExpanded : core::pill::kCompact;
    const double margin = expanded ? 40 : 0;
    (void)sh->set_window_size("pill", s);
    (void)sh->set_window_position("pill", {point.x - s.width / 2, point.y - s.height + margin});
  };

  shell::ShellConfig config;
  config.app_name = ctx.product_name;
  config.version = ctx.version.text;
  config.identifier = ctx.identifier + ".shots";
  config.serve = [assets](std::string_view path) -> std::optional<shell::ServedPage> {
    if (path == "/shot.js") return shell::ServedPage{"text/javascript", kFreezeScript};
    auto served = app::serve_asset(*assets, path);
    if (!served) return std::nullopt;
    std::string body = std::move(served->body);
    if (served->content_type.starts_with("text/html"))
      if (auto at = body.rfind("</body>"); at != std::string::npos)
        body.insert(at, "<script src=\"shot.js\"></script>\n");
    return shell::ServedPage{std::move(served->content_type), std::move(body)};
  };
  config.allows = [permissions](std::string_view label, std::string_view name) {
    return name == "shot_ready" || permissions.allows(label, name);
  };
  std::set<std::string> ready;  // labels whose page has loaded and painted
  config.commands["shot_ready"] = {[&](const nlohmann::json&, const shell::CallContext& c) -> shell::CommandResult {
    ready.insert(c.label);
    return nullptr;
  }};
  auto reply = [](nlohmann::json v) {
    return shell::Command{[v](const nlohmann::json&, const shell::CallContext&) -> shell::CommandResult { return v; }};
  };
  config.commands["cmd_get_config"] = reply(
      {{"api", {{"model", ""}, {"server_url", ""}}},
       {"behavior",
        {{"language", "en"}, {"input_device", nullptr}, {"mute_on_recording", false}, {"activation_key", "right-alt"}}},
       {"keyboard", {{"uses_altgr", false}, {"default_activation_key", "right-alt"}}}});
  config.commands["cmd_get_platform"] = reply("linux");
  config.commands["cmd_get_languages"] = reply(nlohmann::json::array({{"en", "English"}, {"de", "Deutsch"}}));
  config.commands["cmd_get_default_language"] = reply("en");
  config.commands["cmd_get_activity_log"] = reply(nlohmann::json::array());
  config.commands["cmd_get_dictionary"] = reply(nlohmann::json::array());
  config.commands["cmd_show_pill"] = {[&](const nlohmann::json&, const shell::CallContext&) -> shell::CommandResult {
    place_pill(false);
    return nullptr;
  }};
  config.commands["cmd_resize_pill_hover"] = {
      [&](const nlohmann::json&, const shell::CallContext&) -> shell::CommandResult {
        place_pill(true);
        return nullptr;
      }};
  config.commands["cmd_resize_pill_idle"] = config.commands["cmd_show_pill"];

  auto built = shell::GtkShell::create(std::move(config));
  if (!built) {
    std::fprintf(stderr, "page_shots: %s\n", built.error().c_str());
    return 1;
  }
  sh = built->get();
  GtkWidget* back = backdrop();
  pump(300);

  // Waits for the page's first painted frame after its load, then lets its entrance settle.
  auto wait_ready = [&](const std::string& label) {
    for (int i = 0; i < 300 && !ready.contains(label); ++i) pump(100);
    if (!ready.contains(label)) std::fprintf(stderr, "page_shots: %s never loaded\n", label.c_str());
    pump(1500);
    return ready.contains(label);
  };

  // The window's inner rectangle on the screen (xwininfo), as an import crop geometry.
  auto crop_of = [&](std::string_view label) {
    const std::string id = std::to_string(sh->x11_window(label));
    FILE* p = ::popen(("xwininfo -id " + id).c_str(), "r");
    int x = 0, y = 0, w = 0, h = 0;
    char line[256];
    while (p && std::fgets(line, sizeof line, p)) {
      std::sscanf(line, " Absolute upper-left X: %d", &x);
      std::sscanf(line, " Absolute upper-left Y: %d", &y);
      std::sscanf(line, " Width: %d", &w);
      std::sscanf(line, " Height: %d", &h);
    }
    if (p) ::pclose(p);
    return std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" + std::to_string(y);
  };
  auto shoot = [&](const std::string& name, const std::string& crop) {
    sh->emit("shot-freeze", {{"at", 900}});
    pump(400);
    const std::string file = (out / (name + ".png")).string();
    if (!run("import -window root -crop " + crop + " +repage " + file))
      std::fprintf(stderr, "no shot %s\n", name.c_str());
    else std::printf("%s\n", file.c_str());
  };

  // The focused pages, one at a time.
  for (auto def : {core::login_window_def(), core::setup_window_def("en"), core::dashboard_window_def()}) {
    def.centered = false;
    def.position = shell::Point{100, 60};
    if (!sh->create_window(def)) return 1;
    if (!wait_ready(def.label)) return 1;
    shoot(def.label, crop_of(def.label));
    (void)sh->close_window(def.label);
    pump(300);
  }

  // The pill in each display state, always shot as the expanded window's rectangle.
  const std::string pill_crop = "310x120+" + std::to_string(static_cast<int>(point.x - 155)) + "+" +
                                std::to_string(static_cast<int>(point.y - 80));
  run("xdotool mousemove 5 5");  // not over the pill: it would enlarge for the hover
  if (!sh->create_window(core::pill_window_def()) || !wait_ready("pill")) return 1;
  shoot("pill-idle", pill_crop);
  run("xdotool mousemove " + std::to_string(static_cast<int>(point.x)) + " " +
      std::to_string(static_cast<int>(point.y - 11)));
  pump(800);
  shoot("pill-hover", pill_crop);
  run("xdotool mousemove 5 5");
  pump(800);
  const std::vector<std::pair<std::string, nlohmann::json>> states = {
      {"push-to-talk", {"state-change", "push-to-talk"}},   {"hands-free", {"state-change", "hands-free"}},
      {"processing", {"state-change", "processing"}},       {"copied", {"clipboard-set", "Hello from voxlane"}},
      {"error", {"processing-error", "err:error.network"}},
  };
  for (const auto& [name, event] : states) {
    place_pill(true);
    sh->emit(event[0].get<std::string>(), event[1]);
    for (int i = 0; i < 8; ++i) {
      sh->emit("waveform-data", nlohmann::json::array({0.02, 0.05, 0.1, 0.04}));
      pump(60);
    }
    pump(500);
    shoot("pill-" + name, pill_crop);
  }
  gtk_widget_destroy(back);
  return 0;
}
