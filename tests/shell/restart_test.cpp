// Starting the app again after an update: the executable at the given path, with the command
// line the process got, as a process of its own.
#include "shell/restart.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "support/temp_dir.hpp"

namespace vellomire::test {
namespace {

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
  TempDir dir;
  const auto program = dir / "vellomire-desktop";
  // The arguments one per line, then whether it leads its own process group, then the action
  // it has for SIGPIPE (this test process may ignore it; the started one must not inherit that).
  write_file(program,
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

  auto started = shell::start_again(
      program, {"/somewhere/else/vellomire-desktop", "--version", "two words", ""});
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

TEST(Restart, MissingExecutableIsReported) {
  TempDir dir;
  auto started = shell::start_again(dir / "gone", {"gone"});
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().find("No such file or directory"), std::string::npos)
      << started.error();
}

}  // namespace
}  // namespace vellomire::test
