#include "shell/module_entry.hpp"

extern "C" int vellomire_run_tray_app(int argc, char** argv,
                                      const vellomire::shell::TrayAppParts* parts) {
  return vellomire::shell::run_tray_app(argc, argv, *parts);
}
