// The running instance's socket on the Qt loop: the open request is served, anything else is
// closed, a silent peer is given up on, and a full house only delays the next request.
#include "shell/instance_server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/single_instance.hpp"
#include "qt_test_app.hpp"
#include "support/temp_dir.hpp"

namespace vellomire::shell {
namespace {

using namespace std::chrono_literals;

struct Served {
  test::TempDir dir;
  platform::SoleInstance sole;
  int opened = 0;
  std::unique_ptr<InstanceServer> server;

  explicit Served(InstanceServer::Limits limits) {
    auto claim = platform::xdg::claim_or_hand_over(
        {dir / "instance.lock", dir / "instance.sock", false}, platform::kOpenRequest);
    EXPECT_TRUE(claim && std::holds_alternative<platform::SoleInstance>(*claim));
    sole = std::get<platform::SoleInstance>(std::move(*claim));
    server = std::make_unique<InstanceServer>(
        sole.listener.fd(), [this] { ++opened; }, limits);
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
};

// The instance closed this client's connection.
bool closed_by_instance(const UniqueFd& fd) {
  char byte = 0;
  return ::recv(fd.get(), &byte, 1, MSG_DONTWAIT) == 0;
}

TEST(InstanceServer, ServesTheOpenRequestAlsoInPartsAndClosesTheRest) {
  // Every request opens here; the window has rows of its own.
  Served s({.open_window = 0ms});
  auto whole = s.client("open\n");
  ASSERT_TRUE(test::process_events_until([&] { return s.opened == 1; }));
  EXPECT_TRUE(test::process_events_until([&] { return closed_by_instance(whole); }));

  auto garbage = s.client("hello\n");
  ASSERT_TRUE(test::process_events_until([&] { return closed_by_instance(garbage); }));
  auto half = s.client("op");
  QCoreApplication::processEvents();
  EXPECT_EQ(s.opened, 1);
  ASSERT_EQ(::send(half.get(), "en\n", 3, MSG_NOSIGNAL), 3);
  ASSERT_TRUE(test::process_events_until([&] { return s.opened == 2; }));
  EXPECT_EQ(s.opened, 2);
}

TEST(InstanceServer, GivesUpOnASilentPeerAndAFullHouseOnlyDelaysTheNext) {
  Served s({.connections = 2, .patience = 100ms});
  auto silent_a = s.client();
  auto silent_b = s.client();
  auto late = s.client("open\n");
  // Both places are taken by the silent ones until their time runs out; then the request
  // waiting in the backlog is served.
  ASSERT_TRUE(test::process_events_until([&] { return s.opened == 1; }, 10s));
  EXPECT_TRUE(closed_by_instance(silent_a));
  // The second silent peer came a moment after the first, so its time may run out only after
  // the first one's place went to the request.
  EXPECT_TRUE(test::process_events_until([&] { return closed_by_instance(silent_b); }, 10s));
}

TEST(InstanceServer, AFloodOfOpensInOneWindowOpensOnce) {
  Served s({.open_window = std::chrono::hours(1)});
  std::vector<UniqueFd> clients;
  for (int i = 0; i < 300; ++i) clients.push_back(s.client("open\n"));
  // Each connection is closed once it has been read; the last one closed was read last.
  ASSERT_TRUE(test::process_events_until(
      [&] {
        return std::all_of(clients.begin(), clients.end(),
                           [](const UniqueFd& c) { return closed_by_instance(c); });
      },
      30s));
  EXPECT_EQ(s.opened, 1);
}

TEST(InstanceServer, ACrowdOfIdlePeersDoesNotKeepTheRequestWaiting) {
  // Idle peers that stay for good: only room beside them lets the request through.
  Served s({.patience = std::chrono::hours(1)});
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(s.client());
  auto request = s.client("open\n");
  ASSERT_TRUE(test::process_events_until([&] { return s.opened == 1; }, 30s));
  EXPECT_FALSE(closed_by_instance(idle.front()));
}

TEST(InstanceServer, AfterStopNothingIsServed) {
  Served s({});
  s.server->stop();
  auto ignored = s.client("open\n");
  // A request that comes after it and is served proves the loop ran past the first.
  Served other({});
  auto control = other.client("open\n");
  ASSERT_TRUE(test::process_events_until([&] { return other.opened == 1; }));
  EXPECT_EQ(s.opened, 0);
}

}  // namespace
}  // namespace vellomire::shell
