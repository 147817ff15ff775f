/*
 * Answers the local status server's HTTP requests. accept_loop takes each connection from the
 * acceptor and starts a detached serve coroutine for it on the same executor. serve reads one
 * request at a time under a 30-second deadline, asks the StatusSource for a fresh Status, has
 * answer build the reply, writes it, and repeats while the reply keeps the connection alive.
 * answer routes by method and path, and make_response adds the headers every reply shares. Failed
 * reads, writes and accepts come back as error codes through kTuple rather than as exceptions.
 */
#include "http_service.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>

namespace vellomire::server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
// With as_tuple each awaited operation yields its error code in a tuple instead of throwing, so a
// dropped client just ends the loop below.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A client that goes quiet is let go; the server is for a browser on the same machine.
constexpr std::chrono::seconds kIdleLimit{30};

Response make_response(const Request& request, http::status code, std::string_view content_type,
                       std::string body) {
  Response response{code, request.version()};
  response.set(http::field::server, "Vellomire");
  response.set(http::field::content_type, content_type);
  response.set(http::field::cache_control, "no-store");
  response.keep_alive(request.keep_alive());
  // For HEAD the body stays empty but Content-Length gives the size a GET would send;
  // prepare_payload is skipped because it would size the empty body as 0.
  if (request.method() == http::verb::head) {
    response.content_length(body.size());
  } else {
    response.body() = std::move(body);
    response.prepare_payload();
  }
  return response;
}

asio::awaitable<void> serve(beast::tcp_stream stream, StatusSource status) {
  beast::flat_buffer buffer;
  for (;;) {
    Request request;
    // The deadline is reset before every read, so it limits each wait for a request, and the same
    // deadline also covers the write that follows; when it passes, the pending operation fails and
    // the loop ends.
    stream.expires_after(kIdleLimit);
    auto [read_error, read_bytes] = co_await http::async_read(stream, buffer, request, kTuple);
    if (read_error) break;
    // Status is taken per request, so the uptime shown is current for each reply.
    Response response = answer(request, status());
    // The reply's keep-alive was copied from the request in make_response.
    const bool keep_alive = response.keep_alive();
    auto [write_error, written] = co_await http::async_write(stream, response, kTuple);
    if (write_error || !keep_alive) break;
  }
  boost::system::error_code ignored;
  // The error is ignored because the connection is ending either way; the socket closes when the
  // stream is destroyed at the coroutine's end.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

Response answer(const Request& request, const Status& status) {
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    Response r = make_response(request, http::status::method_not_allowed, "text/plain",
                               "Method Not Allowed\n");
    r.set(http::field::allow, "GET, HEAD");
    return r;
  }
  std::string_view target = request.target();
  // find gives npos when there is no '?', and substr then keeps the whole target; "/health?x=1"
  // becomes "/health".
  target = target.substr(0, target.find('?'));
  if (target == "/")
    return make_response(request, http::status::ok, "text/html; charset=utf-8",
                         render_page(status));
  if (target == "/health")
    return make_response(request, http::status::ok, "application/json", render_health(status));
  return make_response(request, http::status::not_found, "text/plain", "Not Found\n");
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, StatusSource status) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(kTuple);
    // Closing the acceptor aborts the pending accept, which ends the loop; any other accept error
    // is skipped and the next connection awaited.
    if (error == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (error) continue;
    // Each connection gets its own copy of the StatusSource.
    asio::co_spawn(executor, serve(beast::tcp_stream(std::move(socket)), status), asio::detached);
  }
}

}  // namespace vellomire::server
