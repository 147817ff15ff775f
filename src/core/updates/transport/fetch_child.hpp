#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "core/result.hpp"
#include "core/supervision/child_record.hpp"
#include "core/unique_fd.hpp"
#include "core/updates/transport/curl_http_client.hpp"

// A transfer in a short-lived child process. The network, TLS and archive libraries, once loaded
// and used, leave mapped libraries, certificate stores and allocator arenas that a process
// cannot give back; a check every few hours would keep them for the whole life of the app. A
// child that makes the request and ends takes all of that with it.
namespace vellomire::updates {

// The argument that makes the app's executable serve one transfer instead of starting: never
// offered on the command line, only given by ChildHttpClient.
inline constexpr std::string_view kFetchChildArgument = "--vellomire-fetch-child";

// A started child that serves one transfer: `channel` is its standard input and output (a
// connected socket), `record` signals and reaps it.
struct FetchChild {
  std::shared_ptr<supervision::ChildRecord> record;
  UniqueFd channel;
};

// Starts one child that runs serve_fetch_child on its standard descriptors.
using FetchChildStarter = std::function<Result<FetchChild>()>;

// The start of the message of a transfer whose child could not be started.
inline constexpr std::string_view kFetchNotStarted = "could not start the transfer's process: ";

// HttpClient whose every transfer runs in a child of its own, with the options of CurlHttpClient,
// and reaches the sink here, in order, as it arrives. The results and messages are those of
// CurlHttpClient; besides, a child that ends without an answer fails the transfer with how it
// ended. A request's deadline, a sink that refuses or fails, and abort_all end the child at once.
class ChildHttpClient final : public HttpClient {
 public:
  ChildHttpClient(CurlOptions options, FetchChildStarter starter);
  ~ChildHttpClient() override;
  ChildHttpClient(const ChildHttpClient&) = delete;
  ChildHttpClient& operator=(const ChildHttpClient&) = delete;

  Result<HttpResponseHead> get(const HttpRequest& request, HttpSink& sink) override;
  void abort_all() override;

 private:
  CurlOptions options_;
  FetchChildStarter starter_;
  std::atomic<bool> aborted_{false};
  // Turns readable for good on abort_all, waking every transfer that waits on its child.
  UniqueFd abort_read_;
  UniqueFd abort_write_;
};

// Whether this process was started as the child of a transfer: the argument alone, and a socket
// for standard input, so that the argument typed at a terminal starts nothing that waits there.
bool started_as_fetch_child(int argc, char** argv);

// The child's side: reads one request from `in` until its end, makes it with CurlHttpClient and
// writes the answer to `out`. The exit status for the process: 0 once an answer was written.
int serve_fetch_child(int in, int out);

}  // namespace vellomire::updates
