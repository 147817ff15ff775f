/*
 * Turns environment lookups into a ServerConfig. PORT is required and must be 1 to 65535;
 * VELLOMIRE_OWNER_PID is optional but must be positive when set; either fault returns nullopt with
 * a message in error. Feature and test flags are on only for the text "1". Unparseable test
 * numbers stay empty, except the exit code, which falls back to 0. process_env supplies getenv as
 * the lookup; another EnvLookup can be passed instead.
 */
#include "server_config.hpp"

#include <charconv>
#include <cstdlib>

namespace vellomire::server {
namespace {

template <class T>
std::optional<T> parse_decimal(const std::string& text) {
  T value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars rejects leading spaces, '+' and values that overflow T, and ptr != end rejects
  // trailing text; "80x" and "99999999999" both give nullopt.
  if (text.empty() || ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

// Only the exact text "1" is on; "true" or "yes" count as off.
bool is_on(const std::optional<std::string>& value) {
  return value && *value == "1";
}

}  // namespace

EnvLookup process_env() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

std::optional<ServerConfig> read_config(const EnvLookup& env, std::string& error) {
  ServerConfig config;
  const auto port_text = env("PORT");
  // Parsed as unsigned and range-checked after; "70000" parses but is refused, as is "0".
  const auto port = port_text ? parse_decimal<unsigned>(*port_text) : std::nullopt;
  if (!port || *port == 0 || *port > 65535) {
    // An unset PORT shows as empty quotes.
    error = "PORT must be a TCP port number, got \"" + port_text.value_or("") + "\"";
    return std::nullopt;
  }
  config.port = static_cast<std::uint16_t>(*port);

  if (const auto owner_text = env("VELLOMIRE_OWNER_PID")) {
    // A signed parse accepts "-5", which the check below then refuses.
    const auto owner = parse_decimal<pid_t>(*owner_text);
    if (!owner || *owner <= 0) {
      error = "VELLOMIRE_OWNER_PID must be a process id, got \"" + *owner_text + "\"";
      return std::nullopt;
    }
    config.owner_pid = *owner;
  }

  if (is_on(env("VELLOMIRE_EXPERIMENTAL_MCP"))) config.features.emplace_back("mcp");
  if (is_on(env("VELLOMIRE_EXPERIMENTAL_RED_CONTROL"))) config.features.emplace_back("red-control");

  TestSwitches& t = config.test;
  t.ignore_sigterm = is_on(env("VELLOMIRE_SERVER_TEST_IGNORE_SIGTERM"));
  if (auto ms = env("VELLOMIRE_SERVER_TEST_STOP_DELAY_MS"))
    t.stop_delay_ms = parse_decimal<int>(*ms);
  if (auto ms = env("VELLOMIRE_SERVER_TEST_EXIT_AFTER_MS"))
    t.exit_after_ms = parse_decimal<int>(*ms);
  if (auto code = env("VELLOMIRE_SERVER_TEST_EXIT_CODE"))
    t.exit_code = parse_decimal<int>(*code).value_or(0);
  if (auto sig = env("VELLOMIRE_SERVER_TEST_EXIT_SIGNAL")) t.exit_signal = parse_decimal<int>(*sig);
  t.print_invalid_utf8 = is_on(env("VELLOMIRE_SERVER_TEST_INVALID_UTF8"));
  t.print_control_characters = is_on(env("VELLOMIRE_SERVER_TEST_CONTROL_CHARACTERS"));
  t.stderr_line = env("VELLOMIRE_SERVER_TEST_STDERR");
  t.report_env = is_on(env("VELLOMIRE_SERVER_TEST_REPORT_ENV"));
  // Kept as a path; main creates it exclusively to decide whether the test endings apply.
  t.once_marker = env("VELLOMIRE_SERVER_TEST_ONCE");
  if (auto ms = env("VELLOMIRE_SERVER_TEST_HELPER_MS")) t.helper_ms = parse_decimal<int>(*ms);
  t.helper_own_session = is_on(env("VELLOMIRE_SERVER_TEST_HELPER_OWN_SESSION"));
  return config;
}

}  // namespace vellomire::server
