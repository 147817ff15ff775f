#pragma once
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>

#include "core/result.hpp"
#include "core/updates/flow/self_updater.hpp"
#include "core/updates/install/private_folder.hpp"
#include "core/updates/transport/transfer_pool.hpp"

namespace vellomire::updates {

// A private folder for the download, beside the bundle so that the installation's renames stay
// on one filesystem; in the system's temporary folder when the bundle's folder is not writable.
Result<PrivateFolder> make_download_folder(const std::filesystem::path& bundle);

// Streams the update archive at `url` into the new file `destination`, so memory stays flat
// whatever the archive's size. `on_chunk` is called after each chunk reached the file, with the
// announced total when the response gave its length, on the pool's thread; `on_finish` once the
// whole body is on disk, on the task's executor. A status other than 2xx fails with "Download
// request failed with status: " and the status code and reason ("404 Not Found").
boost::asio::awaitable<Result<>> download_archive(TransferPool& pool, std::string url,
                                                  std::string user_agent,
                                                  std::filesystem::path destination,
                                                  ChunkCallback on_chunk, FinishCallback on_finish);

// "404 Not Found"; "599 <unknown status code>" for a code without a standard reason.
std::string status_text(int status);

}  // namespace vellomire::updates
