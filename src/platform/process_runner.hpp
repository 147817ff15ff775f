#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <memory>

#include "core/services/process_runner.hpp"

namespace vellomire::platform {

// This system's runner for the executables of the bundle in `bundle_dir`, delivering events on
// `executor`.
std::unique_ptr<supervision::ProcessRunner> make_process_runner(
    boost::asio::any_io_executor executor, const std::filesystem::path& bundle_dir);

}  // namespace vellomire::platform
