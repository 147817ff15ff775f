/*
 * Runs a loopback HTTP listener on its own thread that reads each request whole and records it
 * under a mutex. It then either sends a fixed 200 with an empty JSON body or keeps the connection
 * open. The constructor binds to port 0 so the kernel picks the port, and the destructor stops the
 * thread through a pipe before closing everything. Connections are handled one after another on
 * that thread, so a client that sends slowly delays the next one.
 */
#include "support/http_receiver.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

namespace vellomire::test {
namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Drops leading spaces and tabs, and trailing spaces, tabs and carriage returns; an all-blank
// value gives an empty string.
std::string trim(const std::string& s) {
  auto begin = s.find_first_not_of(" \t");
  auto end = s.find_last_not_of(" \t\r");
  return begin == std::string::npos ? std::string() : s.substr(begin, end - begin + 1);
}

}  // namespace

HttpReceiver::HttpReceiver(Answer answer) : answer_(answer) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // getsockname writes the port the kernel chose back into `address`.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      ::pipe2(stop_pipe_, O_CLOEXEC) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  port_ = ntohs(address.sin_port);
  // Started only after port_ is known; the thread uses `this`, which the destructor's join keeps
  // valid.
  thread_ = std::thread([this] { serve(); });
}

HttpReceiver::~HttpReceiver() {
  // One byte makes the pipe readable, which ends serve's loop on its next poll.
  [[maybe_unused]] auto n = ::write(stop_pipe_[1], "x", 1);
  thread_.join();
  // held_ is only filled on the serving thread, so after the join it can be read without the lock.
  for (int fd : held_) ::close(fd);
  ::close(listener_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

void HttpReceiver::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Stopping wins over a pending connection: once the pipe is readable, nothing more is
    // accepted.
    if (fds[1].revents) return;
    int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) handle(connection);
  }
}

void HttpReceiver::handle(int connection) {
  std::string data;
  char buffer[8192];
  std::size_t header_end = std::string::npos;
  std::size_t body_size = 0;
  Request request;
  // Each pass parses the head if that is not done yet, checks whether the whole body is there, and
  // only then reads more.
  for (;;) {
    if (header_end == std::string::npos) {
      header_end = data.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        std::size_t line_end = data.find("\r\n");
        std::string first = data.substr(0, line_end);
        auto space = first.find(' ');
        request.method = first.substr(0, space);
        // For "POST /report HTTP/1.1" this gives method "POST" and target "/report".
        request.target = first.substr(space + 1, first.find(' ', space + 1) - space - 1);
        std::size_t pos = line_end + 2;
        while (pos < header_end) {
          std::size_t next = data.find("\r\n", pos);
          std::string line = data.substr(pos, next - pos);
          auto colon = line.find(':');
          // Lines without a colon are skipped; a repeated header keeps its last value.
          if (colon != std::string::npos)
            request.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
          pos = next + 2;
        }
        if (auto length = request.headers.find("content-length"); length != request.headers.end())
          body_size = std::stoul(length->second);
      }
    }
    // For example, with the head ending at offset 100 and Content-Length 5, the request needs 100
    // + 4 + 5 = 109 bytes; without Content-Length the body is empty.
    if (header_end != std::string::npos && data.size() >= header_end + 4 + body_size) break;
    ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
    // The peer closed or failed before the request was whole: it is dropped without being
    // recorded.
    if (n <= 0) {
      ::close(connection);
      return;
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
  request.body = data.substr(header_end + 4, body_size);
  request.arrived = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
    changed_.notify_all();
  }
  if (answer_ == Answer::Never) {
    held_.push_back(connection);
    return;
  }
  static constexpr char kAnswer[] =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
      "Connection: close\r\n\r\n{}";
  // MSG_NOSIGNAL keeps a client that already left from raising SIGPIPE; the size leaves out the
  // terminating NUL.
  [[maybe_unused]] auto n = ::send(connection, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
  ::close(connection);
}

bool HttpReceiver::wait_for(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

std::vector<HttpReceiver::Request> HttpReceiver::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace vellomire::test
