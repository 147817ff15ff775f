// The floor under `vellomire-desktop channel`: an executable that links only the libraries a
// channel run uses (the C++ runtime, and fmt and spdlog for the logger) and exits at once. What
// the command line takes beyond this is the app's own doing: its own code, the libraries it
// links for other runs, and the symbols it exports for its modules.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

// Named, so that a linker that drops unused libraries keeps both.
[[maybe_unused]] std::string (*volatile kFormat)(fmt::string_view,
                                                 fmt::format_args) = &fmt::vformat;
[[maybe_unused]] auto* volatile kLogger = &spdlog::default_logger_raw;

int main() {
  return 0;
}
