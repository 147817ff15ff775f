#pragma once
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "core/services/self_updater.hpp"
#include "core/updates/transport/transfer_pool.hpp"

namespace vellomire::updates {

// No release is this large; a server that sends more is not sending a release.
inline constexpr std::uint64_t kMaxArchiveSize = std::uint64_t{2} << 30;
// The archive and the bundle unpacked from it share the filesystem: room for the archive and
// twice its size again.
inline constexpr std::uint64_t kSpaceFactor = 3;

// Why an announced archive length cannot be received into `folder`: over the bound, or more
// than its filesystem has room for with the unpacked bundle. None when it can.
std::optional<std::string> refuse_archive_length(std::uint64_t length,
                                                 const std::filesystem::path& folder);

// Streams the update archive at `url` into the new file `destination`, so memory stays flat
// whatever the archive's size, and at most kMaxArchiveSize. When the response announces its
// length, a length over the bound, or one the destination's filesystem has no room for, is
// refused before any of the body is read. `on_chunk` is called after each chunk reached the file,
// with the announced total when the response gave its length, on the pool's thread; `on_finish`
// once the whole body is on disk, on the task's executor. A status other than 2xx fails with
// "Download request failed with status: " and the status code and reason ("404 Not Found").
// A `limit` below kMaxArchiveSize is the size the manifest announced: a longer response is
// refused the same way.
boost::asio::awaitable<Result<>> download_archive(TransferPool& pool, std::string url,
                                                  std::string user_agent,
                                                  std::filesystem::path destination,
                                                  ChunkCallback on_chunk, FinishCallback on_finish,
                                                  std::uint64_t limit = kMaxArchiveSize);

// "404 Not Found"; "599 <unknown status code>" for a code without a standard reason.
std::string status_text(int status);

}  // namespace vellomire::updates
