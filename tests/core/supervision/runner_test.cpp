// The child-process runner on real children: the probe executable of these tests, started from
// its own bundle folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <variant>

#include "core/runtime/runtime.hpp"
#include "core/supervision/boost_process_runner.hpp"
#include "core/unique_fd.hpp"
#include "harness.hpp"

namespace vellomire::supervision {
namespace {

using test::kLongWait;
using test::kProbeBundleDir;

struct Collected {
  std::vector<std::string> out;
  std::vector<std::string> err;
  std::vector<std::string> errors;
  std::optional<Terminated> end;
  bool terminated_last = true;  // nothing arrived after the terminated event
  bool stream_ended = false;
};

// Reads a stream until it ends; the terminated event must be the last event before the end.
Collected collect(Runtime& runtime, EventStream& events) {
  return runtime.block_on([&]() -> boost::asio::awaitable<Collected> {
    Collected c;
    while (auto event = co_await events.next()) {
      if (c.end) c.terminated_last = false;
      if (auto* o = std::get_if<StdoutLine>(&*event)) c.out.push_back(o->bytes);
      if (auto* e = std::get_if<StderrLine>(&*event)) c.err.push_back(e->bytes);
      if (auto* r = std::get_if<RunnerError>(&*event)) c.errors.push_back(r->message);
      if (auto* t = std::get_if<Terminated>(&*event)) c.end = *t;
    }
    c.stream_ended = true;
    co_return c;
  }());
}

class RunnerTest : public ::testing::Test {
 protected:
  SpawnedChild start(std::vector<std::pair<std::string, std::string>> env) {
    auto command = runner.bundle_command("supervision_probe");
    EXPECT_TRUE(command.has_value());
    for (auto& [name, value] : env) command->set_env(name, value);
    auto spawned = runner.spawn(*command);
    if (!spawned) throw std::runtime_error(spawned.error());
    return std::move(*spawned);
  }

  Runtime runtime;
  BoostProcessRunner runner{runtime.executor(), kProbeBundleDir};
};

TEST_F(RunnerTest, BundleCommandOnlyComputesThePathBesideTheApp) {
  auto existing = runner.bundle_command("supervision_probe");
  ASSERT_TRUE(existing.has_value());
  EXPECT_EQ(existing->program, kProbeBundleDir / "supervision_probe");
  EXPECT_TRUE(existing->env.empty());
  auto missing = runner.bundle_command("vellomire-server-missing");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->program, kProbeBundleDir / "vellomire-server-missing");
}

TEST_F(RunnerTest, BundleNamesThatLeaveTheFolderAreRefused) {
  for (std::string_view name : {"", ".", "..", "../vellomire-server", "bin/sh", "/bin/sh"})
    EXPECT_FALSE(runner.bundle_command(name).has_value()) << name;
}

TEST_F(RunnerTest, OutputArrivesLineByLineWithoutTerminatorsAndBeforeTheEnd) {
  auto child = start({{"PROBE_OUT", "one\ntwo\r\n\nlast without newline"},
                      {"PROBE_ERR", "warned\nalso warned\n"},
                      {"PROBE_EXIT", "3"}});
  auto c = collect(runtime, *child.events);
  EXPECT_EQ(c.out, (std::vector<std::string>{"one", "two", "", "last without newline"}));
  EXPECT_EQ(c.err, (std::vector<std::string>{"warned", "also warned"}));
  EXPECT_TRUE(c.errors.empty());
  ASSERT_TRUE(c.end.has_value());
  EXPECT_EQ(c.end->code, 3);
  EXPECT_EQ(c.end->signal, std::nullopt);
  EXPECT_TRUE(c.terminated_last);
  EXPECT_TRUE(c.stream_ended);
}

struct EndCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<int> code;
  std::optional<int> signal;
  friend void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }
};

class RunnerEndTest : public RunnerTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(RunnerEndTest, TheTerminatedEventCarriesCodeOrSignal) {
  auto child = start(GetParam().env);
  auto c = collect(runtime, *child.events);
  ASSERT_TRUE(c.end.has_value());
  EXPECT_EQ(c.end->code, GetParam().code);
  EXPECT_EQ(c.end->signal, GetParam().signal);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, RunnerEndTest,
    ::testing::Values(EndCase{"ExitZero", {}, 0, std::nullopt},
                      EndCase{"ExitCode", {{"PROBE_EXIT", "42"}}, 42, std::nullopt},
                      EndCase{"Terminate", {{"PROBE_SIGNAL", "15"}}, std::nullopt, SIGTERM},
                      EndCase{"Kill", {{"PROBE_SIGNAL", "9"}}, std::nullopt, SIGKILL}),
    [](const auto& p) { return p.param.name; });

TEST_F(RunnerTest, VariablesAreSetOneByOneOnTheInheritedEnvironment) {
  test::ScopedEnv inherited(
      {{"VELLOMIRE_RUNNER_INHERITED", "from the app"}, {"VELLOMIRE_RUNNER_REPLACED", "old"}});
  auto child = start({{"PROBE_ENV",
                       "VELLOMIRE_RUNNER_INHERITED,VELLOMIRE_RUNNER_REPLACED,VELLOMIRE_RUNNER_NEW,"
                       "VELLOMIRE_RUNNER_TWICE"},
                      {"VELLOMIRE_RUNNER_REPLACED", "new"},
                      {"VELLOMIRE_RUNNER_NEW", "with spaces = and equals"},
                      {"VELLOMIRE_RUNNER_TWICE", "first"},
                      {"VELLOMIRE_RUNNER_TWICE", "second"}});
  auto c = collect(runtime, *child.events);
  EXPECT_EQ(c.out, (std::vector<std::string>{
                       "env VELLOMIRE_RUNNER_INHERITED=from the app",
                       "env VELLOMIRE_RUNNER_REPLACED=new",
                       "env VELLOMIRE_RUNNER_NEW=with spaces = and equals",
                       "env VELLOMIRE_RUNNER_TWICE=second",
                   }));
}

TEST(MergedEnvironment, ReplacesInPlaceDropsDuplicatesAndAppendsNewNames) {
  test::ScopedEnv env(test::EnvChanges{{"VELLOMIRE_MERGE_A", "1"}});
  auto merged = merged_environment({{"VELLOMIRE_MERGE_A", "2"}, {"VELLOMIRE_MERGE_B", "3"}});
  EXPECT_EQ(std::count(merged.begin(), merged.end(), "VELLOMIRE_MERGE_A=2"), 1);
  EXPECT_EQ(std::count(merged.begin(), merged.end(), "VELLOMIRE_MERGE_A=1"), 0);
  ASSERT_FALSE(merged.empty());
  EXPECT_EQ(merged.back(), "VELLOMIRE_MERGE_B=3");
}

TEST_F(RunnerTest, TheChildInheritsNoDescriptorOfTheApp) {
  // Opened without close-on-exec on purpose, like a log file or socket from a library would be.
  UniqueFd file(::open("/dev/null", O_RDONLY));
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(file && socket);
  auto child = start({{"PROBE_FDS", "1"}});
  auto c = collect(runtime, *child.events);
  EXPECT_EQ(c.out, (std::vector<std::string>{"fds done"})) << ::testing::PrintToString(c.err);
}

TEST_F(RunnerTest, TheChildGetsTheDefaultSigpipeActionThatTheAppIgnores) {
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  auto child = start({{"PROBE_SIGPIPE", "1"}});
  auto c = collect(runtime, *child.events);
  ::sigaction(SIGPIPE, &previous, nullptr);
  EXPECT_EQ(c.out, (std::vector<std::string>{"sigpipe default"}));
}

TEST_F(RunnerTest, StandardInputIsAPipeThatEndsWhenTheHandleIsDropped) {
  auto child = start({{"PROBE_STDIN", "1"}});
  auto first = runtime.block_on(child.events->next());
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(std::holds_alternative<StdoutLine>(*first));
  EXPECT_EQ(std::get<StdoutLine>(*first).bytes, "stdin fifo");
  // Dropping the handle releases the pipe without ending the child: it reads end of file.
  child.child.reset();
  auto c = collect(runtime, *child.events);
  EXPECT_EQ(c.out, (std::vector<std::string>{"stdin eof after 0 bytes"}));
  ASSERT_TRUE(c.end.has_value());
  EXPECT_EQ(c.end->code, 0);
}

TEST_F(RunnerTest, KillEndsTheChildWithSigkillAndSpendsTheHandle) {
  auto child = start({{"PROBE_SLEEP_MS", "600000"}});
  const auto pid = child.child->pid();
  EXPECT_GT(pid, 0u);
  ASSERT_TRUE(child.child->kill().has_value());
  auto c = collect(runtime, *child.events);
  ASSERT_TRUE(c.end.has_value());
  EXPECT_EQ(c.end->code, std::nullopt);
  EXPECT_EQ(c.end->signal, SIGKILL);
  EXPECT_FALSE(child.child->kill().has_value());
}

TEST_F(RunnerTest, KillAfterTheChildWasReapedFailsWithoutSignallingAnyone) {
  auto child = start({});
  auto c = collect(runtime, *child.events);
  ASSERT_TRUE(c.end.has_value());
  auto killed = child.child->kill();
  ASSERT_FALSE(killed.has_value());
  EXPECT_EQ(killed.error(), "No such process (os error 3)");
}

TEST_F(RunnerTest, AMissingExecutableFailsTheSpawnWithTheSystemText) {
  auto command = runner.bundle_command("vellomire-server-missing");
  ASSERT_TRUE(command.has_value());
  auto spawned = runner.spawn(*command);
  ASSERT_FALSE(spawned.has_value());
  EXPECT_EQ(spawned.error(), "No such file or directory (os error 2)");
}

TEST_F(RunnerTest, AFileThatCannotBeExecutedFailsTheSpawnAndLeavesNoChild) {
  // Executable bit, but not a program: the exec itself fails inside the forked child.
  test::TempDir bundle;
  test::write_file(bundle / "vellomire-server",
                   "\x7f"
                   "ELF not really");
  std::filesystem::permissions(bundle / "vellomire-server", std::filesystem::perms::owner_all);
  BoostProcessRunner other(runtime.executor(), bundle.path());
  auto spawned = other.spawn(*other.bundle_command("vellomire-server"));
  ASSERT_FALSE(spawned.has_value());
  EXPECT_EQ(spawned.error(), "Exec format error (os error 8)");
  // The failed child was reaped: no zombie child remains.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(RunnerTest, AGrandchildHoldingTheOutputDoesNotHideTheEnd) {
  auto child = start({{"PROBE_GRANDCHILD", "1"}, {"PROBE_OUT", "before the end\n"}});
  auto c = collect(runtime, *child.events);
  ASSERT_TRUE(c.end.has_value());
  EXPECT_EQ(c.end->code, 0);
  ASSERT_EQ(c.out.size(), 2u);
  EXPECT_EQ(c.out[0], "before the end");
  const pid_t grandchild = std::stoi(c.out[1].substr(std::string("grandchild ").size()));
  ::kill(grandchild, SIGKILL);
}

TEST_F(RunnerTest, ADroppedStreamStillReapsTheChild) {
  auto child = start({{"PROBE_SLEEP_MS", "100"}});
  const pid_t pid = static_cast<pid_t>(child.child->pid());
  child.events.reset();
  // Once reaped, the pid is no longer ours: waitpid cannot find it.
  const auto deadline = std::chrono::steady_clock::now() + kLongWait;
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
}

TEST(RunnerOnOneThread, WaitingForOneChildDoesNotHoldUpAnother) {
  Runtime single(1);
  BoostProcessRunner runner(single.executor(), kProbeBundleDir);
  auto start = [&](std::vector<std::pair<std::string, std::string>> env) {
    auto command = runner.bundle_command("supervision_probe");
    for (auto& [n, v] : env) command->set_env(n, v);
    return std::move(*runner.spawn(*command));
  };
  auto sleeper = start({{"PROBE_SLEEP_MS", "600000"}});
  auto quick = start({{"PROBE_OUT", "quick\n"}});
  // A task waits on the sleeper's stream on the only worker while the other stream is read.
  auto pending =
      boost::asio::co_spawn(single.context(), sleeper.events->next(), boost::asio::use_future);
  auto c = collect(single, *quick.events);
  EXPECT_EQ(c.out, (std::vector<std::string>{"quick"}));
  ASSERT_TRUE(c.end.has_value());
  ASSERT_TRUE(sleeper.child->kill().has_value());
  auto first = pending.get();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(std::holds_alternative<Terminated>(*first));
}

}  // namespace
}  // namespace vellomire::supervision
