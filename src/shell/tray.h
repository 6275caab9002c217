#pragma once
// The tray icon: the indicator (a StatusNotifier item), its XEmbed icon while no StatusNotifier
// host shows it, where the icon is on screen, its menu and tooltip, and the icon's image file in
// the runtime folder. Main thread, but for remove_image().
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace voxlane::shell {

class Tray {
 public:
  Tray() = default;
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Writes the image and shows the icon of `identifier` with its menu; `on_menu` hears the id of
  // each item chosen.
  Status create(const std::string& identifier, std::span<const unsigned char> png, const std::string& tooltip,
                const std::vector<TrayItem>& menu, std::function<void(const std::string& id)> on_menu);
  bool exists() const { return indicator_ != nullptr; }
  // Whether a StatusNotifier host or an XEmbed system tray shows the icon.
  bool shown();
  Status set_menu(const std::vector<TrayItem>& menu);
  Status set_tooltip(const std::string& tooltip);
  // Removes the image file (any thread; the program removes it as it ends).
  void remove_image();

  // The indicator made its XEmbed icon (`icon`) or dropped it (nullptr).
  void fallback_changed(GtkStatusIcon* icon);

  static constexpr const char* kIndicatorKey = "voxlane-shell";  // the indicator's data: its Tray

 private:
  enum class Place { Unsettled, Host, SystemTray, Nowhere };
  GtkWidget* build_menu(const std::vector<TrayItem>& items);
  Place place();
  void report();
  static void on_connection(AppIndicator*, gboolean connected, gpointer data);
  static void on_embedded(GObject*, GParamSpec*, gpointer data);

  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::function<void(const std::string&)> on_menu_;
  bool host_ = false;                 // a StatusNotifier host shows the icon
  GtkStatusIcon* fallback_ = nullptr;  // the indicator's XEmbed icon while it has no host
  std::optional<Place> logged_;       // where the icon was last said to be
  std::mutex image_mu_;               // guards image_
  std::filesystem::path image_;       // the icon's file, removed when the program ends
};

}  // namespace voxlane::shell
