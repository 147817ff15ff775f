#pragma once
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "core/result.hpp"
#include "core/updates/transport/transfer_pool.hpp"

namespace vellomire::updates {

// For a build that requires signed manifests: fetches the signature beside the manifest at `url`
// and checks `manifest` (as received, before it is read) with `keys_base64`, for the channel the
// URL names and against the time now. Fails with the reason the manifest is not taken.
boost::asio::awaitable<Result<>> check_signed_manifest(
    TransferPool& pool, std::string url, std::shared_ptr<const std::string> manifest,
    std::string keys_base64, std::string user_agent,
    std::chrono::steady_clock::time_point deadline);

}  // namespace vellomire::updates
