// The floor under `vellomire-desktop channel`: an executable that links only the libraries a
// channel run uses (the C++ runtime, and fmt for the log lines; the logger's spdlog parts are
// compiled in) and exits at once. What the command line takes beyond this is the app's own
// doing: its own code, the libraries it links for other runs, and the symbols it exports for
// its modules.
#include <fmt/format.h>

// Named, so that a linker that drops unused libraries keeps it.
[[maybe_unused]] std::string (*volatile kFormat)(fmt::string_view,
                                                 fmt::format_args) = &fmt::vformat;

int main() {
  return 0;
}
