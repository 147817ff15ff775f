// Transfers in a child process: the real child against a local HTTPS server, and children that
// hang, die or answer nonsense.
#include "core/updates/transport/fetch_child.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/updates/transport/curl_http_client.hpp"
#include "core/updates/transport/fetch_child_wire.hpp"
#include "platform/fetch_child_start.hpp"
#include "support/https_server.hpp"

namespace vellomire::updates {
namespace {

using namespace std::chrono_literals;

// Tests ChildHttpClient, which runs each transfer in a child process started by a
// FetchChildStarter. First the real helper child is compared with CurlHttpClient in this process
// against a local HTTPS server. Then /bin/sleep and /bin/sh scripts serve as children that hang,
// die or write unreadable output, with both ExitWatch kinds. StartedChildren records every child's
// pid so each test can check that all were reaped. Further tests round-trip requests and frames
// through fetch_wire and check how started_as_fetch_child recognises the child's command line and
// input. Received's head starts as a failure until a transfer sets it.
struct Received {
  Result<HttpResponseHead> head = fail("not run");
  std::string body;
};

// Installs a body-gathering on_chunk only when the caller's sink has none. A caller's sink keeps
// its own on_head and on_chunk, and `r.body` then stays empty.
Received get(HttpClient& client, const HttpRequest& request, HttpSink sink = {}) {
  Received r;
  if (!sink.on_chunk) {
    sink.on_chunk = [&](std::string_view chunk) -> Result<> {
      r.body.append(chunk);
      return {};
    };
  }
  r.head = client.get(request, sink);
  return r;
}

// Starts `argv` as the child and remembers its pid, and tells when it has started.
struct StartedChildren {
  std::vector<std::string> argv;
  platform::ExitWatch watch = platform::ExitWatch::Best;
  // Pids of successful starts only, in start order.
  std::vector<pid_t> pids{};
  // Set once, on the first successful start, since a promise's value can be set only once; later
  // starts skip it.
  std::promise<void> first_started{};

  FetchChildStarter starter() {
    return [this]() -> Result<FetchChild> {
      // argv[0] is both the program started and the first argument it receives.
      auto child = platform::start_fetch_child(argv[0], argv, watch);
      if (child) {
        pids.push_back(child->record->pid());
        if (pids.size() == 1) first_started.set_value();
      }
      return child;
    };
  }
  // Every child ended and was reaped: none of their numbers names a process of ours.
  [[nodiscard]] bool all_reaped() const {
    // kill with signal 0 checks only that the pid exists. A child that ended but was not waited
    // for still exists, so only ESRCH shows it was reaped; success or any other errno counts as
    // not reaped.
    for (pid_t pid : pids)
      if (::kill(pid, 0) == 0 || errno != ESRCH) return false;
    return true;
  }
};

class ChildTransfers : public testing::Test {
 protected:
  test::HttpsServer server;
  CurlOptions options{.extra_ca_file = server.ca_file()};
  // VELLOMIRE_FETCH_CHILD_HELPER is the helper program's path, given as a single argument;
  // declared before `client` so the starter is built from a ready object.
  StartedChildren children{{VELLOMIRE_FETCH_CHILD_HELPER}};
  ChildHttpClient client{options, children.starter()};
};

TEST_F(ChildTransfers, AnswersAsTheClientInThisProcessDoes) {
  server.respond("/ok", {.body = "{\"version\": \"1.0.0\"}"});
  server.respond("/missing", {.status = 404, .body = "not here"});
  server.respond("/empty", {.status = 204});
  server.respond("/odd", {.status = 599, .body = "odd", .reason = "Odd Thing"});
  server.respond("/large", {.body = std::string(3 << 20, 'z'), .chunked = true});
  CurlHttpClient in_process(options);
  // Includes a refused connection and a plain http URL that this request does not allow, so
  // failures are compared as well as answers.
  const std::vector<std::string> urls{server.url("/ok"),      server.url("/missing"),
                                      server.url("/empty"),   server.url("/odd"),
                                      server.url("/large"),   "https://127.0.0.1:1/refused",
                                      server.plain_url("/ok")};
  for (const auto& url : urls) {
    const HttpRequest request{url, {{"Accept", "application/json"}}, false, std::nullopt};
    auto here = get(in_process, request);
    // The same request goes through the in-process client and through a child, and each field of
    // the answer must match.
    auto there = get(client, request);
    ASSERT_EQ(here.head.has_value(), there.head.has_value()) << url;
    if (here.head) {
      EXPECT_EQ(there.head->status, here.head->status) << url;
      EXPECT_EQ(there.head->reason, here.head->reason) << url;
      EXPECT_EQ(there.head->content_length, here.head->content_length) << url;
      EXPECT_EQ(there.body, here.body) << url;
    } else {
      // libcurl says how long a failed connection took; the rest must be the same.
      const auto timeless = [](const std::string& message) {
        // Replaces the elapsed milliseconds, e.g. " after 3 ms" becomes " after … ms", so timing
        // differences do not fail the comparison.
        return std::regex_replace(message, std::regex(" after [0-9]+ ms"), " after … ms");
      };
      EXPECT_EQ(timeless(there.head.error()), timeless(here.head.error())) << url;
    }
  }
  for (const auto& seen : server.requests())
    EXPECT_EQ(seen.headers.at("accept"), "application/json") << seen.path;
  // Each transfer starts a fresh child, one per URL.
  EXPECT_EQ(children.pids.size(), urls.size());
  EXPECT_TRUE(children.all_reaped());
}

TEST_F(ChildTransfers, TrustsOnlyWhatItIsToldToTrust) {
  server.respond("/x", {.body = "x"});
  StartedChildren system_trust{{VELLOMIRE_FETCH_CHILD_HELPER}};
  // Empty options give the child no extra CA, so it must fail with the same message as the
  // in-process client using system trust only.
  ChildHttpClient untrusting({}, system_trust.starter());
  CurlHttpClient in_process;
  auto there = get(untrusting, {server.url("/x")});
  auto here = get(in_process, {server.url("/x")});
  ASSERT_FALSE(there.head);
  EXPECT_EQ(there.head.error(), here.head.error());
}

TEST_F(ChildTransfers, ASinkThatRefusesOrFailsEndsTheChild) {
  server.respond("/big", {.body = std::string(4 << 20, 'b')});
  server.respond("/missing", {.status = 404, .body = std::string(1 << 20, 'n')});

  HttpSink bounded;
  std::size_t kept = 0;
  bounded.on_chunk = [&](std::string_view chunk) -> Result<> {
    // Fails once the running total would pass 100000 bytes; the child path must return this
    // message unchanged.
    if (kept + chunk.size() > 100000) return fail("the body is larger than 100000 bytes");
    kept += chunk.size();
    return {};
  };
  auto too_large = get(client, {server.url("/big")}, bounded);
  ASSERT_FALSE(too_large.head);
  EXPECT_EQ(too_large.head.error(), "the body is larger than 100000 bytes");

  HttpSink refusing;
  int chunks = 0;
  // Skipping the body for a non-200 head must end the child early while still returning the 404
  // head.
  refusing.on_head = [](const HttpResponseHead& head) { return head.status == 200; };
  refusing.on_chunk = [&](std::string_view) -> Result<> {
    ++chunks;
    return {};
  };
  auto skipped = get(client, {server.url("/missing")}, refusing);
  ASSERT_TRUE(skipped.head) << skipped.head.error();
  EXPECT_EQ(skipped.head->status, 404);
  EXPECT_EQ(chunks, 0);
  // Both children, ended early by the parent, have been reaped.
  EXPECT_TRUE(children.all_reaped());
}

// Children other than the real one, by their command line, their end seen either way.
class OtherChild : public testing::TestWithParam<platform::ExitWatch> {
 protected:
  // The parameter picks the ExitWatch before any child starts.
  OtherChild() { children.watch = GetParam(); }
  Received run(std::vector<std::string> argv, std::optional<std::chrono::milliseconds> limit) {
    children.argv = std::move(argv);
    // No child used here serves this URL; a deadline is set only when `limit` is given.
    HttpRequest request{"https://127.0.0.1:1/x"};
    if (limit) request.deadline = std::chrono::steady_clock::now() + *limit;
    return get(client, request);
  }
  StartedChildren children;
  ChildHttpClient client{{}, children.starter()};
};

TEST_P(OtherChild, OneThatHangsIsKilledAtTheDeadline) {
  // sleep never answers, so the 300 ms deadline must kill it and report the deadline message.
  auto r = run({"/bin/sleep", "600"}, 300ms);
  ASSERT_FALSE(r.head);
  EXPECT_EQ(r.head.error(), kTransferDeadlineMessage);
  EXPECT_TRUE(children.all_reaped());
}

TEST_P(OtherChild, OneThatHangsIsKilledWhenTheTransfersAreAborted) {
  children.argv = {"/bin/sleep", "600"};
  auto started = children.first_started.get_future();
  // The stopper waits for the first start, so abort_all reaches a running child and does not come
  // before it.
  std::thread stopper([&] {
    started.wait();
    client.abort_all();
  });
  auto r = get(client, {"https://127.0.0.1:1/x"});
  stopper.join();
  ASSERT_FALSE(r.head);
  EXPECT_EQ(r.head.error(), "the transfer was stopped");
  EXPECT_TRUE(children.all_reaped());
  // Later transfers fail at once, without a child.
  EXPECT_EQ(get(client, {"https://127.0.0.1:1/x"}).head.error(), "the transfer was stopped");
  EXPECT_EQ(children.pids.size(), 1u);
}

struct EndCase {
  std::string script;
  std::string message;
};

TEST_P(OtherChild, OneThatEndsWithoutAnAnswerSaysHow) {
  // A signal and a nonzero exit are reported with how the child ended. A script that exits 0 after
  // writing output still ends without an answer, and the last three give kUnreadableAnswer.
  const std::vector<EndCase> cases{
      {"kill -9 $$", "the transfer's process ended without an answer (ended by signal 9)"},
      {"exit 3", "the transfer's process ended without an answer (exit status 3)"},
      {"printf 'H14:3:200,0:,2:OK,'",
       "the transfer's process ended without an answer (exit status 0)"},
      {"printf 'X1:a,'", std::string(fetch_wire::kUnreadableAnswer)},
      {"printf 'B2:ab,'", std::string(fetch_wire::kUnreadableAnswer)},
      {"printf 'B999999999:'", std::string(fetch_wire::kUnreadableAnswer)},
  };
  for (const auto& c : cases) {
    // The 60 s deadline is only a backstop; each script ends on its own.
    auto r = run({"/bin/sh", "-c", c.script}, 60s);
    ASSERT_FALSE(r.head) << c.script;
    EXPECT_EQ(r.head.error(), c.message) << c.script;
  }
  EXPECT_TRUE(children.all_reaped());
}

TEST_P(OtherChild, OneThatCannotStartFailsTheTransfer) {
  // A program that cannot be run fails with kFetchNotStarted followed by the OS error text; no pid
  // is recorded, since the starter records only successful starts.
  auto r = run({"/nonexistent/fetch-child"}, 60s);
  ASSERT_FALSE(r.head);
  EXPECT_EQ(r.head.error(),
            std::string(kFetchNotStarted) + "No such file or directory (os error 2)");
  EXPECT_TRUE(children.pids.empty());
}

std::string watch_name(const testing::TestParamInfo<platform::ExitWatch>& watch) {
  // Names each instantiation after the exit watch it uses.
  return watch.param == platform::ExitWatch::Best ? "Pidfd" : "WaitingThread";
}

INSTANTIATE_TEST_SUITE_P(ExitWatches, OtherChild,
                         testing::Values(platform::ExitWatch::Best,
                                         platform::ExitWatch::WaitingThread),
                         watch_name);

TEST(FetchWire, RequestsAndFramesCrossWhole) {
  const auto now = std::chrono::steady_clock::now();
  // Values containing commas, colons, a space and an empty header value must come back unchanged.
  HttpRequest request{
      "https://example.invalid/a b", {{"Accept", "x,y:z"}, {"User-Agent", ""}}, true, now};
  CurlOptions options{.extra_ca_file = "/ca,1:.pem", .connect_timeout = 7s, .low_speed_limit = 9};
  // The deadline travels as the 1500 ms left and is rebuilt against `now`, giving now + 1500ms;
  // stall_timeout was not set, so its default must survive.
  auto decoded =
      fetch_wire::decode_request(fetch_wire::encode_request(request, 1500ms, options), now);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->request.url, request.url);
  EXPECT_TRUE(decoded->request.allow_plain_http);
  EXPECT_EQ(decoded->request.deadline, now + 1500ms);
  ASSERT_EQ(decoded->request.headers.size(), 2u);
  EXPECT_EQ(decoded->request.headers[0].value, "x,y:z");
  EXPECT_EQ(decoded->options.extra_ca_file, options.extra_ca_file);
  EXPECT_EQ(decoded->options.connect_timeout, 7s);
  EXPECT_EQ(decoded->options.stall_timeout, options.stall_timeout);
  EXPECT_EQ(decoded->options.low_speed_limit, 9);
  // Input that is not an encoded request is rejected.
  EXPECT_FALSE(fetch_wire::decode_request("5:other,", now));

  // Fed a byte at a time, the frames come out whole and in order.
  const HttpResponseHead head{200, "O,K:", 12};
  const std::string stream =
      fetch_wire::encode_frame(fetch_wire::FrameKind::Head, fetch_wire::encode_head(head)) +
      fetch_wire::encode_frame(fetch_wire::FrameKind::Body, "") +
      fetch_wire::encode_frame(fetch_wire::FrameKind::Body, "1:x,") +
      fetch_wire::encode_frame(fetch_wire::FrameKind::Done, "");
  fetch_wire::FrameReader reader;
  std::vector<fetch_wire::Frame> frames;
  // Feeding one byte at a time checks that frames split anywhere are reassembled. next() errors on
  // malformed input, and gives an empty value when more bytes are needed, which ends the inner
  // loop.
  for (char c : stream) {
    reader.feed(std::string_view(&c, 1));
    for (;;) {
      auto frame = reader.next();
      ASSERT_TRUE(frame) << frame.error();
      if (!*frame) break;
      frames.push_back(std::move(**frame));
    }
  }
  ASSERT_EQ(frames.size(), 4u);
  auto decoded_head = fetch_wire::decode_head(frames[0].payload);
  ASSERT_TRUE(decoded_head) << decoded_head.error();
  EXPECT_EQ(decoded_head->reason, "O,K:");
  EXPECT_EQ(decoded_head->content_length, 12u);
  EXPECT_EQ(frames[2].payload, "1:x,");
  EXPECT_EQ(frames[3].kind, fetch_wire::FrameKind::Done);
  // No bytes are left over after the Done frame.
  EXPECT_EQ(reader.pending(), 0u);
}

}  // namespace
}  // namespace vellomire::updates

namespace vellomire::updates {
namespace {

// Standard input replaced for one test, and put back.
class StandardInput {
 public:
  // dup keeps the real standard input and dup2 puts `fd` in its place; the destructor puts it
  // back, and UniqueFd then closes the saved copy. Copying is deleted so the restore happens once.
  explicit StandardInput(int fd) : saved_(::dup(STDIN_FILENO)) { ::dup2(fd, STDIN_FILENO); }
  ~StandardInput() { ::dup2(saved_.get(), STDIN_FILENO); }
  StandardInput(const StandardInput&) = delete;
  StandardInput& operator=(const StandardInput&) = delete;

 private:
  UniqueFd saved_;
};

TEST(FetchChildMode, TakesTheArgumentAloneWithASocketForInput) {
  std::string program = "vellomire-desktop", mode(kFetchChildArgument), other = "channel";
  char* as_child[] = {program.data(), mode.data(), nullptr};
  char* with_more[] = {program.data(), mode.data(), other.data(), nullptr};
  char* plain[] = {program.data(), other.data(), nullptr};
  int fds[2];
  // One end of a Unix stream socket pair serves as a socket for standard input.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const UniqueFd ours(fds[0]), theirs(fds[1]);
  {
    const StandardInput socket(theirs.get());
    // True only for exactly the mode argument with a socket as input; an extra argument or a
    // different one gives false.
    EXPECT_TRUE(started_as_fetch_child(2, as_child));
    EXPECT_FALSE(started_as_fetch_child(3, with_more));
    EXPECT_FALSE(started_as_fetch_child(2, plain));
  }
  // /dev/null is not a socket, so even the exact command line must be rejected.
  const UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const StandardInput terminal_like(null.get());
  EXPECT_FALSE(started_as_fetch_child(2, as_child));
}

}  // namespace
}  // namespace vellomire::updates
