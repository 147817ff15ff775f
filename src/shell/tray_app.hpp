#pragma once
#include "platform/run_parts.hpp"

namespace vellomire::shell {

// What start-up made before the tray app.
using TrayAppParts = platform::RunParts;

// The tray application: Qt event loop on this (the main) thread, set-up once the loop runs,
// and the exit path after it ended (the server stopped, the instance's socket closed, the
// restart started). Returns the exit status with Qt's application object still in place: the
// caller ends the process once its own objects are gone, with std::_Exit, never by returning
// from main (the libraries' static destructors would run beside a live application).
int run_tray_app(int argc, char** argv, TrayAppParts parts);

}  // namespace vellomire::shell
