#pragma once
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace vellomire::cli {

// One argument as the parser saw it: `value` holds a string when the argument was given.
struct ArgData {
  std::optional<std::string> value;
};

struct ArgMatches;

struct SubcommandMatches {
  std::string name;
  std::shared_ptr<ArgMatches> matches;
};

// What the parser found. A help request arrives as the argument "help" whose value is the
// rendered help text; a version request as the argument "version" without a value.
struct ArgMatches {
  std::map<std::string, ArgData> args;
  std::optional<SubcommandMatches> subcommand;

  // The string value of `name`, if it was given.
  [[nodiscard]] std::optional<std::string> value_of(const std::string& name) const {
    auto it = args.find(name);
    if (it == args.end()) return std::nullopt;
    return it->second.value;
  }
};

}  // namespace vellomire::cli
