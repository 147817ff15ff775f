#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellomire::server {

struct Status {
  std::string product = "Vellomire";
  std::string version;
  pid_t pid = 0;
  std::optional<pid_t> owner_pid;
  std::uint16_t port = 0;
  std::vector<std::string> features;
  std::chrono::seconds uptime{0};
};

std::string html_escape(std::string_view text);
// The web interface: one self-contained page, nothing loaded from elsewhere.
std::string render_page(const Status& status);
// The /health answer.
std::string render_health(const Status& status);

}  // namespace vellomire::server
