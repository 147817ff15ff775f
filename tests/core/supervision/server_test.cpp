// The reference server's own contract, on the built executable: HTTP on 127.0.0.1:$PORT, the
// status page and /health, SIGTERM, and the end of its owner.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/supervision/port_choice.hpp"
#include "core/unique_fd.hpp"
#include "harness.hpp"
#include "http_service.hpp"
#include "status_page.hpp"
#include "support/subprocess.hpp"

namespace vellomire {
namespace {

using test::kLongWait;
using test::Subprocess;

// Path of the built server executable in its bundle folder; every test here starts it directly as
// a subprocess.
const std::string kServer = (test::kServerBundleDir / "vellomire-server").string();

// A status of 0 with empty head and body means the connection or send failed, or the answer had no
// blank line ending its header.
struct HttpAnswer {
  int status = 0;
  std::string head;
  std::string body;
};

// Sends one request with Connection: close and reads until the server closes the connection, so
// the whole answer is in hand before parsing. The status is the three digits after "HTTP/1.1 ":
// for "HTTP/1.1 404 Not Found", substr(9, 3) gives "404". Head and body are split at the first
// blank line.
HttpAnswer http_request(std::uint16_t port, const std::string& method, const std::string& target) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  const std::string request =
      method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL turns a connection the server already closed into a failed send instead of a
  // SIGPIPE in the test process.
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) return {};
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0;)
    answer.append(buffer, static_cast<std::size_t>(n));
  HttpAnswer a;
  const auto split = answer.find("\r\n\r\n");
  // Fewer than 12 bytes cannot hold the status digits at offsets 9 to 11.
  if (answer.size() < 12 || split == std::string::npos) return a;
  a.status = std::stoi(answer.substr(9, 3));
  a.head = answer.substr(0, split);
  a.body = answer.substr(split + 4);
  return a;
}

class ServerTest : public ::testing::Test {
 protected:
  // Adds PORT and the test process as owner, then waits for the exact listening line, so no
  // request is sent before the server listens. A server that never prints it fails the
  // expectation, with its standard error shown, but is still returned.
  std::unique_ptr<Subprocess> start(test::EnvChanges env) {
    env.emplace("PORT", std::to_string(port));
    env.emplace("VELLOMIRE_OWNER_PID", std::to_string(::getpid()));
    auto server = std::make_unique<Subprocess>(std::vector<std::string>{kServer}, env);
    EXPECT_TRUE(server->wait_for_stdout(listening(), kLongWait)) << server->err();
    return server;
  }
  std::string listening() const {
    return "Vellomire server listening on http://127.0.0.1:" + std::to_string(port) + "\n";
  }

  // Taken once per test and shared by start, the expected listening line and every request.
  std::uint16_t port = *supervision::probe_listen(0);
};

TEST_F(ServerTest, HealthAnswersOkWithItsStatusAsJson) {
  // The MCP switch must show up as "mcp" in experimental_features; pid and owner_pid are checked
  // against the real processes.
  auto server = start({{"VELLOMIRE_EXPERIMENTAL_MCP", "1"}});
  auto answer = http_request(port, "GET", "/health");
  ASSERT_EQ(answer.status, 200) << answer.head;
  EXPECT_NE(answer.head.find("Content-Type: application/json"), std::string::npos);
  auto json = nlohmann::json::parse(answer.body);
  EXPECT_EQ(json["status"], "ok");
  EXPECT_EQ(json["product"], "Vellomire");
  EXPECT_EQ(json["version"], "2026.45.0");
  EXPECT_EQ(json["pid"], server->pid());
  EXPECT_EQ(json["owner_pid"], ::getpid());
  EXPECT_EQ(json["port"], port);
  EXPECT_EQ(json["experimental_features"], nlohmann::json::array({"mcp"}));
  EXPECT_GE(json["uptime_seconds"].get<long>(), 0);
}

TEST_F(ServerTest, TheRootServesASelfContainedStatusPage) {
  auto server = start({{"VELLOMIRE_EXPERIMENTAL_RED_CONTROL", "1"}});
  auto answer = http_request(port, "GET", "/");
  ASSERT_EQ(answer.status, 200);
  EXPECT_NE(answer.head.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  // The red-control switch must appear as a table cell, next to the version, both pids and the
  // port.
  for (const std::string& part :
       {std::string("<title>Vellomire</title>"), std::string("<td>2026.45.0</td>"),
        "<td>" + std::to_string(server->pid()) + "</td>",
        "<td>" + std::to_string(::getpid()) + "</td>", "<td>" + std::to_string(port) + "</td>",
        std::string("<td>red-control</td>")})
    EXPECT_NE(answer.body.find(part), std::string::npos) << part;
  // Nothing is fetched from elsewhere.
  EXPECT_EQ(answer.body.find("src="), std::string::npos);
  EXPECT_EQ(answer.body.find("href="), std::string::npos);
}

TEST_F(ServerTest, OtherPathsAndMethodsAreRefused) {
  auto server = start({});
  EXPECT_EQ(http_request(port, "GET", "/missing").status, 404);
  // A known path with the wrong method gives 405, not 404; HEAD gets 200 with an empty body.
  EXPECT_EQ(http_request(port, "POST", "/health").status, 405);
  auto head = http_request(port, "HEAD", "/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
}

TEST_F(ServerTest, SigtermEndsItCleanly) {
  auto server = start({});
  server->send_signal(SIGTERM);
  EXPECT_EQ(server->wait(kLongWait), 0);
  EXPECT_NE(server->out().find("Vellomire server stopping\n"), std::string::npos);
}

// The switch keeps the server serving after SIGTERM, so only SIGKILL ends it.
TEST_F(ServerTest, TheTestSwitchCanMakeItIgnoreSigterm) {
  auto server = start({{"VELLOMIRE_SERVER_TEST_IGNORE_SIGTERM", "1"}});
  server->send_signal(SIGTERM);
  // Still serving after the signal was delivered and handled (or ignored).
  EXPECT_EQ(http_request(port, "GET", "/health").status, 200);
  server->send_signal(SIGKILL);
  // The expected 137 (128 + 9) shows that wait reports a death by signal the way shells do.
  EXPECT_EQ(server->wait(kLongWait), 128 + SIGKILL);
}

// The owner is a forked child that only pauses until it is killed.
TEST_F(ServerTest, ItEndsWhenItsOwnerDiesEvenBeforeTheOwnerIsReaped) {
  const pid_t owner = ::fork();
  if (owner == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(owner, 0);
  auto server = std::make_unique<Subprocess>(
      std::vector<std::string>{kServer},
      test::EnvChanges{{"PORT", std::to_string(port)},
                       {"VELLOMIRE_OWNER_PID", std::to_string(owner)}});
  ASSERT_TRUE(server->wait_for_stdout(listening(), kLongWait));
  ::kill(owner, SIGKILL);  // not reaped: the owner stays a zombie while the server decides
  EXPECT_EQ(server->wait(kLongWait), 0);
  EXPECT_NE(server->out().find("Owner process " + std::to_string(owner) + " has ended; stopping"),
            std::string::npos);
  ::waitpid(owner, nullptr, 0);
}

// The owner pid names no process from the start, so the server stops right after starting and
// still exits with 0.
TEST_F(ServerTest, AnOwnerGoneBeforeTheStartEndsItAtOnce) {
  const auto owner = std::to_string(test::impossible_pid());
  auto r =
      test::run_to_end({kServer}, {{"PORT", std::to_string(port)}, {"VELLOMIRE_OWNER_PID", owner}});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Owner process " + owner + " has ended; stopping"), std::string::npos);
}

// The name serves as the test name and, through PrintTo, in failure output.
struct BadConfig {
  std::string name;
  test::EnvChanges env;
  std::string message;
  friend void PrintTo(const BadConfig& c, std::ostream* os) { *os << c.name; }
};

class ServerConfigTest : public ::testing::TestWithParam<BadConfig> {};

// Each unusable setting ends the server with status 2, a single stderr line prefixed with the
// program name, and nothing on standard output.
TEST_P(ServerConfigTest, UnusableSettingsEndItWithAMessageOnStderr) {
  auto r = test::run_to_end({kServer}, GetParam().env);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "vellomire-server: " + GetParam().message + "\n");
  EXPECT_EQ(r.out, "");
}

// std::nullopt removes PORT, so its message quotes an empty string; 65536 is one past the largest
// TCP port.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerConfigTest,
    ::testing::Values(
        BadConfig{"NoPort", {{"PORT", std::nullopt}}, "PORT must be a TCP port number, got \"\""},
        BadConfig{
            "PortNotANumber", {{"PORT", "80a"}}, "PORT must be a TCP port number, got \"80a\""},
        BadConfig{
            "PortTooLarge", {{"PORT", "65536"}}, "PORT must be a TCP port number, got \"65536\""},
        BadConfig{"OwnerNotAPid",
                  {{"PORT", "8030"}, {"VELLOMIRE_OWNER_PID", "-4"}},
                  "VELLOMIRE_OWNER_PID must be a process id, got \"-4\""}),
    [](const auto& p) { return p.param.name; });

// The five characters < > " ' & become entities; in '&' the ampersand becomes &amp; while the
// quotes become &#39;. render_page must escape every field it shows, so no injected tag survives.
TEST(StatusPage, EverythingEchoedIntoHtmlIsEscaped) {
  EXPECT_EQ(server::html_escape(R"(<a href="x">'&'</a>)"),
            "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  server::Status status;
  status.product = "<script>alert(1)</script>";
  status.version = "1 & 2";
  status.features = {"<b>"};
  const auto page = server::render_page(status);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(page.find("1 &amp; 2"), std::string::npos);
}

}  // namespace
}  // namespace vellomire
