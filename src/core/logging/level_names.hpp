#pragma once
#include <spdlog/common.h>

#include <string_view>

#include "core/logging/log.hpp"

namespace vellomire::log {

spdlog::level::level_enum to_spdlog(Level level);
// The word a log line shows for a level: "ERROR", "WARN", "INFO", "DEBUG" or "TRACE".
std::string_view level_word(spdlog::level::level_enum level);

}  // namespace vellomire::log
