#include "core/cli/handle_cli.hpp"

#include <cerrno>

#include "core/logging/log.hpp"
#include "core/os_error.hpp"

namespace vellomire::cli {
namespace {

// Standard output as the command line answers on it. A write that fails (a full disk, a pipe
// whose reader has gone) must not end as a success, so the first failure and its reason are
// kept for the caller.
class Answer {
 public:
  explicit Answer(std::ostream& out) : out_(out) {}

  void line(std::string_view text) {
    if (error_) return;
    errno = 0;
    out_ << text << '\n' << std::flush;
    if (!out_) error_ = errno != 0 ? os_error_text(errno) : std::string("write failed");
  }
  [[nodiscard]] const std::optional<std::string>& error() const { return error_; }

 private:
  std::ostream& out_;
  std::optional<std::string> error_;
};

int answer_feature(const ArgMatches& sub, const prefs::Preferences& prefs, Answer& out,
                   std::ostream& err) {
  std::string name = sub.value_of("name").value_or("");
  if (auto value = sub.value_of("value")) {
    auto path = prefs.write_experimental_feature(name, *value);
    if (!path) {
      err << "Failed to write experimental feature: " << path.error() << '\n' << std::flush;
      return 1;
    }
    // The value first; the log line follows it on standard output.
    out.line(*value);
    log::info(log::kCli, "Wrote experimental feature {}={} to {}", name, *value, path->string());
    return 0;
  }
  out.line(prefs.is_experimental_feature_enabled(name) ? "enabled" : "disabled");
  return 0;
}

int answer_channel(const ArgMatches& sub, const prefs::Preferences& prefs, Answer& out,
                   std::ostream& err) {
  if (auto value = sub.value_of("value")) {
    auto path = prefs.write_release_channel(*value);
    if (!path) {
      err << "Failed to write release channel: " << path.error() << '\n' << std::flush;
      return 1;
    }
    out.line(*value);
    log::info(log::kCli, "Wrote release channel {} to {}", *value, path->string());
    return 0;
  }
  // Read first: warnings about the file reach standard output before the answer.
  std::string channel = prefs.read_release_channel();
  out.line(channel);
  return 0;
}

bool help_in(const std::map<std::string, ArgData>& args, Answer& out) {
  auto it = args.find("help");
  if (it == args.end() || !it->second.value || it->second.value->empty()) return false;
  out.line(*it->second.value);
  return true;
}

std::optional<int> answer(const ArgMatches& parsed, const prefs::Preferences& prefs, Answer& out,
                          std::ostream& err) {
  if (help_in(parsed.args, out)) return 0;
  if (!parsed.subcommand) return std::nullopt;
  const auto& sub = *parsed.subcommand;
  if (help_in(sub.matches->args, out)) return 0;
  if (sub.name == "feature") return answer_feature(*sub.matches, prefs, out, err);
  if (sub.name == "channel") return answer_channel(*sub.matches, prefs, out, err);
  return std::nullopt;
}

}  // namespace

bool print_help_if_present(const std::map<std::string, ArgData>& args, std::ostream& out) {
  Answer answer(out);
  return help_in(args, answer);
}

std::optional<int> handle_cli(const Result<ArgMatches>& parsed, const prefs::Preferences& prefs,
                              std::ostream& out, std::ostream& err) {
  if (!parsed) {
    err << parsed.error() << '\n' << std::flush;
    return 1;
  }
  Answer stdout_answer(out);
  auto status = answer(*parsed, prefs, stdout_answer, err);
  if (status == 0 && stdout_answer.error()) {
    err << "Failed to write to standard output: " << *stdout_answer.error() << '\n' << std::flush;
    return 1;
  }
  return status;
}

}  // namespace vellomire::cli
