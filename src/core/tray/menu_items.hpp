#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace vellomire::tray {

// Item identifiers: the contract between the menu and the dispatcher of selections.
inline constexpr std::string_view kOpenId = "open";
inline constexpr std::string_view kAutostartId = "autostart";
inline constexpr std::string_view kCheckUpdatesId = "check_updates";
inline constexpr std::string_view kInstallUpdateId = "install_update";
inline constexpr std::string_view kQuitId = "quit";

inline constexpr std::string_view kOpenLabel = "Open";
inline constexpr std::string_view kAutostartLabel = "Start on Boot";
inline constexpr std::string_view kCheckUpdatesLabel = "Check for Updates";
inline constexpr std::string_view kQuitLabel = "Quit";

// The version goes in exactly as the self-updater reported it.
std::string update_available_label(std::string_view version);
// "Downloading v2026.46.0… 42%"; without an announced length, no percentage.
std::string downloading_label(std::string_view version, std::optional<int> percent);

}  // namespace vellomire::tray
