// Real fatal signals in forked children: the report a dying process leaves, read back here.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "core/crash/fatal_signals.hpp"
#include "core/crash/modules.hpp"
#include "core/crash/saved_crash.hpp"
#include "core/crash/stack_trace.hpp"
#include "readelf_build_id.hpp"
#include "support/temp_dir.hpp"

namespace vellomire::crash {
namespace {

using test::readelf_build_id;

namespace fs = std::filesystem;

// A real fault, which the undefined-behaviour sanitizer must not turn into an abort first.
__attribute__((noinline, no_sanitize("undefined"))) void crash_here_by_writing_to_null() {
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
}

// Runs `body` in a child that catches fatal signals into `folder`; the child's wait status.
int status_of_child(const fs::path& folder, const std::function<void()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    auto catcher = FatalSignalCatcher::install(folder, "vellomire-desktop@0.1.0", "desktop",
                                               SystemInfo{"TestOS", "1", "9.9", "testarch"});
    if (!catcher) ::_exit(90);
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path());
  return out;
}

struct SignalCase {
  const char* name;
  int signo;
  void (*cause)();
};

class FatalSignal : public testing::TestWithParam<SignalCase> {};

TEST_P(FatalSignal, LeavesOneReportAndTheProcessDiesOfTheSignal) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "crash-reports";
  const int status = status_of_child(folder, GetParam().cause);
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), GetParam().signo);

  auto files = files_in(folder);
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  EXPECT_TRUE(name.ends_with(".crash")) << name;
  EXPECT_EQ((fs::status(files[0]).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ((fs::status(folder).permissions() & fs::perms::all), fs::perms::owner_all);

  auto saved = parse_saved_crash(test::read_file(files[0]));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->signal, GetParam().signo);
  EXPECT_EQ(saved->release, "vellomire-desktop@0.1.0");
  EXPECT_EQ(saved->environment, "desktop");
  EXPECT_EQ(saved->system, (SystemInfo{"TestOS", "1", "9.9", "testarch"}));
  EXPECT_FALSE(saved->addresses.empty());
  EXPECT_NE(saved->maps.find("r-xp"), std::string::npos);
  EXPECT_GT(saved->time, 0);
}

void null_write() {
  crash_here_by_writing_to_null();
}
void abort_now() {
  std::abort();
}
void segv_from_outside() {
  ::kill(::getpid(), SIGSEGV);
}
void raise_bus() {
  ::raise(SIGBUS);
}
void raise_ill() {
  ::raise(SIGILL);
}
void raise_fpe() {
  ::raise(SIGFPE);
}

INSTANTIATE_TEST_SUITE_P(Signals, FatalSignal,
                         testing::Values(SignalCase{"SegvByNullWrite", SIGSEGV, null_write},
                                         SignalCase{"SegvFromOutside", SIGSEGV, segv_from_outside},
                                         SignalCase{"Abort", SIGABRT, abort_now},
                                         SignalCase{"Bus", SIGBUS, raise_bus},
                                         SignalCase{"Ill", SIGILL, raise_ill},
                                         SignalCase{"Fpe", SIGFPE, raise_fpe}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(FatalSignalReport, NamesTheFaultingFunctionWhenThisBinaryReadsIt) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "crash-reports";
  const int status = status_of_child(folder, null_write);
  ASSERT_TRUE(WIFSIGNALED(status));
  auto files = files_in(folder);
  ASSERT_EQ(files.size(), 1u);
  auto saved = parse_saved_crash(test::read_file(files[0]));
  ASSERT_TRUE(saved);
  // The child had this very binary mapped, so its frames are named from here.
  auto report = report_from_saved(*saved, loaded_modules(), describe_address);
  EXPECT_EQ(report.message, "SIGSEGV");
  ASSERT_FALSE(report.frames.empty());
  // The trace starts at the faulting code, not inside the handler.
  EXPECT_NE(report.frames[0].function.find("crash_here_by_writing_to_null"), std::string::npos)
      << report.frames[0].function;
  bool found = false;
  for (const auto& frame : report.frames) {
    found = found || frame.function.find("crash_here_by_writing_to_null") != std::string::npos;
    EXPECT_FALSE(frame.module.empty() && frame.address == 0);
  }
  std::string listing;
  for (const auto& frame : report.frames) listing += frame.function + " | " + frame.module + "\n";
  EXPECT_TRUE(found) << listing;

  // The child read its objects' build ids from its own memory: this binary's is the one the
  // file carries.
  const auto here = loaded_modules();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string self_id;
  for (const auto& m : here)
    if (m.path == self && self_id.empty()) self_id = m.build_id;
  std::string all;
  for (const auto& m : here) all += m.path + " " + m.build_id + "\n";
  ASSERT_FALSE(self_id.empty()) << self << "\n" << all;
  const std::string notes = readelf_build_id(self);
  EXPECT_EQ(self_id, notes);
  bool listed = false;
  for (const auto& image : report.images) listed = listed || image.build_id == self_id;
  EXPECT_TRUE(listed);
}

TEST(FatalSignalCatcher, RefusesALinkedFolderAndChangesNothingBehindIt) {
  test::TempDir dir;
  fs::create_directory(dir.path() / "theirs");
  fs::permissions(dir.path() / "theirs", fs::perms::all);
  fs::create_directory_symlink(dir.path() / "theirs", dir.path() / "crash-reports");
  EXPECT_FALSE(FatalSignalCatcher::install(dir.path() / "crash-reports", "r", "e", {}));
  EXPECT_EQ(fs::status(dir.path() / "theirs").permissions() & fs::perms::all, fs::perms::all);
}

TEST(FatalSignalReport, AFailureReportedBeforeLeavesNoSecondReport) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "crash-reports";
  const int status = status_of_child(folder, [] {
    mark_fatal_failure_reported();
    std::abort();
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_TRUE(files_in(folder).empty());
}

TEST(FatalSignalCatcher, OnlyOneAtATimeAndTheEarlierActionsComeBack) {
  test::TempDir dir;
  struct sigaction before {};
  ::sigaction(SIGSEGV, nullptr, &before);
  {
    auto first = FatalSignalCatcher::install(dir.path() / "a", "r", "e", {});
    ASSERT_TRUE(first) << first.error();
    EXPECT_FALSE(FatalSignalCatcher::install(dir.path() / "b", "r", "e", {}));
  }
  struct sigaction after {};
  ::sigaction(SIGSEGV, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  auto again = FatalSignalCatcher::install(dir.path() / "a", "r", "e", {});
  EXPECT_TRUE(again);
}

TEST(FatalSignalCatcher, FailsWhenItsFolderCannotBeMade) {
  test::TempDir dir;
  test::write_file(dir.path() / "file", "x");
  EXPECT_FALSE(FatalSignalCatcher::install(dir.path() / "file" / "crash-reports", "r", "e", {}));
}

}  // namespace
}  // namespace vellomire::crash
