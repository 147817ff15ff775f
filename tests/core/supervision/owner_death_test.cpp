// An app killed with SIGKILL cannot stop its server; the server must end by itself.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <regex>

#include "core/unique_fd.hpp"
#include "harness.hpp"
#include "platform/process_runner_linux.hpp"
#include "support/subprocess.hpp"

namespace vellomire {
namespace {

TEST(AppKilled, NoServerOutlivesIt) {
  // Orphans become our children instead of init's, so the server's end can be awaited here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  test::Subprocess host({VELLOMIRE_SIDECAR_HOST}, {});
  ASSERT_TRUE(host.wait_for_stdout("\n", test::kLongWait)) << host.err();
  std::smatch m;
  const std::string out = host.out();
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(server pid (\d+)\n)"))) << out;
  const pid_t server = std::stoi(m[1]);

  UniqueFd server_fd(platform::pidfd::open_pidfd(server));
  ASSERT_TRUE(server_fd);
  host.send_signal(SIGKILL);
  ASSERT_EQ(host.wait(test::kLongWait), 128 + SIGKILL);

  pollfd p{server_fd.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(test::kLongWait.count())), 1) << "server still runs";
  int status = 0;
  ASSERT_EQ(::waitpid(server, &status, 0), server);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vellomire
