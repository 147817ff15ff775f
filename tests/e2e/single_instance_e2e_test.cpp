// One tray app per user, with the built bundle: a later start hands "open" to the running
// instance and ends; a killed instance leaves the way free; a race gives one instance; nothing
// but the open request from this user reaches the instance.
#include <fcntl.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <vector>

#include "app_env.hpp"
#include "core/unique_fd.hpp"

namespace vellomire::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

int server_port(const std::string& out) {
  static const std::regex starting(R"(Starting Vellomire server sidecar on port (\d+)\.\.\.)");
  std::smatch m;
  return std::regex_search(out, m, starting) ? std::stoi(m[1]) : -1;
}

std::string handed_over_line(pid_t instance) {
  return R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[INFO\]\[vellomire_desktop_lib\] )"
         R"(Vellomire is already running \(pid )" +
         std::to_string(instance) + R"(\); asked it to open\n)";
}

// A stand-in for the user's browser (xdg-open hands it the address outside a desktop session):
// every address it is given becomes a line of a file.
struct Browser {
  fs::path script;
  fs::path record;

  explicit Browser(const AppHome& home)
      : script(home.root.path() / "browser"), record(home.root.path() / "browser-got") {
    write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record.string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
  }

  [[nodiscard]] std::string got() const { return fs::exists(record) ? read_file(record) : ""; }

  bool wait_for_lines(std::size_t lines, std::chrono::milliseconds timeout = 30s) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (count(got(), "\n") < lines) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
};

EnvChanges with_browser(const AppHome& home, const Browser& browser) {
  auto env = home.env();
  env["BROWSER"] = browser.script.string();
  return env;
}

void leave(Subprocess& app) {
  app.send_signal(SIGTERM);
  EXPECT_EQ(app.wait(40s), 0) << app.out() << app.err();
}

// Connects to the instance socket as this user and sends `bytes`; false when nobody listens.
// The instance may close the connection before all of a long stream is sent: that is its right.
bool send_to(const fs::path& socket_file, const std::string& bytes) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_file.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
    return false;
  if (!bytes.empty()) (void)::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return true;
}

TEST(SingleInstance, ASecondStartHandsOpenToTheFirstAndEnds) {
  AppHome home;
  Browser browser(home);
  const auto env = with_browser(home, browser);
  Subprocess first({app_executable()}, env);
  ASSERT_TRUE(first.wait_for_stdout(kStarted, kStartUp)) << first.out() << first.err();
  const int port = server_port(first.out());

  auto second = run_to_end({app_executable()}, env);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(std::regex_match(second.out, std::regex(handed_over_line(first.pid()))))
      << second.out;
  EXPECT_EQ(second.err, "");

  ASSERT_TRUE(browser.wait_for_lines(1)) << first.out() << first.err();
  EXPECT_EQ(browser.got(), "http://127.0.0.1:" + std::to_string(port) + "\n");

  // The command line still answers, and never as a hand-over.
  auto cli = run_to_end({app_executable(), "channel"}, env);
  EXPECT_EQ(cli.status, 0);
  EXPECT_EQ(cli.out, "stable\n");

  leave(first);
  const auto log = read_file(home.log_file());
  EXPECT_EQ(count(log, "Starting Vellomire server sidecar"), 1u) << log;
  EXPECT_EQ(count(browser.got(), "\n"), 1u);
}

TEST(SingleInstance, AStartAfterTheInstanceWasKilledBecomesTheInstance) {
  AppHome home;
  Browser browser(home);
  const auto env = with_browser(home, browser);
  {
    Subprocess first({app_executable()}, env);
    ASSERT_TRUE(first.wait_for_stdout(kStarted, kStartUp)) << first.out() << first.err();
    first.send_signal(SIGKILL);
    ASSERT_EQ(first.wait(10s), 128 + SIGKILL);
  }
  // What the killed instance left behind: its socket file, leading nowhere.
  ASSERT_TRUE(fs::exists(home.socket_file()));

  Subprocess next({app_executable()}, env);
  ASSERT_TRUE(next.wait_for_stdout(kStarted, kStartUp)) << next.out() << next.err();
  EXPECT_EQ(next.out().find("already running"), std::string::npos) << next.out();

  // And it is the instance now: a later start hands over to it.
  auto later = run_to_end({app_executable()}, env);
  EXPECT_EQ(later.status, 0);
  EXPECT_TRUE(std::regex_match(later.out, std::regex(handed_over_line(next.pid())))) << later.out;
  leave(next);
}

TEST(SingleInstance, TwoStartsAtTheSameMomentGiveOneInstance) {
  AppHome home;
  Browser browser(home);
  const auto env = with_browser(home, browser);
  Subprocess a({app_executable()}, env);
  Subprocess b({app_executable()}, env);

  // The one that lost hands over and ends; the other runs on.
  const auto end = std::chrono::steady_clock::now() + kStartUp;
  Subprocess* ended = nullptr;
  Subprocess* running = nullptr;
  while (!ended && std::chrono::steady_clock::now() < end) {
    if (a.wait(50ms))
      ended = &a, running = &b;
    else if (b.wait(50ms))
      ended = &b, running = &a;
  }
  ASSERT_NE(ended, nullptr) << "neither start ended\n" << a.out() << b.out();
  EXPECT_EQ(ended->wait(0ms), 0) << ended->out() << ended->err();
  EXPECT_TRUE(std::regex_match(ended->out(), std::regex(handed_over_line(running->pid()))))
      << ended->out();
  ASSERT_TRUE(running->wait_for_stdout(kStarted, kStartUp)) << running->out() << running->err();
  EXPECT_TRUE(browser.wait_for_lines(1));
  leave(*running);
  EXPECT_EQ(count(read_file(home.log_file()), "Starting Vellomire server sidecar"), 1u);
}

TEST(SingleInstance, RequestsFromAnotherUserAndGarbageChangeNothing) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv") || !fs::exists("/usr/bin/python3"))
    GTEST_SKIP() << "needs root, setpriv and python3 to send as another user";
  AppHome home;
  Browser browser(home);
  Subprocess app({app_executable()}, with_browser(home, browser));
  ASSERT_TRUE(app.wait_for_stdout(kStarted, kStartUp)) << app.out() << app.err();

  // Open the way for nobody, as far as file permissions go: the socket's folder (0700 from the
  // app), the folders above and the socket itself. What is left to stop the request is the
  // instance's check of its peer.
  for (const auto& folder :
       {home.root.path(), home.runtime_dir(), home.socket_file().parent_path()})
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(home.socket_file().c_str(), 0666), 0);
  auto stranger = run_to_end({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                              "--clear-groups", "/usr/bin/python3", "-c",
                              "import socket, sys\n"
                              "s = socket.socket(socket.AF_UNIX)\n"
                              "s.connect(sys.argv[1])\n"
                              "print('connected', flush=True)\n"
                              "try:\n"
                              "    s.sendall(b'open\\n')\n"
                              "except OSError:\n"
                              "    pass  # closed on us already\n",
                              home.socket_file().string()},
                             {});
  ASSERT_EQ(stranger.status, 0) << stranger.err;
  ASSERT_EQ(stranger.out, "connected\n");

  // Garbage from this user: other words, the request with more after it, a part of it, a long
  // stream, nothing at all.
  for (const std::string& garbage :
       {std::string("GET / HTTP/1.1\r\n\r\n"), std::string("open\r\n"), std::string("open\nopen\n"),
        std::string("ope"), std::string("OPEN\n"), std::string(64 * 1024, 'o'), std::string()})
    ASSERT_TRUE(send_to(home.socket_file(), garbage));

  // The one real request after them is served, and it alone.
  ASSERT_TRUE(send_to(home.socket_file(), "open\n"));
  ASSERT_TRUE(browser.wait_for_lines(1)) << app.out() << app.err();
  leave(app);
  EXPECT_EQ(count(browser.got(), "\n"), 1u) << browser.got();
  EXPECT_EQ(count(read_file(home.log_file()), "Starting Vellomire server sidecar"), 1u);
}

// A home so long that a socket path under it cannot be bound, and no runtime folder: the
// instance never listened, and every later start waited 30 s and failed.
TEST(SingleInstance, ALongHomeWithoutARuntimeFolderStillHandsOver) {
  AppHome home;
  Browser browser(home);
  auto env = with_browser(home, browser);
  const fs::path long_state = home.root.path() / std::string(110, 's');
  env["XDG_STATE_HOME"] = long_state.string();
  env["XDG_RUNTIME_DIR"] = std::nullopt;
  Subprocess first({app_executable()}, env);
  ASSERT_TRUE(first.wait_for_stdout(kStarted, kStartUp)) << first.out() << first.err();
  EXPECT_NE(first.out().find("[INFO][vellomire_desktop_lib] Later starts reach this instance "
                             "through /tmp/vellomire-" +
                             std::to_string(::geteuid()) + "/"),
            std::string::npos)
      << first.out();

  auto second = run_to_end({app_executable()}, env);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(std::regex_match(second.out, std::regex(handed_over_line(first.pid()))))
      << second.out;
  ASSERT_TRUE(browser.wait_for_lines(1)) << first.out() << first.err();
  leave(first);
  EXPECT_EQ(count(first.out(), "Starting Vellomire server sidecar"), 1u);
}

// The uid of a user made for the tests with useradd the first time; none without root.
std::optional<uid_t> test_user(const std::string& name) {
  if (::geteuid() != 0) return std::nullopt;
  if (::getpwnam(name.c_str()) == nullptr)
    (void)std::system(
        ("useradd --system --no-create-home --shell /usr/sbin/nologin " + name + " >/dev/null 2>&1")
            .c_str());
  const passwd* user = ::getpwnam(name.c_str());
  if (user == nullptr) return std::nullopt;
  return user->pw_uid;
}

// Removes what the app of `uid` and the other user left in /tmp, before and after a run.
void clear_tmp_of(uid_t uid) {
  const std::string usual = "/tmp/vellomire-" + std::to_string(uid);
  std::error_code ignored;
  fs::remove_all(usual, ignored);
  glob_t found{};
  if (::glob((usual + "-*").c_str(), 0, nullptr, &found) == 0)
    for (std::size_t i = 0; i < found.gl_pathc; ++i) fs::remove_all(found.gl_pathv[i], ignored);
  ::globfree(&found);
}

struct TakenFolderRow {
  const char* name;
  void (*make)(const fs::path& folder);
};

void PrintTo(const TakenFolderRow& row, std::ostream* os) {
  *os << row.name;
}

class TakenSocketFolder : public testing::TestWithParam<TakenFolderRow> {};

// Another user's /tmp/vellomire-<uid> (a folder, a link or a file, made before the app first
// started) kept the instance from listening, and every later start waited 30 s and failed. The
// app runs as a user of its own here, so no other run's /tmp/vellomire-<uid> is taken.
TEST_P(TakenSocketFolder, ASecondStartStillReachesTheFirst) {
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs setpriv to run as another user";
  // A user per row: the rows may run side by side, and each needs /tmp/vellomire-<uid> alone.
  std::string name = std::string("vellomire-e2e-") + GetParam().name;
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto user = test_user(name);
  const auto other = test_user("vellomire-other");
  if (!user || !other) GTEST_SKIP() << "needs root to make two users";
  AppHome home;
  Browser browser(home);
  auto env = with_browser(home, browser);
  // A home too long for a socket and no runtime folder: the socket goes under /tmp.
  env["XDG_STATE_HOME"] = (home.root.path() / std::string(110, 's')).string();
  env["XDG_RUNTIME_DIR"] = std::nullopt;
  ASSERT_EQ(::lchown(home.root.path().c_str(), *user, *user), 0);
  for (const auto& entry : fs::recursive_directory_iterator(home.root.path()))
    ASSERT_EQ(::lchown(entry.path().c_str(), *user, *user), 0);
  const auto as_user = [&](const std::string& program) {
    return std::vector<std::string>{"/usr/bin/setpriv", "--reuid=" + std::to_string(*user),
                                    "--regid=" + std::to_string(*user), "--clear-groups", program};
  };

  clear_tmp_of(*user);
  const fs::path usual = "/tmp/vellomire-" + std::to_string(*user);
  GetParam().make(usual);
  ASSERT_EQ(::lchown(usual.c_str(), *other, *other), 0);

  Subprocess first(as_user(app_executable()), env);
  ASSERT_TRUE(first.wait_for_stdout(kStarted, kStartUp)) << first.out() << first.err();
  EXPECT_NE(first.out().find("Later starts reach this instance through " + usual.string() + "-"),
            std::string::npos)
      << first.out();

  auto second = run_to_end(as_user(app_executable()), env, 60s);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(std::regex_match(second.out, std::regex(handed_over_line(first.pid()))))
      << second.out;
  ASSERT_TRUE(browser.wait_for_lines(1)) << first.out() << first.err();
  leave(first);
  EXPECT_EQ(count(first.out(), "Starting Vellomire server sidecar"), 1u);
  // What the other user made is left to them.
  struct stat st {};
  ASSERT_EQ(::lstat(usual.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, *other);
  clear_tmp_of(*user);
}

INSTANTIATE_TEST_SUITE_P(
    Takers, TakenSocketFolder,
    testing::Values(
        TakenFolderRow{"Folder",
                       [](const fs::path& folder) { ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0); }},
        TakenFolderRow{"Link", [](const fs::path& folder) { fs::create_symlink("/", folder); }},
        TakenFolderRow{"File",
                       [](const fs::path& folder) {
                         UniqueFd(::open(folder.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
                       }}),
    [](const auto& p) { return std::string(p.param.name); });

// A lock file that cannot be used (here a FIFO) made each start a full instance: five starts,
// five servers. The socket now keeps the later ones out.
TEST(SingleInstance, AnUnusableLockStillGivesOneInstance) {
  AppHome home;
  Browser browser(home);
  const auto env = with_browser(home, browser);
  fs::create_directories(home.log_dir());
  ASSERT_EQ(::mkfifo((home.log_dir() / "instance.lock").c_str(), 0600), 0);
  Subprocess first({app_executable()}, env);
  ASSERT_TRUE(first.wait_for_stdout(kStarted, kStartUp)) << first.out() << first.err();
  EXPECT_NE(first.out().find("[WARN][vellomire_desktop_lib] Running without the instance lock: "),
            std::string::npos)
      << first.out();
  for (int start = 0; start < 4; ++start) {
    auto next = run_to_end({app_executable()}, env);
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_TRUE(std::regex_match(next.out, std::regex(handed_over_line(first.pid())))) << next.out;
  }
  ASSERT_TRUE(browser.wait_for_lines(1)) << first.out() << first.err();
  leave(first);
  EXPECT_EQ(count(read_file(home.log_file()), "Starting Vellomire server sidecar"), 1u);
}

// Idle peers that hold connections kept a real start out; 3,000 "open" requests started 3,000
// browsers. Now the start is served beside the crowd, and the flood opens a page at most once
// per 2 s.
TEST(SingleInstance, IdlePeersKeepNoStartOutAndAFloodOpensFewPages) {
  AppHome home;
  Browser browser(home);
  const auto env = with_browser(home, browser);
  Subprocess app({app_executable()}, env);
  ASSERT_TRUE(app.wait_for_stdout(kStarted, kStartUp)) << app.out() << app.err();

  auto connect_to_instance = [&] {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, home.socket_file().c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    return fd;
  };
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(connect_to_instance());
  auto second = run_to_end({app_executable()}, env);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(std::regex_match(second.out, std::regex(handed_over_line(app.pid())))) << second.out;
  ASSERT_TRUE(browser.wait_for_lines(1)) << app.out() << app.err();
  idle.clear();

  const auto begun = std::chrono::steady_clock::now();
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(send_to(home.socket_file(), "open\n"));
  // A last peer that sends nothing is closed only after everything before it was read.
  UniqueFd probe = connect_to_instance();
  const timeval guard{30, 0};
  ASSERT_EQ(::setsockopt(probe.get(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof(guard)), 0);
  char byte = 0;
  ASSERT_EQ(::recv(probe.get(), &byte, 1, 0), 0) << "the instance never closed the last peer";
  const auto windows =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begun)
              .count() /
          2 +
      1;

  leave(app);
  const auto opened = count(browser.got(), "\n");
  EXPECT_LE(opened, 1u + static_cast<std::size_t>(windows)) << browser.got();
}

}  // namespace
}  // namespace vellomire::test
