#pragma once
#include <filesystem>
#include <memory>

#include "core/app/loop_shell.hpp"
#include "core/settings/manifest.hpp"
#include "platform/display_probe.hpp"
#include "platform/user_folders.hpp"

namespace vellomire::shell {

// What the tray shell needs of start-up's parts, which outlive it.
struct TrayShellParts {
  const settings::Manifest& manifest;
  const platform::UserEnvironment& env;
  // The installed executable; the bundle is its folder.
  const std::filesystem::path& executable;
  // The display variables and the probes start-up asked (they remember their answers).
  const platform::DisplayEnvironment& display_env;
  const platform::DisplayProbes& display_probes;
};

// The tray shell: Qt's application and event loop on this (the main) thread, the tray icon, the
// exit signals, the instance socket served on the loop. None when Qt finds no display it can
// open: the run then goes on without Qt. Qt's application object is never deleted and keeps
// `argc` and `argv`, which must stay valid until the process ends; the caller ends it with
// std::_Exit, never by returning from main (the libraries' static destructors would run beside
// a live application).
std::unique_ptr<LoopShell> make_tray_shell(int& argc, char** argv, const TrayShellParts& parts);

}  // namespace vellomire::shell
