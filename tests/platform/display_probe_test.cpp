// The choice of Qt platform before the application is made: Qt aborts on a display it cannot
// open, so every candidate is probed and the app runs headless when none answers. Start-up asks
// before it loads the shell, the shell asks again: no display is asked twice.
#include "platform/display_probe.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>

#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"

namespace vellomire::platform {
namespace {

namespace fs = std::filesystem;

struct ChoiceCase {
  const char* name;
  DisplayEnvironment env;
  // X display names and Wayland socket paths share this one set, and both fake probes look up
  // their argument in it, so a row lists entries such as ":0" and "/run/user/1000/wayland-0".
  std::set<std::string> live;  // displays and sockets that answer
  bool wayland_plugin;
  DisplayChoice expected;
};

void PrintTo(const ChoiceCase& c, std::ostream* os) {
  *os << c.name;
}

class DisplayChoiceTable : public testing::TestWithParam<ChoiceCase> {};

TEST_P(DisplayChoiceTable, PicksAPlatformWhoseDisplayAnswers) {
  const auto& c = GetParam();
  // The three fake probes answer for an X display, a Wayland socket and the Wayland plugin. Only
  // the platform name and the headless flag are compared.
  DisplayProbes probes{[&](const std::string& display) { return c.live.contains(display); },
                       [&](const fs::path& socket) { return c.live.contains(socket.string()); },
                       [&] { return c.wayland_plugin; }};
  DisplayChoice choice = choose_display(c.env, probes);
  EXPECT_EQ(choice.qt_platform, c.expected.qt_platform);
  EXPECT_EQ(choice.headless, c.expected.headless);
}

const DisplayChoice kHeadless{"offscreen", true};
const DisplayChoice kX{"xcb", false};
const DisplayChoice kWayland{"wayland", false};

// The runtime folder is fixed at /run/user/1000, so a Wayland name such as "wayland-0" resolves to
// "/run/user/1000/wayland-0".
DisplayEnvironment env(std::optional<std::string> display, std::optional<std::string> wayland,
                       std::optional<std::string> session = std::nullopt,
                       std::optional<std::string> qt = std::nullopt) {
  return DisplayEnvironment{display, wayland, "/run/user/1000", session, qt};
}

// A few rows traced: in EmptyValues, ":0" and "/run/user/1000/" answer, yet the result is
// headless, so empty values are not probed. Without a session type X wins when both answer, while
// a "wayland" session picks Wayland, or X when the plugin is missing. A platform the user set is
// kept, options included, but an X or Wayland choice is still probed and gives headless when its
// display is dead.
INSTANTIATE_TEST_SUITE_P(
    Environments, DisplayChoiceTable,
    testing::Values(
        ChoiceCase{"NothingSet", env({}, {}), {}, true, kHeadless},
        ChoiceCase{"EmptyValues", env("", ""), {":0", "/run/user/1000/"}, true, kHeadless},
        ChoiceCase{"XThatAnswers", env(":0", {}), {":0"}, true, kX},
        ChoiceCase{"XThatDoesNotAnswer", env(":77", {}), {}, true, kHeadless},
        ChoiceCase{"WaylandThatAnswers",
                   env({}, "wayland-0"),
                   {"/run/user/1000/wayland-0"},
                   true,
                   kWayland},
        ChoiceCase{"WaylandSocketMissing", env({}, "wayland-77"), {}, true, kHeadless},
        ChoiceCase{"WaylandWithoutThePlugin",
                   env({}, "wayland-0"),
                   {"/run/user/1000/wayland-0"},
                   false,
                   kHeadless},
        ChoiceCase{
            "WaylandByPath", env({}, "/tmp/compositor"), {"/tmp/compositor"}, true, kWayland},
        ChoiceCase{"WaylandWithoutARuntimeFolder",
                   DisplayEnvironment{{}, "wayland-0", {}, {}, {}},
                   {"wayland-0"},
                   true,
                   kHeadless},
        ChoiceCase{"BothAnswerInAnXSession",
                   env(":0", "wayland-0"),
                   {":0", "/run/user/1000/wayland-0"},
                   true,
                   kX},
        ChoiceCase{"BothAnswerInAWaylandSession",
                   env(":0", "wayland-0", "wayland"),
                   {":0", "/run/user/1000/wayland-0"},
                   true,
                   kWayland},
        ChoiceCase{"StaleXFallsBackToWayland",
                   env(":10", "wayland-0"),
                   {"/run/user/1000/wayland-0"},
                   true,
                   kWayland},
        ChoiceCase{"WaylandSessionWithoutThePluginUsesXWayland",
                   env(":0", "wayland-0", "wayland"),
                   {":0", "/run/user/1000/wayland-0"},
                   false,
                   kX},
        ChoiceCase{"UsersOwnPlatformIsKept",
                   env(":0", {}, {}, "vnc"),
                   {":0"},
                   true,
                   DisplayChoice{"vnc", false}},
        ChoiceCase{
            "UsersOffscreenIsHeadless", env(":0", {}, {}, "offscreen"), {":0"}, true, kHeadless},
        ChoiceCase{"UsersXIsCheckedToo", env(":77", {}, {}, "xcb"), {}, true, kHeadless},
        ChoiceCase{"UsersXWithOptions",
                   env(":0", {}, {}, "xcb:nograb"),
                   {":0"},
                   true,
                   DisplayChoice{"xcb:nograb", false}},
        ChoiceCase{"UsersWaylandIsCheckedToo",
                   env(":0", "wayland-77", {}, "wayland"),
                   {":0"},
                   true,
                   kHeadless}),
    [](const auto& p) { return std::string(p.param.name); });

// A listening Unix socket in a temporary folder.
class Listener {
 public:
  // The address is zeroed and at most size minus one bytes are copied, so sun_path always ends in
  // a NUL.
  explicit Listener(const fs::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 4);
  }
  // Closing the descriptor leaves the socket file on disk, which the stale case below relies on.
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

 private:
  int fd_ = -1;
};

// Five cases: a live listener answers. A leftover socket file with no listener, a missing path, a
// plain file and a path too long for sun_path (108 bytes on Linux) all do not.
TEST(UnixSocketProbe, AnswersOnlyWhereSomeoneListens) {
  test::TempDir temp;
  const fs::path live = temp.path() / "live";
  const fs::path stale = temp.path() / "stale";
  Listener listener(live);
  { Listener gone(stale); }  // the socket file stays, nobody listens
  test::write_file(temp.path() / "plain", "not a socket");

  EXPECT_TRUE(unix_socket_answers(live));
  EXPECT_FALSE(unix_socket_answers(stale));
  EXPECT_FALSE(unix_socket_answers(temp.path() / "missing"));
  EXPECT_FALSE(unix_socket_answers(temp.path() / "plain"));
  EXPECT_FALSE(unix_socket_answers(temp.path() / std::string(200, 'n')));  // too long a path
}

// A name is joined under the runtime folder and an absolute path is used as it is. A name without
// a runtime folder, or no Wayland value at all, gives no path.
TEST(WaylandSocketPath, IsTheRuntimeFolderAndTheNameOrThePathItself) {
  EXPECT_EQ(wayland_socket_path(DisplayEnvironment{{}, "wayland-1", "/run/user/7", {}, {}}),
            fs::path("/run/user/7/wayland-1"));
  EXPECT_EQ(wayland_socket_path(DisplayEnvironment{{}, "/tmp/w", "/run/user/7", {}, {}}),
            fs::path("/tmp/w"));
  EXPECT_EQ(wayland_socket_path(DisplayEnvironment{{}, "wayland-1", {}, {}, {}}), std::nullopt);
  EXPECT_EQ(wayland_socket_path(DisplayEnvironment{{}, {}, "/run/user/7", {}, {}}), std::nullopt);
}

TEST(XServerProbe, ADisplayWithNoServerDoesNotAnswer) {
  // The search starts at 77 and steps past any number with a socket file under /tmp/.X11-unix, so
  // the chosen display has no local server.
  int n = 77;
  while (fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) ++n;
  EXPECT_FALSE(x_server_answers(":" + std::to_string(n)));
  EXPECT_FALSE(x_server_answers("not a display"));
}

TEST(XServerProbe, ARunningXServerAnswers) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "needs Xvfb";
  // With -displayfd 1, Xvfb writes the display number it picked to standard output, followed by a
  // newline. The test waits for that line and builds ":N" from it.
  test::Subprocess x({"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp"}, {});
  ASSERT_TRUE(x.wait_for_stdout("\n", std::chrono::seconds(60))) << x.err();
  const std::string display = ":" + x.out().substr(0, x.out().find('\n'));
  EXPECT_TRUE(x_server_answers(display)) << display;
}

// After Qt has started on the platform picked for it (offscreen when the user's own had no
// display), the children see the user's value again, or none.
TEST(UserQtPlatform, IsRestoredForTheChildrenWhateverWasPicked) {
  struct Case {
    std::optional<std::string> user;
  };
  for (const Case& c : {Case{"xcb"}, Case{std::nullopt}}) {
    DisplayEnvironment env;
    env.qt_platform = c.user;
    // The variable is set to offscreen first, as if it had been picked. The restore must then
    // bring back the user's "xcb", or remove the variable entirely.
    ASSERT_EQ(::setenv("QT_QPA_PLATFORM", "offscreen", 1), 0);
    restore_user_qt_platform(env);
    const char* now = std::getenv("QT_QPA_PLATFORM");
    if (c.user) {
      ASSERT_NE(now, nullptr);
      EXPECT_EQ(std::string(now), *c.user);
    } else {
      EXPECT_EQ(now, nullptr);
    }
  }
}

TEST(SystemDisplayProbes, AskEachDisplayOnceHoweverOftenTheyAreUsed) {
  test::TempDir temp;
  const fs::path socket = temp.path() / "wayland-0";
  // These probes keep their answers: the copy, asked after the listener has closed, still answers
  // true, while a direct probe of the same path answers false.
  auto probes = system_display_probes();
  const auto copy = probes;  // as the shell gets them
  {
    Listener listener(socket);
    EXPECT_TRUE(probes.wayland_socket_answers(socket));
  }
  // Gone now, but the answer given stands: the shell decides as start-up did.
  EXPECT_TRUE(copy.wayland_socket_answers(socket));
  EXPECT_FALSE(unix_socket_answers(socket));
  // The plugin check is left empty in these probes, and an empty function tests false.
  EXPECT_FALSE(probes.wayland_plugin_installed) << "left to the shell, which knows Qt's plugins";
}

}  // namespace
}  // namespace vellomire::platform
