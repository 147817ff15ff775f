// The URL opener of both runs, the tray's and the one without a display, with a real xdg-open
// stand-in on PATH: what it is handed, and why it fails.
#include "platform/url_opener.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "support/temp_dir.hpp"

namespace vellomire::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// PATH for the length of one test.
class ScopedPath {
 public:
  // Keeps the previous PATH before overwriting it, so the destructor can put it back once the test
  // ends.
  explicit ScopedPath(const std::string& value) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// The sh shebang lets the file run as a script once it is executable; the default owner_all grants
// that, and a narrower `perms` makes an unrunnable file.
void write_program(const fs::path& path, const std::string& body,
                   fs::perms perms = fs::perms::owner_all) {
  test::write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, perms);
}

// The opener returns before the child finishes, so this polls up to 600 times at 50 ms, about 30
// seconds. The scripts write a .part file and then mv it into place, so the file existing means
// its content is complete.
bool wait_for_content(const fs::path& path) {
  for (int i = 0; i < 600; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(CommandUrlOpener, HandsTheUrlToXdgOpenAsItsOnlyArgument) {
  test::TempDir bin;
  const auto recorded = bin / "got";
  write_program(bin / "xdg-open", "printf '%s|' \"$#\" \"$@\" > '" + recorded.string() +
                                      ".part' && mv '" + recorded.string() + ".part' '" +
                                      recorded.string() + "'\n");
  // The temp folder comes first so xdg-open resolves to the script, while /usr/bin and /bin keep
  // mv reachable for it.
  ScopedPath path(bin.path().string() + ":/usr/bin:/bin");
  CommandUrlOpener opener("xdg-open");
  ASSERT_TRUE(opener.open("http://127.0.0.1:8030"));
  ASSERT_TRUE(wait_for_content(recorded));
  EXPECT_EQ(test::read_file(recorded), "1|http://127.0.0.1:8030|");
}

// A variable of this process for the length of one test (unset when `value` is null).
class ScopedVariable {
 public:
  // `old_` is an optional so that unset and empty stay distinct; the destructor then either
  // restores the exact value or removes the variable.
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedVariable() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The desktop's activation token goes to the next start only; the tokens this process was
// started with never go on.
class CommandUrlOpenerTokens : public testing::TestWithParam<bool> {};

// With x11 true the token must also go out as DESKTOP_STARTUP_ID, otherwise that variable stays
// unset. The ${VAR-unset} form prints "unset" only when the variable is absent, not when it is
// empty.
TEST_P(CommandUrlOpenerTokens, TheLatestTokenGoesToTheNextStartOnce) {
  const bool x11 = GetParam();
  test::TempDir bin;
  const auto recorded = bin / "got";
  write_program(bin / "xdg-open",
                "printf '%s|%s|%s' \"${XDG_ACTIVATION_TOKEN-unset}\" "
                "\"${DESKTOP_STARTUP_ID-unset}\" \"$1\" > '" +
                    recorded.string() + ".part' && mv '" + recorded.string() + ".part' '" +
                    recorded.string() + "'\n");
  ScopedPath path(bin.path().string() + ":/usr/bin:/bin");
  // This process's own tokens are set so the test can show that the child never inherits them.
  ScopedVariable own_token("XDG_ACTIVATION_TOKEN", "this-process-own");
  ScopedVariable own_id("DESKTOP_STARTUP_ID", "this-process-own_TIME1");
  desktop::ActivationTokenSlot tokens;
  CommandUrlOpener opener("xdg-open", &tokens, x11);

  // Two provides in a row: only the latest token may reach the child, so "older" must never
  // appear.
  tokens.provide("older");
  tokens.provide("kwin-1_TIME42");
  ASSERT_TRUE(opener.open("http://127.0.0.1:8030"));
  ASSERT_TRUE(wait_for_content(recorded));
  EXPECT_EQ(
      test::read_file(recorded),
      std::string("kwin-1_TIME42|") + (x11 ? "kwin-1_TIME42" : "unset") + "|http://127.0.0.1:8030");
  // The start consumed the token, so the slot is empty now.
  EXPECT_EQ(tokens.take(), std::nullopt);

  // Removing the record makes wait_for_content wait for the second start's output instead of
  // finding the first one's.
  fs::remove(recorded);
  ASSERT_TRUE(opener.open("http://127.0.0.1:8031"));
  ASSERT_TRUE(wait_for_content(recorded));
  // The second start gets neither the consumed token nor this process's own values.
  EXPECT_EQ(test::read_file(recorded), "unset|unset|http://127.0.0.1:8031");
}

// testing::Bool runs the token test once with false and once with true.
INSTANTIATE_TEST_SUITE_P(X11AndWayland, CommandUrlOpenerTokens, testing::Bool());

// The empty PATH folder means no xdg-open can be found. Neither the refused URL nor the failed
// lookup counts as a start, so the token stays in the slot.
TEST(CommandUrlOpenerTokens, ATokenWaitsForAStartThatHappens) {
  test::TempDir bin;
  ScopedPath path(bin.path().string());
  desktop::ActivationTokenSlot tokens;
  CommandUrlOpener opener("xdg-open", &tokens, false);
  tokens.provide("token");
  EXPECT_FALSE(opener.open("http://127.0.0.1:80 30"));
  EXPECT_FALSE(opener.open("http://127.0.0.1:8030"));
  EXPECT_EQ(tokens.take(), "token");
}

// `base` is a null-ended, environ-style array. Only entries that are exactly
// XDG_ACTIVATION_TOKEN=… or DESKTOP_STARTUP_ID=… are dropped: "XDG_ACTIVATION_TOKENS=kept" has a
// different name, and the bare "DESKTOP_STARTUP_ID" has no '='. The token is appended last, with
// DESKTOP_STARTUP_ID added only when the flag is true, and a null base yields only the token.
TEST(LaunchEnvironment, DropsTheActivationVariablesAndAddsTheToken) {
  std::string a = "PATH=/bin", b = "XDG_ACTIVATION_TOKEN=old", c = "DESKTOP_STARTUP_ID=old",
              d = "XDG_ACTIVATION_TOKENS=kept", e = "DESKTOP_STARTUP_ID", f = "HOME=/h";
  char* base[] = {a.data(), b.data(), c.data(), d.data(), e.data(), f.data(), nullptr};
  using V = std::vector<std::string>;
  EXPECT_EQ(launch_environment(base, std::nullopt, true),
            (V{"PATH=/bin", "XDG_ACTIVATION_TOKENS=kept", "DESKTOP_STARTUP_ID", "HOME=/h"}));
  EXPECT_EQ(launch_environment(base, "t", false),
            (V{"PATH=/bin", "XDG_ACTIVATION_TOKENS=kept", "DESKTOP_STARTUP_ID", "HOME=/h",
               "XDG_ACTIVATION_TOKEN=t"}));
  EXPECT_EQ(launch_environment(base, "t", true),
            (V{"PATH=/bin", "XDG_ACTIVATION_TOKENS=kept", "DESKTOP_STARTUP_ID", "HOME=/h",
               "XDG_ACTIVATION_TOKEN=t", "DESKTOP_STARTUP_ID=t"}));
  EXPECT_EQ(launch_environment(nullptr, "t", false), (V{"XDG_ACTIVATION_TOKEN=t"}));
}

// A later provide replaces the earlier one, and take empties the slot. An unusable token clears a
// good one instead of being ignored; unusable means empty, holding a newline or DEL, or longer
// than kMaxBytes. Exactly kMaxBytes is still accepted.
TEST(ActivationTokenSlot, KeepsTheLatestUsableTokenForOneTake) {
  desktop::ActivationTokenSlot slot;
  EXPECT_EQ(slot.take(), std::nullopt);
  slot.provide("a");
  slot.provide("b");
  EXPECT_EQ(slot.take(), "b");
  EXPECT_EQ(slot.take(), std::nullopt);
  for (std::string bad : {std::string(), std::string("a\nb"), std::string("a\x7f"),
                          std::string(desktop::ActivationTokenSlot::kMaxBytes + 1, 'x')}) {
    slot.provide("good");
    slot.provide(bad);
    EXPECT_EQ(slot.take(), std::nullopt) << bad.size();
  }
  slot.provide(std::string(desktop::ActivationTokenSlot::kMaxBytes, 'x'));
  EXPECT_TRUE(slot.take());
}

// With read and write but no execute, the lookup skips the file, and the error names the program
// rather than a path.
TEST(CommandUrlOpener, MissingXdgOpenIsNamedInTheError) {
  test::TempDir bin;
  // Present but not executable counts as missing, as for the shell.
  write_program(bin / "xdg-open", "exit 0\n", fs::perms::owner_read | fs::perms::owner_write);
  ScopedPath path(bin.path().string());
  CommandUrlOpener opener("xdg-open");
  auto opened = opener.open("http://127.0.0.1:8030");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "xdg-open was not found on PATH");
}

// The lookup succeeds, but exec fails in the child, and that failure is reported with the full
// path followed by the system's error text.
TEST(CommandUrlOpener, AnXdgOpenThatCannotStartSaysWhy) {
  test::TempDir bin;
  // Executable, but its interpreter does not exist: exec fails in the child.
  test::write_file(bin / "xdg-open", "#!/nonexistent/interpreter\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  ScopedPath path(bin.path().string());
  CommandUrlOpener opener("xdg-open");
  auto opened = opener.open("http://127.0.0.1:8030");
  ASSERT_FALSE(opened);
  EXPECT_THAT(opened.error(),
              testing::StartsWith("could not start " + (bin / "xdg-open").string() + ": "));
  EXPECT_THAT(opened.error(), testing::EndsWith("No such file or directory"));
}

// No PATH is set up, because the URL check comes before any lookup; even an empty URL gets the
// same message.
TEST(CommandUrlOpener, NotAUrlIsRefusedBeforeAnythingRuns) {
  CommandUrlOpener opener("xdg-open");
  EXPECT_EQ(opener.open("http://127.0.0.1:80 30").error(),
            "not a valid URL: http://127.0.0.1:80 30");
  EXPECT_EQ(opener.open("").error(), "not a valid URL: ");
}

// Accepted: a scheme that starts with a letter and may hold letters, digits, '+', '-' or '.',
// followed by ':'. Refused: no scheme, a scheme that starts with a digit, spaces, control bytes,
// short or non-hex percent escapes, angle brackets and raw non-ASCII bytes.
TEST(StrictUrl, TakesWhatAUrlMayHoldAndNothingElse) {
  for (const char* good : {"http://127.0.0.1:8030", "https://example.com/a%20b?q=1#top",
                           "mailto:someone@example.com", "x-scheme+v1.2:rest"})
    EXPECT_TRUE(strict_url(good)) << good;
  for (const char* bad :
       {"", "http", ":8030", "1http://a", "ht tp://a", "http://127.0.0.1:80 30", "http://a/\x01",
        "http://a/%2", "http://a/%zz", "http://a/<b>", "http://a/\xc3\xa9"})
    EXPECT_FALSE(strict_url(bad)) << bad;
}

}  // namespace
}  // namespace vellomire::platform
