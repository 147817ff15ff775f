#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vellomire::test {

// A small HTTP/1.1 server on 127.0.0.1 and a port of the kernel's choice, recording each
// request: the receiving end of crash reports in tests.
class HttpReceiver {
 public:
  enum class Answer {
    Accepted,  // "200 OK" once the request is read whole
    Never,     // reads the request, then keeps the connection open without a word
  };
  struct Request {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::chrono::steady_clock::time_point arrived;  // when it was read whole
  };

  explicit HttpReceiver(Answer answer = Answer::Accepted);
  ~HttpReceiver();
  HttpReceiver(const HttpReceiver&) = delete;
  HttpReceiver& operator=(const HttpReceiver&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // Waits until `count` requests were read whole; false when the time-out passed first.
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout);
  [[nodiscard]] std::vector<Request> requests() const;

 private:
  void serve();
  void handle(int connection);

  Answer answer_;
  int listener_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Request> requests_;
  std::vector<int> held_;  // connections left unanswered
  std::thread thread_;
};

}  // namespace vellomire::test
