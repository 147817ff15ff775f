// The child-process runner on real children: the probe executable of these tests, started from
// its own bundle folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <thread>
#include <variant>

#include "core/runtime/runtime.hpp"
#include "core/supervision/posix_process_runner.hpp"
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
      if (auto* o = std::get_if<StdoutLines>(&*event))
        for (auto line : o->lines) c.out.emplace_back(line);
      if (auto* e = std::get_if<StderrLines>(&*event))
        for (auto line : e->lines) c.err.emplace_back(line);
      if (auto* r = std::get_if<RunnerError>(&*event)) c.errors.push_back(r->message);
      if (auto* t = std::get_if<Terminated>(&*event)) c.end = *t;
    }
    c.stream_ended = true;
    co_return c;
  }());
}

// Every test runs on each runner variant of this system.
class RunnerTest : public ::testing::TestWithParam<test::RunnerVariant> {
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
  std::unique_ptr<ProcessRunner> owned_runner =
      GetParam().make(runtime.executor(), kProbeBundleDir);
  ProcessRunner& runner = *owned_runner;
};

TEST_P(RunnerTest, BundleCommandOnlyComputesThePathBesideTheApp) {
  auto existing = runner.bundle_command("supervision_probe");
  ASSERT_TRUE(existing.has_value());
  EXPECT_EQ(existing->program, kProbeBundleDir / "supervision_probe");
  EXPECT_TRUE(existing->env.empty());
  auto missing = runner.bundle_command("vellomire-server-missing");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->program, kProbeBundleDir / "vellomire-server-missing");
}

TEST_P(RunnerTest, BundleNamesThatLeaveTheFolderAreRefused) {
  for (std::string_view name : {"", ".", "..", "../vellomire-server", "bin/sh", "/bin/sh"})
    EXPECT_FALSE(runner.bundle_command(name).has_value()) << name;
}

TEST_P(RunnerTest, OutputArrivesLineByLineWithoutTerminatorsAndBeforeTheEnd) {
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

// Many lines written faster than they are taken: every one arrives, each stream in its order.
TEST_P(RunnerTest, AFloodOfLinesArrivesWholeAndInOrderOnBothStreams) {
  constexpr int kLines = 30000;
  auto child = start({{"PROBE_FLOOD", std::to_string(kLines)}});
  auto c = collect(runtime, *child.events);
  std::vector<std::string> out, err;
  const std::string filler(64, 'f');
  for (int i = 0; i < kLines; ++i) {
    if (i % 7 == 6)
      err.push_back("err " + std::to_string(i));
    else
      out.push_back("out " + std::to_string(i) + " " + filler);
  }
  EXPECT_TRUE(c.out == out) << c.out.size() << " of " << out.size() << " lines on standard output";
  EXPECT_TRUE(c.err == err) << c.err.size() << " of " << err.size() << " lines on standard error";
  ASSERT_TRUE(c.end.has_value());
  EXPECT_EQ(c.end->code, 0);
}

// While nobody takes the events, what waits for them stays bounded: the child ends up waiting on
// its full pipe, well before it has written everything.
TEST_P(RunnerTest, AChildWritingFasterThanTheStreamIsReadWaitsOnItsPipe) {
  test::TempDir dir;
  const auto done = dir / "flood done";
  auto child = start({{"PROBE_FLOOD", "1000000"}, {"PROBE_FLOOD_DONE", done.string()}});
  const auto pid = child.child->pid();
  const auto wchan = "/proc/" + std::to_string(pid) + "/wchan";
  if (!std::filesystem::exists(wchan)) {
    ASSERT_TRUE(child.child->kill().has_value());
    GTEST_SKIP() << "this system does not show where a process waits";
  }
  const auto deadline = std::chrono::steady_clock::now() + kLongWait;
  bool waiting_on_pipe = false;
  while (!waiting_on_pipe && !std::filesystem::exists(done) &&
         std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(wchan);
    std::string where;
    std::getline(in, where);
    waiting_on_pipe = where.find("pipe_write") != std::string::npos;
    if (!waiting_on_pipe) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(waiting_on_pipe);
  EXPECT_FALSE(std::filesystem::exists(done)) << "the whole flood was taken while nobody read";
  ASSERT_TRUE(child.child->kill().has_value());
  auto c = collect(runtime, *child.events);
  ASSERT_TRUE(c.end.has_value());
  EXPECT_EQ(c.end->signal, SIGKILL);
  // What was read before the kill arrives in order, with nothing skipped.
  for (std::size_t i = 0; i < c.out.size(); ++i) {
    const auto number = static_cast<int>(i + i / 6);
    ASSERT_TRUE(c.out[i].starts_with("out " + std::to_string(number) + " ")) << c.out[i];
  }
}

TEST_P(RunnerTest, TheTerminatedEventCarriesCodeOrSignal) {
  struct EndCase {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<int> code;
    std::optional<int> signal;
  };
  const std::vector<EndCase> cases = {
      {"exit zero", {}, 0, std::nullopt},
      {"exit code", {{"PROBE_EXIT", "42"}}, 42, std::nullopt},
      {"terminate", {{"PROBE_SIGNAL", "15"}}, std::nullopt, SIGTERM},
      {"kill", {{"PROBE_SIGNAL", "9"}}, std::nullopt, SIGKILL},
  };
  for (const auto& end_case : cases) {
    SCOPED_TRACE(end_case.name);
    auto child = start(end_case.env);
    auto c = collect(runtime, *child.events);
    ASSERT_TRUE(c.end.has_value());
    EXPECT_EQ(c.end->code, end_case.code);
    EXPECT_EQ(c.end->signal, end_case.signal);
  }
}

TEST_P(RunnerTest, VariablesAreSetOneByOneOnTheInheritedEnvironment) {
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

TEST_P(RunnerTest, TheChildInheritsNoDescriptorOfTheApp) {
  // Opened without close-on-exec on purpose, like a log file or socket from a library would be.
  UniqueFd file(::open("/dev/null", O_RDONLY));
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_TRUE(file && socket);
  auto child = start({{"PROBE_FDS", "1"}});
  auto c = collect(runtime, *child.events);
  EXPECT_EQ(c.out, (std::vector<std::string>{"fds done"})) << ::testing::PrintToString(c.err);
}

TEST_P(RunnerTest, TheChildGetsTheDefaultSigpipeActionThatTheAppIgnores) {
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  auto child = start({{"PROBE_SIGPIPE", "1"}});
  auto c = collect(runtime, *child.events);
  ::sigaction(SIGPIPE, &previous, nullptr);
  EXPECT_EQ(c.out, (std::vector<std::string>{"sigpipe default"}));
}

TEST_P(RunnerTest, StandardInputIsAPipeThatEndsWhenTheHandleIsDropped) {
  auto child = start({{"PROBE_STDIN", "1"}});
  auto first = runtime.block_on(child.events->next());
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(std::holds_alternative<StdoutLines>(*first));
  EXPECT_EQ(std::get<StdoutLines>(*first).lines.to_strings(),
            std::vector<std::string>{"stdin fifo"});
  // Dropping the handle releases the pipe without ending the child: it reads end of file.
  child.child.reset();
  auto c = collect(runtime, *child.events);
  EXPECT_EQ(c.out, (std::vector<std::string>{"stdin eof after 0 bytes"}));
  ASSERT_TRUE(c.end.has_value());
  EXPECT_EQ(c.end->code, 0);
}

TEST_P(RunnerTest, KillEndsTheChildWithSigkillAndSpendsTheHandle) {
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

TEST_P(RunnerTest, KillAfterTheChildWasReapedFailsWithoutSignallingAnyone) {
  auto child = start({});
  auto c = collect(runtime, *child.events);
  ASSERT_TRUE(c.end.has_value());
  auto killed = child.child->kill();
  ASSERT_FALSE(killed.has_value());
  EXPECT_EQ(killed.error(), "No such process (os error 3)");
}

TEST_P(RunnerTest, AMissingExecutableFailsTheSpawnWithTheSystemText) {
  auto command = runner.bundle_command("vellomire-server-missing");
  ASSERT_TRUE(command.has_value());
  auto spawned = runner.spawn(*command);
  ASSERT_FALSE(spawned.has_value());
  EXPECT_EQ(spawned.error(), "No such file or directory (os error 2)");
}

TEST_P(RunnerTest, AFileThatCannotBeExecutedFailsTheSpawnAndLeavesNoChild) {
  // Executable bit, but not a program: the exec itself fails inside the forked child.
  test::TempDir bundle;
  test::write_file(bundle / "vellomire-server",
                   "\x7f"
                   "ELF not really");
  std::filesystem::permissions(bundle / "vellomire-server", std::filesystem::perms::owner_all);
  auto other = GetParam().make(runtime.executor(), bundle.path());
  auto spawned = other->spawn(*other->bundle_command("vellomire-server"));
  ASSERT_FALSE(spawned.has_value());
  EXPECT_EQ(spawned.error(), "Exec format error (os error 8)");
  // The failed child was reaped: no zombie child remains.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// A helper the child started and left behind would hold its port and output pipes; it goes
// with the child, before the end is reported.
TEST_P(RunnerTest, HelpersLeftInTheChildsGroupAreKilledBeforeTheEndIsReported) {
  auto child = start({{"PROBE_GRANDCHILD", "1"}, {"PROBE_OUT", "before the end\n"}});
  auto c = collect(runtime, *child.events);
  ASSERT_TRUE(c.end.has_value());
  EXPECT_EQ(c.end->code, 0);
  ASSERT_EQ(c.out.size(), 2u);
  EXPECT_EQ(c.out[0], "before the end");
  const pid_t grandchild = std::stoi(c.out[1].substr(std::string("grandchild ").size()));
  EXPECT_TRUE(test::wait_until_gone(grandchild));
}

TEST_P(RunnerTest, TheChildLeadsAProcessGroupOfItsOwn) {
  auto child = start({{"PROBE_PGID", "1"}});
  auto c = collect(runtime, *child.events);
  EXPECT_EQ(c.out, (std::vector<std::string>{"pgid is own pid"}));
  EXPECT_NE(::getpgid(0), static_cast<pid_t>(child.child->pid()));
}

// A helper that left the group holds the output: the end waits for its grace, and meanwhile the
// ended child is still unreaped, so a signal reaches its zombie and nobody else.
TEST_P(RunnerTest, TheSignallerReachesTheChildUntilItIsReapedAndNothingAfter) {
  auto child = start({{"PROBE_DETACHED_HOLDER", "1"}, {"PROBE_SLEEP_MS", "600000"}});
  auto signaller = child.child->signaller();
  auto first = runtime.block_on(child.events->next());
  ASSERT_TRUE(first && std::holds_alternative<StdoutLines>(*first));
  const std::string holder_line(std::get<StdoutLines>(*first).lines[0]);
  const pid_t holder = std::stoi(holder_line.substr(std::string("holder ").size()));

  auto sent = signaller->send(SIGTERM);
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_EQ(*sent, SignalOutcome::Sent);
  // Ended, not yet reported: the holder keeps the output open for the grace period.
  ASSERT_TRUE(test::wait_until_gone(static_cast<pid_t>(child.child->pid())));
  // Sent to the zombie, or nothing sent when its end was processed meanwhile: never a failure.
  sent = signaller->send(SIGTERM);
  ASSERT_TRUE(sent.has_value()) << sent.error();

  auto c = collect(runtime, *child.events);
  ASSERT_TRUE(c.end.has_value());
  EXPECT_EQ(c.end->signal, SIGTERM);
  sent = signaller->send(SIGTERM);
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_EQ(*sent, SignalOutcome::AlreadyEnded);
  // The signaller outlives the handle and still says the same.
  child.child.reset();
  EXPECT_EQ(signaller->send(SIGKILL), Result<SignalOutcome>(SignalOutcome::AlreadyEnded));
  ::kill(holder, SIGKILL);
}

TEST_P(RunnerTest, ADroppedStreamStillReapsTheChild) {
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

TEST_P(RunnerTest, OnOneThreadWaitingForOneChildDoesNotHoldUpAnother) {
  Runtime single(1);
  auto single_runner = GetParam().make(single.executor(), kProbeBundleDir);
  auto start_one = [&](std::vector<std::pair<std::string, std::string>> env) {
    auto command = single_runner->bundle_command("supervision_probe");
    for (auto& [n, v] : env) command->set_env(n, v);
    return std::move(*single_runner->spawn(*command));
  };
  auto sleeper = start_one({{"PROBE_SLEEP_MS", "600000"}});
  auto quick = start_one({{"PROBE_OUT", "quick\n"}});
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

INSTANTIATE_TEST_SUITE_P(Variants, RunnerTest, ::testing::ValuesIn(test::runner_variants()),
                         [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace vellomire::supervision
