/*
 * Tests SpawnRunner::run, which starts a program from an argument vector and returns its exit
 * status, or an error when it cannot start. The first case's script writes $1 to the file named by
 * $2 and exits 3. Its $1 holds shell syntax that would create a second file if anything evaluated
 * it. A killed child comes back as 128 plus the signal number.
 */
#include "core/updates/install/command_runner.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace vellomire::updates {
namespace {

TEST(SpawnRunner, ReportsTheExitStatusAndPassesArgumentsAsTheyAre) {
  test::TempDir dir;
  SpawnRunner runner;
  const auto marker = dir / "marker";
  // The argument reaches the program as one word, its "$(...)" never run.
  auto status = runner.run({"/bin/sh", "-c", "printf '%s' \"$1\" > \"$2\"; exit 3", "sh",
                            "$(touch " + marker.string() + "x) 'a b'\n", marker.string()});
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 3);
  EXPECT_EQ(test::read_file(marker), "$(touch " + marker.string() + "x) 'a b'\n");
  EXPECT_FALSE(std::filesystem::exists(marker.string() + "x"));
  // Standard input is empty rather than the test's own.
  status = runner.run({"/bin/sh", "-c", "read line; exit $?"});
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
}

TEST(SpawnRunner, ReportsAProgramThatCannotStartAndOneThatWasKilled) {
  SpawnRunner runner;
  auto missing = runner.run({"/nonexistent/program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "Failed to run /nonexistent/program: No such file or directory (os error 2)");
  auto killed = runner.run({"/bin/sh", "-c", "kill -KILL $$"});
  ASSERT_TRUE(killed);
  // SIGKILL is signal 9, so the status is 137.
  EXPECT_EQ(*killed, 128 + 9);
}

}  // namespace
}  // namespace vellomire::updates
