#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vellomire::updates {

// A release can be offered to a share of installations first. Each installation draws a number
// in [0, 1) once and keeps it in its state folder; a periodic check offers a release only when
// that number lies below the release's share. The file holds nothing but the number.
inline constexpr std::string_view kRolloutNumberFile = "update-rollout-number";

// A number in [0, 1), uniformly distributed, from the system's random source. Fails only when
// the system gives no random bytes.
Result<double> draw_rollout_number();

// Reads a kept number: a decimal in [0, 1) on one line. Anything else is none.
std::optional<double> parse_rollout_number(std::string_view text);
std::string format_rollout_number(double number);

// This installation's number, kept in `state_folder`. A missing file gets a new number; one
// that cannot be read as a number (broken, huge, not a regular file) is replaced by a new
// number, with one warning. The file is written whole at once, readable by this user only.
// Without a state folder, or when the number cannot be kept, the drawn number serves this run.
double installation_rollout_number(const std::filesystem::path& state_folder);

// Whether an installation with `number` is offered a release with the share `rollout`.
bool offered_in_rollout(double number, double rollout);

// "5", "12.5": the share as the log shows it, in percent.
std::string rollout_percent_text(double rollout);

}  // namespace vellomire::updates
