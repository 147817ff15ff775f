#include "core/cli/handle_cli.hpp"

#include "core/logging/log.hpp"

namespace vellomire::cli {
namespace {

int answer_feature(const ArgMatches& sub, const prefs::Preferences& prefs, std::ostream& out,
                   std::ostream& err) {
  std::string name = sub.value_of("name").value_or("");
  if (auto value = sub.value_of("value")) {
    auto path = prefs.write_experimental_feature(name, *value);
    if (!path) {
      err << "Failed to write experimental feature: " << path.error() << '\n' << std::flush;
      return 1;
    }
    // The value first; the log line follows it on standard output.
    out << *value << '\n' << std::flush;
    log::info(log::kCli, "Wrote experimental feature {}={} to {}", name, *value, path->string());
    return 0;
  }
  out << (prefs.is_experimental_feature_enabled(name) ? "enabled" : "disabled") << '\n'
      << std::flush;
  return 0;
}

int answer_channel(const ArgMatches& sub, const prefs::Preferences& prefs, std::ostream& out,
                   std::ostream& err) {
  if (auto value = sub.value_of("value")) {
    auto path = prefs.write_release_channel(*value);
    if (!path) {
      err << "Failed to write release channel: " << path.error() << '\n' << std::flush;
      return 1;
    }
    out << *value << '\n' << std::flush;
    log::info(log::kCli, "Wrote release channel {} to {}", *value, path->string());
    return 0;
  }
  // Read first: warnings about the file reach standard output before the answer.
  std::string channel = prefs.read_release_channel();
  out << channel << '\n' << std::flush;
  return 0;
}

}  // namespace

bool print_help_if_present(const std::map<std::string, ArgData>& args, std::ostream& out) {
  auto it = args.find("help");
  if (it == args.end() || !it->second.value || it->second.value->empty()) return false;
  out << *it->second.value << '\n' << std::flush;
  return true;
}

std::optional<int> handle_cli(const Result<ArgMatches>& parsed, const prefs::Preferences& prefs,
                              std::ostream& out, std::ostream& err) {
  if (!parsed) {
    err << parsed.error() << '\n' << std::flush;
    return 1;
  }
  if (print_help_if_present(parsed->args, out)) return 0;
  if (!parsed->subcommand) return std::nullopt;
  const auto& sub = *parsed->subcommand;
  if (print_help_if_present(sub.matches->args, out)) return 0;
  if (sub.name == "feature") return answer_feature(*sub.matches, prefs, out, err);
  if (sub.name == "channel") return answer_channel(*sub.matches, prefs, out, err);
  return std::nullopt;
}

}  // namespace vellomire::cli
