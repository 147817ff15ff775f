#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "core/crash/report.hpp"
#include "core/result.hpp"

namespace vellomire::crash {

// An event that is no crash (a rolled-back update), kept in the folder of saved reports and sent
// with them by the app's next instance, under the same name pattern and the same tries:
//
//   vellomire event report 1
//   type UpdateRolledBack
//   message Update to version 2026.46.0 ...
//   ...                       (one "key value" line per field, "tag <name> <value>" per tag)
//   end
//
// Values are single lines: line breaks are written as spaces.
inline constexpr std::string_view kSavedEventMagic = "vellomire event report 1";

std::string format_saved_event(const CrashReport& report);
bool is_saved_event(std::string_view text);
// Fails on a text that is not a whole event (no magic, no type, cut off before "end").
Result<CrashReport> parse_saved_event(std::string_view text);

// Writes the event into the report folder (made when missing, opened as report_folder.hpp
// says) as "<seconds>-<pid>.crash", whole at once.
Result<> save_event(const std::filesystem::path& folder, const CrashReport& report);

}  // namespace vellomire::crash
