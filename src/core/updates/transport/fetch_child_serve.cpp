/*
 * The child's half of a transfer. It reads the whole request until the parent shuts its side,
 * decodes it, and runs it through CurlHttpClient with a sink that writes each head and body piece
 * to `out` as frames. It ends with one Done or Failed frame unless the parent has gone.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/updates/transport/fetch_child.hpp"
#include "core/updates/transport/fetch_child_wire.hpp"
#include "core/write_all.hpp"

namespace vellomire::updates {
namespace {

// The whole request: the parent closes its side once it is written.
Result<std::string> read_request(int in) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("unreadable transfer request");
    }
    if (n == 0) return text;
    // Checked before the append, so the text never grows past kMaxRequestSize.
    if (text.size() + static_cast<std::size_t>(n) > fetch_wire::kMaxRequestSize)
      return fail("the transfer request is too large");
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

bool started_as_fetch_child(int argc, char** argv) {
  struct stat in {};
  return argc == 2 && argv[1] == kFetchChildArgument && ::fstat(STDIN_FILENO, &in) == 0 &&
         S_ISSOCK(in.st_mode);
}

int serve_fetch_child(int in, int out) {
  auto text = read_request(in);
  // The deadline is rebuilt from the time left, counted from now, once the whole request is in.
  auto request = text ? fetch_wire::decode_request(*text, std::chrono::steady_clock::now())
                      : Result<fetch_wire::Request>(fail(text.error()));
  if (!request)
    return write_all(out, encode_frame(fetch_wire::FrameKind::Failed, request.error())) ? 0 : 1;

  // A write that fails means the parent has gone: the transfer ends without more ado.
  bool parent_gone = false;
  HttpSink sink;
  sink.on_head = [&](const HttpResponseHead& head) {
    parent_gone = !write_all(
        out, fetch_wire::encode_frame(fetch_wire::FrameKind::Head, fetch_wire::encode_head(head)));
    return !parent_gone;
  };
  sink.on_chunk = [&](std::string_view chunk) -> Result<> {
    while (!chunk.empty()) {
      // A 150 KiB chunk goes out as frames of 64, 64 and 22 KiB.
      const auto piece = chunk.substr(0, fetch_wire::kMaxBodyFrame);
      if (!write_all(out, fetch_wire::encode_frame(fetch_wire::FrameKind::Body, piece))) {
        parent_gone = true;
        return fail("the transfer's reader has gone");
      }
      chunk.remove_prefix(piece.size());
    }
    return {};
  };
  CurlHttpClient client(request->options);
  auto head = client.get(request->request, sink);
  // Nothing more is written to a parent that has gone, and the exit status is 1.
  if (parent_gone) return 1;
  // Done carries an empty payload; the parent takes the head it already got.
  const auto answer = head ? fetch_wire::encode_frame(fetch_wire::FrameKind::Done, {})
                           : fetch_wire::encode_frame(fetch_wire::FrameKind::Failed, head.error());
  return write_all(out, answer) ? 0 : 1;
}

}  // namespace vellomire::updates
