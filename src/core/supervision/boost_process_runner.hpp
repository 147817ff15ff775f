#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <memory>
#include <mutex>

#include "core/supervision/process_runner.hpp"

namespace boost::asio {
class io_context;
}

namespace vellomire::supervision {

// Starts executables of the bundle with Boost.Process and delivers their events on `executor`
// (the runtime's). The child gets the inherited environment with the command's variables on
// top, a standard input pipe that nobody writes, and no other descriptor of the app.
class BoostProcessRunner final : public ProcessRunner {
 public:
  BoostProcessRunner(boost::asio::any_io_executor executor, std::filesystem::path bundle_dir);
  ~BoostProcessRunner() override;
  BoostProcessRunner(const BoostProcessRunner&) = delete;
  BoostProcessRunner& operator=(const BoostProcessRunner&) = delete;

  Result<Command> bundle_command(std::string_view bundle_name) override;
  Result<SpawnedChild> spawn(const Command& command) override;

 private:
  Result<SpawnedChild> spawn_child(const Command& command);

  boost::asio::any_io_executor executor_;
  std::filesystem::path bundle_dir_;
  // Boost.Process tells the launching context about the fork. That must not be the runtime's
  // busy context, whose fork handling in the child would take locks that worker threads may
  // hold; an idle context of our own takes the notice instead.
  std::mutex launch_mutex_;
  std::unique_ptr<boost::asio::io_context> launch_context_;
};

// The inherited environment as NAME=VALUE entries, with `changes` set on top in order.
std::vector<std::string> merged_environment(
    const std::vector<std::pair<std::string, std::string>>& changes);

}  // namespace vellomire::supervision
