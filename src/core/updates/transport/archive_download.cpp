#include "core/updates/transport/archive_download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "core/os_error.hpp"
#include "core/unique_fd.hpp"
#include "core/updates/flow/release_check.hpp"

namespace vellomire::updates {
namespace {

constexpr std::string_view kDownloadFolderPrefix = ".vellomire-update-";

// The archive file as the transfer thread fills it.
struct ArchiveFile {
  UniqueFd fd;
  std::filesystem::path path;
  std::optional<std::uint64_t> total;
  ChunkCallback on_chunk;

  Result<> write(std::string_view chunk) {
    for (std::size_t done = 0; done < chunk.size();) {
      ssize_t n = ::write(fd.get(), chunk.data() + done, chunk.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail("could not write the update archive to " + path.string() + ": " +
                    os_error_text(errno));
      }
      done += static_cast<std::size_t>(n);
    }
    if (on_chunk) on_chunk(chunk.size(), total);
    return {};
  }
};

}  // namespace

std::string status_text(int status) {
  auto reason = canonical_reason(status);
  return std::to_string(status) + " " +
         std::string(reason ? *reason : std::string_view("<unknown status code>"));
}

Result<PrivateFolder> make_download_folder(const std::filesystem::path& bundle) {
  auto beside = PrivateFolder::create(bundle.parent_path(), kDownloadFolderPrefix);
  if (beside) return beside;
  std::error_code ec;
  auto temp = std::filesystem::temp_directory_path(ec);
  if (ec) return fail(beside.error());
  return PrivateFolder::create(temp, kDownloadFolderPrefix);
}

boost::asio::awaitable<Result<>> download_archive(TransferPool& pool, std::string url,
                                                  std::string user_agent,
                                                  std::filesystem::path destination,
                                                  ChunkCallback on_chunk,
                                                  FinishCallback on_finish) {
  auto file = std::make_shared<ArchiveFile>();
  file->path = destination;
  file->on_chunk = std::move(on_chunk);
  file->fd = UniqueFd(
      ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file->fd)
    co_return fail("could not create " + destination.string() + ": " + os_error_text(errno));

  HttpSink sink;
  sink.on_head = [file](const HttpResponseHead& head) {
    file->total = head.content_length;
    return head.status >= 200 && head.status <= 299;
  };
  sink.on_chunk = [file](std::string_view chunk) { return file->write(chunk); };
  HttpRequest request{std::move(url), updater_headers("application/octet-stream", user_agent),
                      true};
  auto head = co_await pool.get(std::move(request), std::move(sink));
  if (!head) co_return fail(head.error());
  if (head->status < 200 || head->status > 299)
    co_return fail("Download request failed with status: " + status_text(head->status));

  // The transfer has ended, so nothing writes any more; a failing close can mean lost data.
  if (::close(file->fd.release()) != 0)
    co_return fail("could not write the update archive to " + destination.string() + ": " +
                   os_error_text(errno));
  if (on_finish) on_finish();
  co_return Result<>{};
}

}  // namespace vellomire::updates
