#pragma once
#include <filesystem>

#include "core/result.hpp"
#include "shell/module_entry.hpp"

namespace vellomire::app {

// Loads the Qt shell module that lies beside `executable` and finds the tray shell's maker in it.
// Only the tray app pays for Qt: the command line never maps a Qt library. The module stays
// loaded for the rest of the process.
Result<shell::TrayShellEntry> load_tray_shell(const std::filesystem::path& executable);

// Whether the shell module lies beside `executable`, without loading it: a run without a display
// never maps it, yet a bundle that lost it is worth a warning all the same.
Result<> check_shell_module(const std::filesystem::path& executable);

}  // namespace vellomire::app
