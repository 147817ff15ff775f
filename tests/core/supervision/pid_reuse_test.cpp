// A stop never signals a number that no longer names our server, even when another process has
// taken it over. The host program arranges that takeover inside namespaces of its own.
#include <gtest/gtest.h>

#include "support/subprocess.hpp"

namespace vellomire {
namespace {

TEST(PidReuse, AnEndedServersNumberTakenOverByAnotherProcessIsNeverSignalled) {
  auto r = test::run_to_end({"/usr/bin/unshare", "--user", "--map-root-user", "--pid", "--fork",
                             "--mount-proc", VELLOMIRE_PID_REUSE_HOST},
                            {}, std::chrono::seconds(60));
  if (r.status == 77 || r.err.find("unshare failed") != std::string::npos ||
      r.err.find("unshare:") != std::string::npos)
    GTEST_SKIP() << "no private pid namespace here: " << r.out << r.err;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(
                "Portable: stop false, signaller refused, bystander untouched, no SIGTERM failure"),
            std::string::npos)
      << r.out << r.err;
#if defined(__linux__)
  EXPECT_NE(
      r.out.find("Pidfd: stop false, signaller refused, bystander untouched, no SIGTERM failure"),
      std::string::npos)
      << r.out << r.err;
#endif
}

}  // namespace
}  // namespace vellomire
