// The exit path's restart: the executable at the given path, with the command line the process
// got, as a process of its own; with this instance's lock in place, the new process must find
// the lock free, or it would hand its start to the instance that is about to end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "platform/start_again.hpp"
#include "support/temp_dir.hpp"

namespace vellomire::platform {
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
  ASSERT_TRUE(start_again(VELLOMIRE_INSTANCE_PROBE, {VELLOMIRE_INSTANCE_PROBE}));
  EXPECT_EQ(next_report(report[0]), "busy");

  ASSERT_TRUE(
      restart_as_new_instance(&sole.lock, VELLOMIRE_INSTANCE_PROBE, {VELLOMIRE_INSTANCE_PROBE}));
  EXPECT_EQ(next_report(report[0]), "instance");
  EXPECT_FALSE(sole.lock.held());

  ::unsetenv("VELLOMIRE_PROBE_LOCK");
  ::unsetenv("VELLOMIRE_PROBE_REPORT_FD");
  ::close(report[0]);
  ::close(report[1]);
}

constexpr int kReportFd = 9;

// What the started program writes to the inherited descriptor 9, up to its end of the pipe
// closing (it exits); empty after 30 s without an end.
std::string read_report(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return {};
    const auto n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

TEST(Restart, StartsTheExecutableWithTheSameArgumentsInItsOwnProcessGroup) {
  test::TempDir dir;
  const auto program = dir / "vellomire-desktop";
  // The arguments one per line, then whether it leads its own process group, then the signals
  // it ignores (this test process ignores SIGPIPE; the started one must not inherit that).
  test::write_file(program,
                   "#!/bin/sh\n"
                   "printf '%s\\n' \"$@\" >&9\n"
                   "pgrp=$(cut -d' ' -f5 /proc/$$/stat)\n"
                   "[ \"$pgrp\" = \"$$\" ] && echo own-group >&9\n"
                   "grep SigIgn /proc/$$/status >&9\n"
                   "echo end >&9\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_EQ(::dup2(fds[1], kReportFd), kReportFd);  // dup2 leaves it inheritable
  ::close(fds[1]);
  ::signal(SIGPIPE, SIG_IGN);

  auto started =
      start_again(program, {"/somewhere/else/vellomire-desktop", "--version", "two words", ""});
  ::close(kReportFd);
  ::signal(SIGPIPE, SIG_DFL);
  ASSERT_TRUE(started) << started.error();
  const auto report = read_report(fds[0]);
  ::close(fds[0]);
  const std::string expected_start = "--version\ntwo words\n\nown-group\nSigIgn:\t";
  ASSERT_TRUE(report.starts_with(expected_start) && report.ends_with("\nend\n")) << report;
  const auto ignored = std::stoull(report.substr(expected_start.size(), 16), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << report;
}

TEST(Restart, AFailedStartIsReported) {
  auto started =
      restart_as_new_instance(nullptr, "/nonexistent/vellomire-desktop", {"vellomire-desktop"});
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().find("os error"), std::string::npos) << started.error();
}

}  // namespace
}  // namespace vellomire::platform
