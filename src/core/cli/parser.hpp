#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/cli/arg_matches.hpp"
#include "core/result.hpp"

namespace vellomire::cli {

struct ProgramInfo {
  std::string name;
  std::string version;
};

// Parses `argv` (program name first) against the declarative schema: subcommands with
// positional arguments ("index", "required", "possibleValues"). Problems come back as
// "failed to parse arguments: " and the parser's description.
Result<ArgMatches> parse_command_line(const nlohmann::json& schema, const ProgramInfo& program,
                                      const std::vector<std::string>& argv);

}  // namespace vellomire::cli
