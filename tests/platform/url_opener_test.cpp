// The URL opener of both runs, the tray's and the one without a display, with a real xdg-open
// stand-in on PATH: what it is handed, and why it fails.
#include "platform/url_opener.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "support/temp_dir.hpp"

namespace vellomire::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// PATH for the length of one test.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

void write_program(const fs::path& path, const std::string& body,
                   fs::perms perms = fs::perms::owner_all) {
  test::write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, perms);
}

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
  ScopedPath path(bin.path().string() + ":/usr/bin:/bin");
  CommandUrlOpener opener("xdg-open");
  ASSERT_TRUE(opener.open("http://127.0.0.1:8030"));
  ASSERT_TRUE(wait_for_content(recorded));
  EXPECT_EQ(test::read_file(recorded), "1|http://127.0.0.1:8030|");
}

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

TEST(CommandUrlOpener, NotAUrlIsRefusedBeforeAnythingRuns) {
  CommandUrlOpener opener("xdg-open");
  EXPECT_EQ(opener.open("http://127.0.0.1:80 30").error(),
            "not a valid URL: http://127.0.0.1:80 30");
  EXPECT_EQ(opener.open("").error(), "not a valid URL: ");
}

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
