// The loop of a run without a display: the core's shell on a plain io_context of the main
// thread (hand-overs, exit requests, exit signals, the menu it keeps unseen), and the instance
// socket served on that loop with the tray's bounds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "core/app/headless_shell.hpp"
#include "platform/instance_request_server.hpp"
#include "platform/single_instance.hpp"
#include "support/temp_dir.hpp"

namespace vellomire::platform {
namespace {

using namespace std::chrono_literals;

TEST(HeadlessShell, RunsHandOversOnItsThreadAndEndsWithTheFirstExitCode) {
  HeadlessShell shell;
  std::thread::id ran_on;
  std::thread worker;
  const int code = shell.run([&] {
    worker = std::thread([&] {
      ASSERT_TRUE(shell.run_on_main_thread([&] {
        ran_on = std::this_thread::get_id();
        shell.request_exit(3);
        shell.request_exit(4);
      }));
    });
  });
  worker.join();
  EXPECT_EQ(code, 3);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_FALSE(shell.restart_requested());
  // The loop has ended: a hand-over says so instead of vanishing.
  auto late = shell.run_on_main_thread([] {});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "the event loop is not running");
}

TEST(HeadlessShell, ARestartEndsTheLoopWithZeroAndIsRemembered) {
  HeadlessShell shell;
  EXPECT_EQ(shell.run([&] { shell.request_restart(); }), 0);
  EXPECT_TRUE(shell.restart_requested());
}

class HeadlessExitSignal : public testing::TestWithParam<int> {};

TEST_P(HeadlessExitSignal, EndsTheLoopWithZeroAndALaterOneIsCaughtUntilTheShellGoes) {
  HeadlessShell shell;
  EXPECT_EQ(shell.run([&] { ::kill(::getpid(), GetParam()); }), 0);
  // Arrives during the exit path: caught, so the process lives on to finish it.
  ASSERT_EQ(::kill(::getpid(), GetParam()), 0);
  shell.context().restart();
  shell.context().poll();
  SUCCEED();
}

INSTANTIATE_TEST_SUITE_P(Signals, HeadlessExitSignal, testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& p) { return std::string(sigabbrev_np(p.param)); });

TEST(HeadlessShell, KeepsTheMenuAndTheIconUnseen) {
  HeadlessShell shell;
  auto item = shell.make_item("open", "Open");
  auto check = shell.make_check_item("autostart", "Start on Boot", true);
  ASSERT_TRUE(item && check);
  ASSERT_TRUE((*item)->update("Opened", false));
  EXPECT_EQ((*item)->label(), "Opened");
  EXPECT_FALSE((*item)->enabled());
  ASSERT_TRUE((*check)->set_checked(false));
  EXPECT_FALSE((*check)->checked());
  auto menu = shell.make_menu({*item, *check});
  ASSERT_TRUE(menu);
  EXPECT_EQ((*menu)->items().size(), 2u);

  EXPECT_EQ(shell.tray_icon("main"), nullptr);
  desktop::TrayIconOptions options;
  options.id = "main";
  options.menu = *menu;
  ASSERT_TRUE(shell.create_tray_icon(options));
  auto icon = shell.tray_icon("main");
  ASSERT_NE(icon, nullptr);
  EXPECT_TRUE(icon->set_menu(*menu));
  EXPECT_EQ(shell.tray_icon("other"), nullptr);
}

// Runs the loop until `done`, waking on its events alone; false when the timeout came first.
bool run_until(boost::asio::io_context& context, const std::function<bool()>& done,
               std::chrono::milliseconds timeout = 30s) {
  auto work = boost::asio::make_work_guard(context);
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return false;
    context.run_one_for(end - now);
  }
  return true;
}

struct Served {
  test::TempDir dir;
  boost::asio::io_context context;
  SoleInstance sole;
  int opened = 0;
  std::unique_ptr<InstanceRequestServer> server;

  explicit Served(InstanceServeLimits limits) {
    auto claim = xdg::claim_or_hand_over({dir / "instance.lock", dir / "instance.sock", false},
                                         kOpenRequest);
    EXPECT_TRUE(claim && std::holds_alternative<SoleInstance>(*claim));
    sole = std::get<SoleInstance>(std::move(*claim));
    server = std::make_unique<InstanceRequestServer>(
        context, sole.listener.fd(), [this] { ++opened; }, limits);
  }

  [[nodiscard]] UniqueFd client(std::string_view bytes = {}) const {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, (dir / "instance.sock").c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    if (!bytes.empty()) {
      EXPECT_EQ(::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(bytes.size()));
    }
    return fd;
  }

  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
    return platform::run_until(context, done, timeout);
  }
};

// The instance closed this client's connection.
bool closed_by_instance(const UniqueFd& fd) {
  char byte = 0;
  return ::recv(fd.get(), &byte, 1, MSG_DONTWAIT) == 0;
}

TEST(InstanceRequestServer, ServesTheOpenRequestAlsoInPartsAndClosesTheRest) {
  // Every request opens here; the window has rows of its own.
  Served s({.open_window = 0ms});
  auto whole = s.client("open\n");
  ASSERT_TRUE(s.run_until([&] { return s.opened == 1; }));
  EXPECT_TRUE(s.run_until([&] { return closed_by_instance(whole); }));

  auto garbage = s.client("hello\n");
  ASSERT_TRUE(s.run_until([&] { return closed_by_instance(garbage); }));
  auto half = s.client("op");
  s.context.poll();
  EXPECT_EQ(s.opened, 1);
  ASSERT_EQ(::send(half.get(), "en\n", 3, MSG_NOSIGNAL), 3);
  ASSERT_TRUE(s.run_until([&] { return s.opened == 2; }));
  EXPECT_EQ(s.opened, 2);
}

TEST(InstanceRequestServer, AnEndBeforeTheWholeRequestOpensNothing) {
  Served s({.open_window = 0ms});
  { auto gone = s.client("ope"); }
  auto control = s.client("open\n");
  ASSERT_TRUE(s.run_until([&] { return s.opened == 1; }));
  s.context.poll();
  EXPECT_EQ(s.opened, 1);
}

TEST(InstanceRequestServer, GivesUpOnASilentPeerAndAFullHouseOnlyDelaysTheNext) {
  Served s({.connections = 2, .patience = 100ms});
  auto silent_a = s.client();
  auto silent_b = s.client();
  auto late = s.client("open\n");
  // Both places are taken by the silent ones until their time runs out; then the request
  // waiting in the backlog is served.
  ASSERT_TRUE(s.run_until([&] { return s.opened == 1; }, 10s));
  EXPECT_TRUE(closed_by_instance(silent_a));
  EXPECT_TRUE(s.run_until([&] { return closed_by_instance(silent_b); }, 10s));
}

TEST(InstanceRequestServer, AFloodOfOpensInOneWindowOpensOnce) {
  Served s({.open_window = std::chrono::hours(1)});
  std::vector<UniqueFd> clients;
  for (int i = 0; i < 300; ++i) clients.push_back(s.client("open\n"));
  ASSERT_TRUE(s.run_until(
      [&] {
        return std::all_of(clients.begin(), clients.end(),
                           [](const UniqueFd& c) { return closed_by_instance(c); });
      },
      30s));
  EXPECT_EQ(s.opened, 1);
}

TEST(InstanceRequestServer, ACrowdOfIdlePeersDoesNotKeepTheRequestWaiting) {
  // Idle peers that stay for good: only room beside them lets the request through.
  Served s({.patience = std::chrono::hours(1)});
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(s.client());
  auto request = s.client("open\n");
  ASSERT_TRUE(s.run_until([&] { return s.opened == 1; }, 30s));
  EXPECT_FALSE(closed_by_instance(idle.front()));
}

TEST(InstanceRequestServer, AfterStopNothingIsServedAndTheListenerStaysTheInstances) {
  Served s({});
  auto before = s.client();
  s.context.poll();
  s.server->stop();
  EXPECT_TRUE(closed_by_instance(before)) << "a connection in progress is dropped";
  auto ignored = s.client("open\n");
  // A request that comes after it and is served proves the loop ran past the first.
  Served other({});
  auto control = other.client("open\n");
  ASSERT_TRUE(other.run_until([&] { return other.opened == 1; }));
  s.context.poll();
  EXPECT_EQ(s.opened, 0);
  EXPECT_TRUE(s.sole.listener.listening());
  EXPECT_EQ(::fcntl(s.sole.listener.fd(), F_GETFD), FD_CLOEXEC) << "still open";
}

}  // namespace
}  // namespace vellomire::platform
