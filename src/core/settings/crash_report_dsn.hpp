#pragma once
#include <string_view>

namespace vellomire::build {

// The crash-report connection string of this executable: the shipped app's comes from the
// VELLOMIRE_CRASH_REPORT_DSN build setting (src/app/crash_report_dsn.cpp.in), and nothing else
// is compiled in beside it. Each executable that starts the app links exactly one definition.
std::string_view crash_report_dsn();

}  // namespace vellomire::build
