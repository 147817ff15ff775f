#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>

#include "status_page.hpp"

namespace vellomire::server {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;
using StatusSource = std::function<Status()>;

// "/" gives the page, "/health" the JSON status; GET and HEAD only.
Response answer(const Request& request, const Status& status);

// Accepts connections until the acceptor is closed or the context stops.
boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor acceptor,
                                         StatusSource status);

}  // namespace vellomire::server
