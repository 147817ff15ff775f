#pragma once
#include <optional>
#include <ostream>

#include "core/cli/arg_matches.hpp"
#include "core/prefs/preferences.hpp"
#include "core/result.hpp"

namespace vellomire::cli {

// Writes the help text and a line break when `args` holds a non-empty "help"; says whether it did.
bool print_help_if_present(const std::map<std::string, ArgData>& args, std::ostream& out);

// Answers the command line. Returns the exit status when the process is to end now, or none
// when the tray application is to start.
std::optional<int> handle_cli(const Result<ArgMatches>& parsed, const prefs::Preferences& prefs,
                              std::ostream& out, std::ostream& err);

}  // namespace vellomire::cli
