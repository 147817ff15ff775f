// The crash-test bundle's connection string: named by the test that starts the app, so that
// its receiver can listen on a port the kernel picks (fixed ports collide on a shared machine)
// and so that one test executable covers the valid, malformed and empty cases. The shipped
// app's string is compiled in (src/app/crash_report_dsn.cpp.in) and reads no environment.
#include <cstdlib>

#include "core/settings/crash_report_dsn.hpp"

namespace vellomire::build {

std::string_view crash_report_dsn() {
  const char* dsn = std::getenv("VELLOMIRE_TEST_CRASH_REPORT_DSN");
  return dsn ? dsn : "";
}

}  // namespace vellomire::build
