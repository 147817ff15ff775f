// The built app against servers that misbehave the way real ones do: helpers left behind that
// hold the port and the output, and ends that come just before a stop.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "app_env.hpp"

namespace vellomire::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// For a process that is not our child: true once it has ended (a zombie counts as ended).
bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z' ||
         stat[close + 2] == 'X';
}

bool gone_within(pid_t pid, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!gone(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::vector<pid_t> numbers_after(const std::string& out, const std::string& prefix) {
  std::vector<pid_t> found;
  const std::regex line(prefix + R"((\d+))");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
       ++it)
    found.push_back(std::stoi((*it)[1]));
  return found;
}

std::size_t occurrences(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Waits, through a pidfd, for a process that is not our child to end.
bool wait_for_end(pid_t pid, std::chrono::milliseconds bound) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const bool ended = ::poll(&p, 1, static_cast<int>(bound.count())) == 1;
  ::close(fd);
  return ended;
}

enum class When {
  AfterARelaunch,          // SIGTERM once a second server has started
  JustAfterTheServersEnd,  // SIGTERM 0.3 s after the server ended by itself
};

struct StandIn {
  std::string name;
  EnvChanges server_env;
  When when;
  bool helper_escapes;  // it left the server's group: nothing can find it, the test ends it
  friend void PrintTo(const StandIn& s, std::ostream* os) { *os << s.name; }
};

class HostileServer : public testing::TestWithParam<StandIn> {};

TEST_P(HostileServer, NothingOfItOutlivesItAndTheStopIsClean) {
  const StandIn& stand_in = GetParam();
  AppHome home;
  EnvChanges env = home.env();
  for (const auto& [name, value] : stand_in.server_env) env[name] = value;
  Subprocess app({app_executable()}, env);
  ASSERT_TRUE(app.wait_for_stdout(kStarted, kStartUp)) << app.out() << app.err();
  ASSERT_TRUE(app.wait_for_stdout("helper pid ", kStartUp)) << app.out();

  if (stand_in.when == When::AfterARelaunch) {
    const auto deadline = std::chrono::steady_clock::now() + kStartUp;
    while (occurrences(app.out(), "Vellomire server listening on") < 2) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << app.out();
      std::this_thread::sleep_for(20ms);
    }
    // The first server's helper went with it, before the relaunch chose its port.
    const auto helpers = numbers_after(app.out(), "helper pid ");
    EXPECT_TRUE(gone(helpers.front())) << app.out();
  } else {
    // The server, and not its helper: the app's only child.
    auto servers = children_of(app.pid());
    ASSERT_EQ(servers.size(), 1u) << app.out();
    ASSERT_TRUE(wait_for_end(servers.front(), kStartUp)) << app.out();
    // The moment of the original race: the end has happened, its report may not have.
    std::this_thread::sleep_for(300ms);
  }
  app.send_signal(SIGTERM);
  const auto status = app.wait(40s);
  ASSERT_TRUE(status.has_value()) << app.out();
  EXPECT_EQ(*status, 0) << app.out() << app.err();

  const std::string out = app.out();
  EXPECT_EQ(out.find("SIGTERM failed"), std::string::npos) << out;
  EXPECT_EQ(out.find("Could not send SIGTERM"), std::string::npos) << out;
  EXPECT_EQ(out.find("Failed to force-kill"), std::string::npos) << out;
  EXPECT_EQ(out.find("Port 8030 unavailable"), std::string::npos) << out;
  for (const pid_t helper : numbers_after(out, "helper pid ")) {
    if (stand_in.helper_escapes) {
      ::kill(helper, SIGKILL);
      continue;
    }
    EXPECT_TRUE(gone_within(helper, 2s)) << "helper " << helper << " outlived the app\n" << out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    StandIns, HostileServer,
    testing::Values(
        // Forks a helper that keeps its port and output, then exits after a second, every time.
        StandIn{"ForkAndExit",
                {{"VELLOMIRE_SERVER_TEST_HELPER_MS", "600000"},
                 {"VELLOMIRE_SERVER_TEST_EXIT_AFTER_MS", "1000"}},
                When::AfterARelaunch,
                false},
        // Starts a background helper for 30 s and exits after 1 s; the app is told to stop 0.3 s
        // after that exit.
        StandIn{"EarlyExit",
                {{"VELLOMIRE_SERVER_TEST_HELPER_MS", "30000"},
                 {"VELLOMIRE_SERVER_TEST_EXIT_AFTER_MS", "1000"}},
                When::JustAfterTheServersEnd,
                false},
        // The same with a helper in a session of its own: it keeps the output open, so the end
        // is reported only after the drain, and the stop meets the ended server meanwhile.
        StandIn{"EarlyExitWithADetachedHelper",
                {{"VELLOMIRE_SERVER_TEST_HELPER_MS", "30000"},
                 {"VELLOMIRE_SERVER_TEST_HELPER_OWN_SESSION", "1"},
                 {"VELLOMIRE_SERVER_TEST_EXIT_AFTER_MS", "1000"}},
                When::JustAfterTheServersEnd,
                true}),
    [](const auto& p) { return p.param.name; });

// What the server writes reaches the log file and standard output as text: control characters
// escaped, bytes that are not UTF-8 replaced, a tab and valid UTF-8 as they came, one record
// per line.
TEST(HostileServerOutput, ControlCharactersReachTheLogEscaped) {
  AppHome home;
  EnvChanges env = home.env();
  env["VELLOMIRE_SERVER_TEST_CONTROL_CHARACTERS"] = "1";
  Subprocess app({app_executable()}, env);
  // The server answers before its lines are read: each stream's line is waited for.
  ASSERT_TRUE(app.wait_for_stdout("[INFO][sidecar] controls", kStartUp)) << app.out() << app.err();
  ASSERT_TRUE(app.wait_for_stdout("[WARN][sidecar] controls", kStartUp)) << app.out() << app.err();
  app.send_signal(SIGTERM);
  const auto status = app.wait(40s);
  ASSERT_TRUE(status.has_value()) << app.out();
  EXPECT_EQ(*status, 0) << app.out() << app.err();

  const std::string shown = R"(controls nul\0 esc\u{1b}[31mred\u{1b}[0m cr\rX c1\u{85}\u{9b} raw)"
                            "\xEF\xBF\xBD\xEF\xBF\xBD"
                            R"( del\u{7f} tab)"
                            "\t\xC3\xA9\n";
  const std::string log = read_file(home.log_file());
  for (const auto& [name, text] :
       {std::pair<std::string, std::string>{"log file", log}, {"standard output", app.out()}}) {
    EXPECT_NE(text.find("[INFO][sidecar] " + shown), std::string::npos) << name << ":\n" << text;
    EXPECT_NE(text.find("[WARN][sidecar] " + shown), std::string::npos) << name << ":\n" << text;
    // Nothing raw got through anywhere: every line break ends a record.
    for (const char raw : {'\0', '\x1b', '\r', '\x7f'})
      EXPECT_EQ(text.find(raw), std::string::npos) << name << " holds byte " << int(raw);
    EXPECT_EQ(text.find("\xC2\x85"), std::string::npos) << name;
    EXPECT_EQ(text.find("\xC2\x9B"), std::string::npos) << name;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
      EXPECT_TRUE(std::regex_search(line, std::regex("^" + kStamp + R"(\[[A-Z]+\]\[)")))
          << name << ": " << line;
  }
}

}  // namespace
}  // namespace vellomire::test
