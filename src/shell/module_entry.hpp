#pragma once
#include "shell/tray_app.hpp"

// How the executable reaches the tray shell inside the shell module, which it loads only when the
// command line asked for nothing else. Both sides are built from the same tree in one build.
namespace vellomire::shell {
inline constexpr const char* kTrayShellEntryName = "vellomire_make_tray_shell";
// The shell, to be owned by the caller; null without a display.
using TrayShellEntry = LoopShell* (*)(int* argc, char** argv, const TrayShellParts* parts);
}  // namespace vellomire::shell

extern "C" vellomire::LoopShell* vellomire_make_tray_shell(
    int* argc, char** argv, const vellomire::shell::TrayShellParts* parts);
