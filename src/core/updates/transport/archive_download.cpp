/*
 * Streams an update archive over HTTP into a new file, refusing it early when its announced length
 * is over a bound or the disk lacks room, and cutting it off mid-transfer when the body grows past
 * the bound. download_archive opens the file, then hands the pool a sink: its head callback
 * decides whether to accept the response, and its chunk callback appends through
 * ArchiveFile::write. Both callbacks share the ArchiveFile through a shared_ptr, so it lives as
 * long as the pool holds the sink. After the transfer the coroutine checks the status and any
 * refusal, then closes the file before reporting completion.
 */
#include "core/updates/transport/archive_download.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "core/os_error.hpp"
#include "core/unique_fd.hpp"
#include "core/updates/transport/http_client.hpp"

namespace vellomire::updates {
namespace {

std::string megabytes(std::uint64_t bytes) {
  // Rounds up to whole mebibytes: 1 byte gives "1 MB", exactly 1048576 gives "1 MB", and 1048577
  // gives "2 MB".
  return std::to_string((bytes + (1 << 20) - 1) >> 20) + " MB";
}

// Refuses a length over the bound, and one that would not fit with its unpacked bundle on the
// filesystem that receives both.
}  // namespace

std::optional<std::string> refuse_archive_length(std::uint64_t length,
                                                 const std::filesystem::path& folder) {
  if (length > kMaxArchiveSize)
    return "The update archive is larger than the limit of 2 GiB (" + std::to_string(length) +
           " bytes announced)";
  struct statvfs fs {};
  if (::statvfs(folder.c_str(), &fs) != 0) return std::nullopt;  // cannot tell: try
  // f_bavail counts the blocks free to unprivileged users, in units of f_frsize.
  const std::uint64_t available = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  // A 100 MB archive needs 300 MB free; the product cannot overflow because lengths over
  // kMaxArchiveSize have already returned.
  const std::uint64_t needed = length * kSpaceFactor;
  if (available >= needed) return std::nullopt;
  return "Not enough free space for the update in " + folder.string() + ": it needs about " +
         megabytes(needed) + " and " + megabytes(available) + " are free";
}

namespace {

// The archive file as the transfer thread fills it.
struct ArchiveFile {
  UniqueFd fd;
  std::filesystem::path path;
  // The length the response head announced, if any, passed to on_chunk with every chunk.
  std::optional<std::uint64_t> total;
  std::uint64_t written = 0;
  // Set by the head callback when the response is refused, and read again after the transfer to
  // give the reason.
  std::optional<std::string> refused;
  ChunkCallback on_chunk;
  // download_archive overwrites this with its own limit argument.
  std::uint64_t limit = kMaxArchiveSize;

  std::string too_large() const {
    // A limit below the bound can only come from the manifest, so the message names it instead of
    // the 2 GiB bound.
    if (limit < kMaxArchiveSize)
      return "The download is larger than the " + std::to_string(limit) +
             " bytes the manifest announced";
    return "The update archive is larger than the limit of 2 GiB";
  }

  Result<> write(std::string_view chunk) {
    // A server that sends more than it announced, or announced nothing, is cut off at the bound.
    if (written + chunk.size() > limit) return fail(too_large());
    written += chunk.size();
    // write may store fewer bytes than asked, so the loop resumes from where it stopped until the
    // whole chunk is on disk.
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

boost::asio::awaitable<Result<>> download_archive(TransferPool& pool, std::string url,
                                                  std::string user_agent,
                                                  std::filesystem::path destination,
                                                  ChunkCallback on_chunk, FinishCallback on_finish,
                                                  std::uint64_t limit) {
  // Shared with both sink callbacks, which run on the pool's thread while this coroutine is
  // suspended.
  auto file = std::make_shared<ArchiveFile>();
  file->path = destination;
  file->limit = limit;
  file->on_chunk = std::move(on_chunk);
  file->fd = UniqueFd(
      ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file->fd)
    co_return fail("could not create " + destination.string() + ": " + os_error_text(errno));

  HttpSink sink;
  sink.on_head = [file](const HttpResponseHead& head) {
    file->total = head.content_length;
    // A false return refuses the response; for a status outside 2xx the failure is reported after
    // the transfer.
    if (head.status < 200 || head.status > 299) return false;
    // The manifest's limit is checked first, and otherwise the announced length goes through
    // refuse_archive_length for the destination's folder; a response without a length passes here
    // and is bounded only by write.
    if (head.content_length && file->limit<kMaxArchiveSize&& * head.content_length> file->limit)
      file->refused = file->too_large();
    else if (head.content_length)
      file->refused = refuse_archive_length(*head.content_length, file->path.parent_path());
    return !file->refused;
  };
  sink.on_chunk = [file](std::string_view chunk) { return file->write(chunk); };
  HttpRequest request{std::move(url), updater_headers("application/octet-stream", user_agent),
                      true};
  auto head = co_await pool.get(std::move(request), std::move(sink));
  if (!head) co_return fail(head.error());
  // The status is checked here as well as in on_head, so a response outside 2xx is reported with
  // its status text.
  if (head->status < 200 || head->status > 299)
    co_return fail("Download request failed with status: " + status_text(head->status));
  // A refusal made in on_head is reported with its own reason.
  if (file->refused) co_return fail(*file->refused);

  // The transfer has ended, so nothing writes any more; a failing close can mean lost data.
  if (::close(file->fd.release()) != 0)
    co_return fail("could not write the update archive to " + destination.string() + ": " +
                   os_error_text(errno));
  // on_finish runs only after the file has closed without error.
  if (on_finish) on_finish();
  co_return Result<>{};
}

}  // namespace vellomire::updates
