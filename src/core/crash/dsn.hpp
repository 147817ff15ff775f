#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace vellomire::crash {

// The crash-report connection string taken apart:
// {scheme}://{public key}[:{secret}]@{host}[:{port}]{path}{project id}.
struct Dsn {
  std::string scheme;  // "https" or "http", lower case
  std::string public_key;
  std::optional<std::string> secret_key;
  std::string host;  // an IPv6 address keeps its brackets
  std::optional<std::uint16_t> port;
  std::string path;  // what stands between host and project id; "/" at least, ends with "/"
  std::string project_id;
  bool operator==(const Dsn&) const = default;
};

inline constexpr std::string_view kInvalidDsn = "invalid value for DSN";

// The build's connection string checked at start: empty means crash reporting is off (none);
// anything that is not a well-formed connection string fails with "invalid value for DSN".
Result<std::optional<Dsn>> parse_crash_report_dsn(std::string_view text);

}  // namespace vellomire::crash
