// The built app in environments that used to hang it, abort it, balloon its memory or lose its
// log: one row per environment, each with a private home and a network of its own, so that port
// 8030 is this row's alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <regex>

#include "app_env.hpp"

namespace vellomire::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The longest stop (20 s, 5 s, 0.2 s) and some room.
constexpr auto kExitBound = 40s;
const std::string kNoDisplay =
    "[WARN][vellomire_desktop_lib] No display available; running without a tray icon";

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Waits until the log file holds `needle` `times` times (the app's standard output may be a
// pipe nobody reads, /dev/full or closed).
bool log_shows(const AppHome& home, const std::string& needle, std::size_t times = 1) {
  const auto deadline = std::chrono::steady_clock::now() + kStartUp;
  while (count_of(read_file(home.log_file()), needle) < times) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The app's address space is capped, so that reading without bound ends in an abort instead of
// a slow exhaustion of the machine.
std::vector<std::string> with_memory_cap(std::vector<std::string> args) {
  std::vector<std::string> argv{"/usr/bin/prlimit", "--as=1073741824", "--", app_executable()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

struct Command {
  std::vector<std::string> argv;  // full command line
  Subprocess::Stdout stdout_mode = Subprocess::Stdout::Collected;
  int status = 0;
  std::string out_regex;  // whole standard output; {dir} the configuration folder
  std::string err_regex;  // whole standard error; {log} the log file
};

struct Row {
  const char* name = "";
  // Makes the environment: files in the home, variables.
  std::function<void(AppHome&, EnvChanges&)> prepare = {};
  std::function<std::vector<Command>(const AppHome&)> commands = {};
  // The tray app: started with this standard output, waited for, ended with SIGTERM.
  std::optional<Subprocess::Stdout> app = {};
  // The first server ends on its own, and the app must launch another.
  bool relaunch = false;
  // The log file cannot be read (it is not a file): the app's standard output is watched.
  bool log_on_stdout = false;
  // While the app runs, after it has started (and relaunched).
  std::function<void(const AppHome&)> while_running = {};
  // Checks when everything has ended.
  std::function<void(const AppHome&)> after = {};
};

void PrintTo(const Row& r, std::ostream* os) {
  *os << r.name;
}

std::string expand(std::string pattern, const AppHome& home) {
  for (const auto& [key, value] :
       {std::pair<std::string, std::string>{"{dir}", escape_regex(home.config_dir().string())},
        {"{log}", escape_regex(home.log_file().string())},
        {"{stamp}", kStamp}}) {
    for (auto at = pattern.find(key); at != std::string::npos; at = pattern.find(key, at))
      pattern.replace(at, key.size(), value), at += value.size();
  }
  return pattern;
}

class HostileEnvironment : public testing::TestWithParam<Row> {
 protected:
  void SetUp() override { use_private_network(); }
};

TEST_P(HostileEnvironment, AnswersStartsSupervisesAndExits) {
  const Row& row = GetParam();
  AppHome home;
  EnvChanges env = home.env();
  fs::create_directories(home.config_dir());
  fs::create_directories(home.log_dir());
  if (row.prepare) row.prepare(home, env);
  if (HasFatalFailure() || IsSkipped()) return;

  if (row.commands) {
    for (const Command& c : row.commands(home)) {
      std::string shown;
      for (const auto& a : c.argv) shown += a + " ";
      Subprocess p(c.argv, env, c.stdout_mode);
      // A command that hangs is killed here and fails the row.
      auto status = p.wait(20s);
      EXPECT_EQ(status, c.status) << shown << "\n" << p.out() << p.err();
      if (c.stdout_mode == Subprocess::Stdout::Collected) {
        EXPECT_TRUE(std::regex_match(p.out(), std::regex(expand(c.out_regex, home))))
            << shown << "\nstdout was:\n"
            << p.out();
      }
      EXPECT_TRUE(std::regex_match(p.err(), std::regex(expand(c.err_regex, home))))
          << shown << "\nstderr was:\n"
          << p.err();
    }
  }

  if (row.app) {
    if (row.relaunch) {
      env["VELLOMIRE_SERVER_TEST_EXIT_AFTER_MS"] = "300";
      env["VELLOMIRE_SERVER_TEST_ONCE"] = (home.root.path() / "first-server-ended").string();
    }
    Subprocess app({app_executable()}, env, *row.app);
    auto log_text = [&] { return row.log_on_stdout ? app.out() : read_file(home.log_file()); };
    const std::string started = "[INFO][sidecar] Vellomire server started successfully";
    ASSERT_TRUE(row.log_on_stdout ? app.wait_for_stdout(started, kStartUp)
                                  : log_shows(home, started, row.relaunch ? 2 : 1))
        << log_text() << app.err();
    if (row.while_running) row.while_running(home);
    app.send_signal(SIGTERM);
    auto status = app.wait(kExitBound);
    ASSERT_TRUE(status) << "still running " << kExitBound.count() << " s after SIGTERM\n"
                        << log_text();
    EXPECT_EQ(*status, 0) << app.err();
    EXPECT_NE(log_text().find("[INFO][sidecar] Vellomire server stopped"), std::string::npos)
        << log_text();
  }
  if (row.after) row.after(home);
}

// ---- rows -------------------------------------------------------------------------------------

using Stdout = Subprocess::Stdout;

std::vector<Command> read_both(const std::string& reason) {
  const std::string warning =
      "{stamp}\\[WARN\\]\\[updater\\] Failed to read {dir}/release-channel, defaulting to "
      "stable: " +
      reason + "\n";
  return {Command{with_memory_cap({"channel"}), Stdout::Collected, 0, warning + "stable\n", ""},
          Command{with_memory_cap({"feature", "mcp"}), Stdout::Collected, 0, "disabled\n", ""}};
}

// Puts `make(path)` in place of the release-channel file and the mcp feature file.
std::function<void(AppHome&, EnvChanges&)> both_preference_files(void (*make)(const fs::path&)) {
  return [make](AppHome& home, EnvChanges&) {
    make(home.config_dir() / "release-channel");
    make(home.config_dir() / "experimental-feature-mcp");
  };
}

void expect_one_display_warning(const AppHome& home) {
  EXPECT_EQ(count_of(read_file(home.log_file()), kNoDisplay), 1u) << read_file(home.log_file());
}

// A display number with no X server behind it.
std::string missing_x_display() {
  for (int n = 77;; ++n)
    if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(n))) return ":" + std::to_string(n);
}

// A tmpfs over the home, in a mount namespace of this thread's own, and so of the app's; gone
// with the namespace.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const fs::path& where) : where_(where) {
    if (::unshare(CLONE_NEWNS) != 0) {
      problem_ = std::string("unshare(CLONE_NEWNS) is not permitted here: ") + std::strerror(errno);
      return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", where.c_str(), "tmpfs", 0, "size=64k") != 0) {
      problem_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  [[nodiscard]] const std::optional<std::string>& problem() const { return problem_; }

 private:
  fs::path where_;
  bool mounted_ = false;
  std::optional<std::string> problem_;
};

// Writes whole lines until the file ends 30 bytes short of a page, then fills the rest of the
// file system: the next log line finds room for its first 30 bytes only.
void fill_up(const AppHome& home) {
  std::string lines;
  while (lines.size() + 64 <= 4096 - 30) lines += std::string(63, 'w') + "\n";
  lines += std::string(4096 - 30 - lines.size() - 1, 'w') + "\n";
  write_file(home.log_file(), lines);
  int fd = ::open((home.root.path() / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const std::string chunk(4096, 'f');
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  while (::write(fd, chunk.data(), 1) > 0) {
  }
  ::close(fd);
}

// The tmpfs of the full-disk row, taken down before the home is removed.
std::unique_ptr<SmallFileSystem> small_file_system;

const std::string kFullLog =
    "vellomire-desktop: could not write to log file {log}: No space left on device \\(os error "
    "28\\); the log record was lost\n";

INSTANTIATE_TEST_SUITE_P(
    Rows, HostileEnvironment,
    testing::Values(
        // A console that stopped reading held up every thread that logs.
        Row{.name = "StandardOutputNobodyReads", .app = Stdout::Stalled, .relaunch = true},
        // Qt aborted on a display it could not open.
        Row{.name = "DisplayNamesAMissingXServer",
            .prepare = [](AppHome&, EnvChanges& env) { env["DISPLAY"] = missing_x_display(); },
            .app = Stdout::Collected,
            .after = expect_one_display_warning},
        Row{.name = "WaylandDisplayNamesAMissingSocket",
            .prepare =
                [](AppHome& home, EnvChanges& env) {
                  fs::create_directories(home.root.path() / "run");
                  env["XDG_RUNTIME_DIR"] = (home.root.path() / "run").string();
                  env["WAYLAND_DISPLAY"] = "wayland-77";
                },
            .app = Stdout::Collected,
            .after = expect_one_display_warning},
        // A FIFO blocked every read; /dev/zero and a huge file grew memory without bound.
        Row{.name = "PreferenceFilesAreFifos",
            .prepare = both_preference_files([](const fs::path& p) {
              ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
            }),
            .commands = [](const AppHome&) { return read_both("not a regular file"); },
            .app = Stdout::Collected},
        Row{.name = "PreferenceFilesLinkToDevZero",
            .prepare = both_preference_files([](const fs::path& p) {
              fs::create_symlink("/dev/zero", p);
            }),
            .commands = [](const AppHome&) { return read_both("not a regular file"); },
            .app = Stdout::Collected},
        Row{.name = "PreferenceFilesAreHuge",
            .prepare = both_preference_files([](const fs::path& p) {
              write_file(p, "canary");
              fs::resize_file(p, std::uintmax_t{2} << 30);  // sparse: 2 GiB without the disk
            }),
            .commands = [](const AppHome&) { return read_both("larger than 4096 bytes"); },
            .app = Stdout::Collected},
        // Opening a log that is a FIFO waited for a reader for ever: the app, `channel` and
        // even `--help` never got further.
        Row{.name = "LogFileIsAFifo",
            .prepare = [](AppHome& home,
                          EnvChanges&) { ASSERT_EQ(::mkfifo(home.log_file().c_str(), 0600), 0); },
            .commands =
                [](const AppHome&) {
                  const std::string no_file =
                      "vellomire-desktop: could not open log file {log}: not a regular file; "
                      "logging to standard output only\n";
                  return std::vector<Command>{
                      {{app_executable(), "--help"}, Stdout::Collected, 0, "[\\s\\S]+", no_file},
                      {{app_executable(), "channel"}, Stdout::Collected, 0, "stable\n", no_file}};
                },
            .app = Stdout::Collected,
            .log_on_stdout = true,
            .after =
                [](const AppHome& home) {
                  struct stat st {};
                  ASSERT_EQ(::lstat(home.log_file().c_str(), &st), 0);
                  EXPECT_TRUE(S_ISFIFO(st.st_mode));
                }},
        // Runs that rotate one log at the same moment replaced each other's rotated files.
        Row{.name = "RunsRotateOneLogFromJustBelowTheLimit",
            .prepare =
                [](AppHome& home, EnvChanges& env) {
                  write_file(home.log_file(), std::string(100, 'e') + "\n");
                  fs::resize_file(home.log_file(), 10'000'000 - 50);
                  std::vector<std::unique_ptr<Subprocess>> runs;
                  for (int i = 0; i < 12; ++i)
                    runs.push_back(std::make_unique<Subprocess>(
                        std::vector<std::string>{app_executable(), "channel", "canary"}, env));
                  for (auto& run : runs) EXPECT_EQ(run->wait(60s), 0) << run->err();
                },
            .after =
                [](const AppHome& home) {
                  std::size_t records = 0;
                  std::size_t originals = 0;
                  for (const auto& entry : fs::directory_iterator(home.log_dir())) {
                    const std::string text = read_file(entry.path());
                    records += count_of(text, "[INFO][cli] Wrote release channel canary to ");
                    if (text.starts_with(std::string(100, 'e') + "\n") &&
                        fs::file_size(entry.path()) == 10'000'000 - 50)
                      ++originals;
                  }
                  EXPECT_EQ(records, 12u);
                  EXPECT_EQ(originals, 1u) << "the full file that was rotated is gone";
                }},
        // The app went on writing into a file that no longer had a name.
        // The stop's records must reach a new vellomire-desktop.log.
        Row{.name = "LogFileDeletedWhileRunning",
            .app = Stdout::Collected,
            .while_running = [](const AppHome& home) { fs::remove(home.log_file()); },
            .after =
                [](const AppHome& home) {
                  // Lines written since the app last looked at the path are carried over
                  // to the new file, once each.
                  const std::string log = read_file(home.log_file());
                  EXPECT_EQ(count_of(log, "[INFO][sidecar] Shutting down Vellomire server (pid "),
                            1u)
                      << log;
                  EXPECT_EQ(count_of(log, "[INFO][sidecar] Vellomire server stopped"), 1u) << log;
                }},
        // Closed standard descriptors were taken by the log file: each record reached it twice.
        Row{.name = "StandardDescriptorsClosed",
            .commands =
                [](const AppHome&) {
                  return std::vector<Command>{
                      {{app_executable(), "channel", "canary"}, Stdout::AllClosed, 0, "", ""}};
                },
            .app = Stdout::AllClosed,
            .after =
                [](const AppHome& home) {
                  const std::string log = read_file(home.log_file());
                  EXPECT_EQ(count_of(log, "Wrote release channel canary"), 1u) << log;
                  EXPECT_EQ(count_of(log, "Vellomire server started successfully"), 1u) << log;
                  EXPECT_EQ(read_file(home.config_dir() / "release-channel"), "canary");
                }},
        // A failed answer ended as a success.
        Row{.name = "StandardOutputIsDevFull",
            .commands =
                [](const AppHome&) {
                  const std::string full =
                      "Failed to write to standard output: No space left on device \\(os error "
                      "28\\)\n";
                  return std::vector<Command>{
                      {{app_executable(), "channel"}, Stdout::DevFull, 1, "", full},
                      {{app_executable(), "feature", "mcp"}, Stdout::DevFull, 1, "", full},
                      {{app_executable(), "--help"}, Stdout::DevFull, 1, "", full},
                      // The file is written and logged; only the answer could not be shown.
                      {{app_executable(), "channel", "canary"},
                       Stdout::DevFull,
                       1,
                       "",
                       "vellomire-desktop: could not write a log record to standard output: No "
                       "space left on device \\(os error 28\\)\n" +
                           full}};
                },
            .after =
                [](const AppHome& home) {
                  EXPECT_EQ(read_file(home.config_dir() / "release-channel"), "canary");
                  EXPECT_EQ(count_of(read_file(home.log_file()), "Wrote release channel canary"),
                            1u);
                }},
        // A full disk: the write of a preference fails and leaves the old file whole; a log
        // line the disk took in part is cut off again.
        Row{.name = "FileSystemFull",
            .prepare =
                [](AppHome& home, EnvChanges&) {
                  small_file_system = std::make_unique<SmallFileSystem>(home.root.path());
                  const auto& small = small_file_system;
                  if (small->problem()) GTEST_SKIP() << *small->problem();
                  fs::create_directories(home.config_dir());
                  fs::create_directories(home.log_dir());
                  write_file(home.config_dir() / "release-channel", "Canary");
                  fill_up(home);
                },
            .commands =
                [](const AppHome&) {
                  return std::vector<Command>{
                      {{app_executable(), "channel", "stable"},
                       Stdout::Collected,
                       1,
                       "",
                       "Failed to write release channel: No space left on device \\(os error "
                       "28\\)\n"},
                      {{app_executable(), "channel"},
                       Stdout::Collected,
                       0,
                       "{stamp}\\[WARN\\]\\[updater\\] Unrecognized channel \"Canary\" in "
                       "{dir}/release-channel, defaulting to stable\nstable\n",
                       kFullLog}};
                },
            .after =
                [](const AppHome& home) {
                  EXPECT_EQ(read_file(home.config_dir() / "release-channel"), "Canary");
                  const std::string log = read_file(home.log_file());
                  EXPECT_EQ(log.size(), 4096u - 30);
                  EXPECT_EQ(log.back(), '\n');
                  std::vector<std::string> names;
                  for (const auto& e : fs::directory_iterator(home.config_dir()))
                    names.push_back(e.path().filename().string());
                  EXPECT_EQ(names, std::vector<std::string>{"release-channel"})
                      << "a temporary file was left";
                  small_file_system.reset();
                }}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace vellomire::test
