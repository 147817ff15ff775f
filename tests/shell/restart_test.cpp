// The exit path's restart with this instance's lock in place: the new process must find the
// lock free, or it would hand its start to the instance that is about to end.
#include "shell/restart.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>

#include "support/temp_dir.hpp"

namespace vellomire::shell {
namespace {

// What the next probe reports, waiting for it to write.
std::string next_report(int fd) {
  std::string word;
  char c = 0;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30'000) != 1 || ::read(fd, &c, 1) != 1) return word + "<nothing>";
    if (c == '\n') return word;
    word += c;
  }
}

TEST(Restart, LetsGoOfTheLockBeforeTheNewProcessStarts) {
  test::TempDir dir;
  auto claim = platform::xdg::claim_or_hand_over(
      {dir / "instance.lock", dir / "instance.sock", false}, platform::kOpenRequest);
  ASSERT_TRUE(claim && std::holds_alternative<platform::SoleInstance>(*claim));
  auto& sole = std::get<platform::SoleInstance>(*claim);

  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  // The probe inherits the writing end: everything else of ours closes on exec.
  ASSERT_EQ(::fcntl(report[1], F_SETFD, 0), 0);
  ::setenv("VELLOMIRE_PROBE_LOCK", (dir / "instance.lock").c_str(), 1);
  ::setenv("VELLOMIRE_PROBE_REPORT_FD", std::to_string(report[1]).c_str(), 1);

  // Started plainly, the new process meets the lock: what the restart must avoid.
  ASSERT_TRUE(start_again(VELLOMIRE_INSTANCE_PROBE));
  EXPECT_EQ(next_report(report[0]), "busy");

  ASSERT_TRUE(restart_as_new_instance(&sole.lock, VELLOMIRE_INSTANCE_PROBE));
  EXPECT_EQ(next_report(report[0]), "instance");
  EXPECT_FALSE(sole.lock.held());

  ::unsetenv("VELLOMIRE_PROBE_LOCK");
  ::unsetenv("VELLOMIRE_PROBE_REPORT_FD");
  ::close(report[0]);
  ::close(report[1]);
}

TEST(Restart, AFailedStartIsReported) {
  auto started = restart_as_new_instance(nullptr, "/nonexistent/vellomire-desktop");
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().find("os error"), std::string::npos) << started.error();
}

}  // namespace
}  // namespace vellomire::shell
