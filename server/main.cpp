// The reference vellomire-server: serves a status page and /health on 127.0.0.1:$PORT, ends on
// SIGTERM, and ends by itself when the app named by VELLOMIRE_OWNER_PID is gone.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "http_service.hpp"
#include "owner_watch.hpp"
#include "server_config.hpp"
#include "status_page.hpp"

namespace {

namespace asio = boost::asio;
using namespace vellomire::server;

// Output goes to pipes the app reads line by line, so every line is flushed at once.
void say(std::FILE* stream, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

// Whether the ending behaviours of the test switches apply to this server.
bool test_endings_apply(const TestSwitches& t) {
  if (!t.once_marker) return true;
  const int fd = ::open(t.once_marker->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

void report_env() {
  for (const char* name : {"PORT", "VELLOMIRE_OWNER_PID", "VELLOMIRE_EXPERIMENTAL_MCP",
                           "VELLOMIRE_EXPERIMENTAL_RED_CONTROL"}) {
    const char* value = std::getenv(name);
    say(stdout,
        value ? std::string("env ") + name + "=" + value : std::string("env ") + name + " unset");
  }
}

// The helper inherits the listening socket and the output pipes and only sleeps; it is told
// apart by its line "helper pid N".
void start_helper(int lifetime_ms, bool own_session) {
  const pid_t helper = ::fork();
  if (helper == 0) {
    if (own_session) ::setsid();
    std::this_thread::sleep_for(std::chrono::milliseconds(lifetime_ms));
    ::_exit(0);
  }
  if (helper > 0) say(stdout, "helper pid " + std::to_string(helper));
}

}  // namespace

int main() {
  std::string error;
  const auto config = read_config(process_env(), error);
  if (!config) {
    say(stderr, "vellomire-server: " + error);
    return 2;
  }
  // A closed output pipe (the app is gone) must not end the server before it notices that.
  ::signal(SIGPIPE, SIG_IGN);
  const TestSwitches& test = config->test;
  const bool endings = test_endings_apply(test);
  const auto started = std::chrono::steady_clock::now();
  asio::io_context io(1);
  int exit_status = 0;

  if (endings && test.ignore_sigterm) ::signal(SIGTERM, SIG_IGN);
  asio::signal_set signals(io, SIGINT);
  if (!(endings && test.ignore_sigterm)) signals.add(SIGTERM);
  asio::steady_timer stop_later(io);
  signals.async_wait([&](boost::system::error_code ec, int) {
    if (ec) return;
    say(stdout, "Vellomire server stopping");
    if (!test.stop_delay_ms) {
      io.stop();
      return;
    }
    // A server with much to put away before it ends.
    stop_later.expires_after(std::chrono::milliseconds(*test.stop_delay_ms));
    stop_later.async_wait([&](boost::system::error_code) { io.stop(); });
  });

  asio::ip::tcp::acceptor acceptor(io);
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), config->port);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    say(stderr, "vellomire-server: cannot listen on 127.0.0.1:" + std::to_string(config->port) +
                    ": " + ec.message());
    return 1;
  }

  std::optional<OwnerWatch> owner_watch;
  if (config->owner_pid) {
    owner_watch.emplace(io, *config->owner_pid, [&] {
      say(stdout, "Owner process " + std::to_string(*config->owner_pid) + " has ended; stopping");
      io.stop();
    });
    if (owner_watch->problem()) say(stderr, "vellomire-server: " + *owner_watch->problem());
  }

  StatusSource status = [&config, started] {
    Status s;
    s.version = VELLOMIRE_SERVER_VERSION;
    s.pid = ::getpid();
    s.owner_pid = config->owner_pid;
    s.port = config->port;
    s.features = config->features;
    s.uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                started);
    return s;
  };
  asio::co_spawn(io, accept_loop(std::move(acceptor), status), asio::detached);

  if (test.helper_ms) start_helper(*test.helper_ms, test.helper_own_session);
  if (test.report_env) report_env();
  if (test.stderr_line) say(stderr, *test.stderr_line);
  if (test.print_invalid_utf8) say(stdout, "invalid \xFF\xFE bytes \xC3");
  if (test.print_control_characters) {
    using namespace std::string_view_literals;
    // NUL, a colour, a carriage return that would overwrite the line's start, NEL and CSI as
    // UTF-8 and as raw bytes, DEL; then a tab and an accent that stay as they are.
    constexpr auto kLine =
        "controls nul\0 esc\x1b[31mred\x1b[0m cr\rX c1\xC2\x85\xC2\x9B raw\x85\x9B del\x7F "
        "tab\t\xC3\xA9"sv;
    say(stdout, kLine);
    say(stderr, kLine);
  }
  say(stdout, "Vellomire server listening on http://127.0.0.1:" + std::to_string(config->port));

  asio::steady_timer test_exit(io);
  if (endings && test.exit_after_ms) {
    test_exit.expires_after(std::chrono::milliseconds(*test.exit_after_ms));
    test_exit.async_wait([&](boost::system::error_code wait_error) {
      if (wait_error) return;
      if (test.exit_signal) {
        ::signal(*test.exit_signal, SIG_DFL);
        ::kill(::getpid(), *test.exit_signal);
      }
      exit_status = test.exit_code;
      io.stop();
    });
  }

  io.run();
  return exit_status;
}
