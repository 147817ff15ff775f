#include "core/updates/transport/transfer_pool.hpp"

namespace vellomire::updates {

TransferPool::TransferPool(HttpClient& client, std::size_t threads)
    : client_(client), pool_(threads) {}

TransferPool::~TransferPool() {
  stop();
}

boost::asio::awaitable<Result<HttpResponseHead>> TransferPool::get(HttpRequest request,
                                                                   HttpSink sink) {
  auto* client = &client_;
  return run<HttpResponseHead>(
      [client, request = std::move(request), sink = std::move(sink)]() mutable {
        return client->get(request, sink);
      });
}

void TransferPool::stop() {
  stop_.request_stop();
  client_.abort_all();
  pool_.join();
}

}  // namespace vellomire::updates
