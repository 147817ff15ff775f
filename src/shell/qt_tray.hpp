#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/desktop/activation_token.hpp"
#include "core/desktop/shell.hpp"
#include "shell/tray_timings.hpp"

namespace vellomire::shell {

// The tray half of the Qt shell: menu objects and the status-bar icon. Main thread only.
class QtTray {
 public:
  // `headless`: no display exists; icons are kept (so lookups and rebuilds work) but never shown.
  // `tokens`: where the activation tokens that panels hand the icons go.
  explicit QtTray(bool headless, TrayTimings timings = {},
                  desktop::ActivationTokenSlot* tokens = nullptr);
  ~QtTray();
  QtTray(const QtTray&) = delete;
  QtTray& operator=(const QtTray&) = delete;

  Result<std::shared_ptr<desktop::MenuItem>> make_item(std::string id, std::string label);
  Result<std::shared_ptr<desktop::CheckMenuItem>> make_check_item(std::string id, std::string label,
                                                                  bool checked);
  Result<std::shared_ptr<desktop::Menu>> make_menu(
      std::vector<std::shared_ptr<desktop::MenuItem>> items);
  Result<> create_tray_icon(desktop::TrayIconOptions options);
  std::shared_ptr<desktop::TrayIcon> tray_icon(std::string_view id);

  // Icons waiting for a panel to appear before they are shown.
  [[nodiscard]] bool waiting_for_panel() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellomire::shell
