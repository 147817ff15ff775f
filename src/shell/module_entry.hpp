#pragma once
#include "shell/tray_app.hpp"

// How the executable reaches the tray app inside the shell module, which it loads only when the
// command line asked for nothing else. Both sides are built from the same tree in one build.
namespace vellomire::shell {
inline constexpr const char* kTrayAppEntryName = "vellomire_run_tray_app";
using TrayAppEntry = int (*)(int argc, char** argv, const TrayAppParts* parts);
}  // namespace vellomire::shell

extern "C" int vellomire_run_tray_app(int argc, char** argv,
                                      const vellomire::shell::TrayAppParts* parts);
