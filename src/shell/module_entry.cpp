/*
 * The C-named entry the executable looks up; release passes ownership to the caller.
 */
#include "shell/module_entry.hpp"

extern "C" vellomire::LoopShell* vellomire_make_tray_shell(
    int* argc, char** argv, const vellomire::shell::TrayShellParts* parts) {
  return vellomire::shell::make_tray_shell(*argc, argv, *parts).release();
}
