#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vellomire::server {

// Behaviours that the supervision tests need from a server; switched on only by the
// VELLOMIRE_SERVER_TEST_* variables, never by the app.
struct TestSwitches {
  bool ignore_sigterm = false;
  // Once told to stop, ends only this long after.
  std::optional<int> stop_delay_ms;
  std::optional<int> exit_after_ms;
  int exit_code = 0;
  std::optional<int> exit_signal;  // raised instead of exiting with exit_code
  bool print_invalid_utf8 = false;
  // A line of control characters (NUL, escape sequences, CR, C1 codes, DEL) on each stream.
  bool print_control_characters = false;
  std::optional<std::string> stderr_line;
  bool report_env = false;
  // Forks a helper that keeps every descriptor of the server (its output pipes and its
  // listening socket) and lives this long, as a server that starts helpers of its own would.
  std::optional<int> helper_ms;
  // The helper leaves the server's process group for a session of its own.
  bool helper_own_session = false;
  // When set, the ending behaviours (ignore_sigterm, exit_after_ms) apply only to the first
  // server that creates this file, so a relaunched server behaves normally.
  std::optional<std::string> once_marker;
};

struct ServerConfig {
  std::uint16_t port = 0;
  std::optional<pid_t> owner_pid;
  std::vector<std::string> features;  // enabled experimental features, by name
  TestSwitches test;
};

using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Reads the configuration from the environment; an error text when PORT or
// VELLOMIRE_OWNER_PID is not usable.
std::optional<ServerConfig> read_config(const EnvLookup& env, std::string& error);

EnvLookup process_env();

}  // namespace vellomire::server
