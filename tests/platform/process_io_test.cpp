// Standard descriptors, the console the logger writes to, and renames that never replace.
#include "platform/process_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "core/logging/no_replace_rename.hpp"
#include "support/stalled_pipe.hpp"
#include "support/temp_dir.hpp"

namespace vellomire::platform {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// ---- renames that never replace -------------------------------------------------------------

using Rename = int (*)(const fs::path&, const fs::path&);

// Pairs a printable name with one no-replace rename function, so that the three tests below run
// once for each; a function returns 0 on success or the errno value itself, such as EEXIST or
// ENOENT, rather than -1.
struct RenameVariant {
  const char* name;
  Rename rename;
};

// gtest calls this to name a parameter in failure messages; without it the struct, which holds a
// function pointer, would be printed as raw bytes.
void PrintTo(const RenameVariant& v, std::ostream* os) {
  *os << v.name;
}

// Each test gets a fresh temporary folder, so both "from" and "to" start out absent and a test
// makes only the files it needs.
class NoReplaceRename : public testing::TestWithParam<RenameVariant> {
 protected:
  test::TempDir temp;
  fs::path from = temp.path() / "from";
  fs::path to = temp.path() / "to";
};

TEST_P(NoReplaceRename, MovesToAFreeName) {
  write_file(from, "moving");
  EXPECT_EQ(GetParam().rename(from, to), 0);
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(read_file(to), "moving");
}

TEST_P(NoReplaceRename, RefusesATakenNameAndTouchesNeitherFile) {
  write_file(from, "moving");
  write_file(to, "already there");
  EXPECT_EQ(GetParam().rename(from, to), EEXIST);
  EXPECT_EQ(read_file(from), "moving");
  EXPECT_EQ(read_file(to), "already there");
}

TEST_P(NoReplaceRename, SaysWhenTheFileIsGone) {
  EXPECT_EQ(GetParam().rename(from, to), ENOENT);
  EXPECT_FALSE(fs::exists(to));
}

// The Linux entry is compiled only for Linux, so the list holds three variants there and two
// elsewhere.
const RenameVariant kRenameVariants[] = {
    {"ThisPlatform", rename_no_replace},
#if defined(__linux__)
    {"Linux", linux_kernel::rename_no_replace},
#endif
    {"Portable", log::rename_without_replacing},
};

// The variant's name becomes the test-name suffix, for example
// Variants/NoReplaceRename.MovesToAFreeName/Portable.
INSTANTIATE_TEST_SUITE_P(Variants, NoReplaceRename, testing::ValuesIn(kRenameVariants),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- the console ----------------------------------------------------------------------------

// The console's descriptor stays blocking for whoever shares it (the shell's terminal); the
// logger's own description of it never waits.
TEST(ConsoleOutput, AFullPipeRefusesAtOnceAndTheSharedDescriptorStaysBlocking) {
  test::StalledPipe pipe;
  auto out = open_console_output(pipe.write_fd());
  // The pipe is full, so the write returns at once with nothing written and EAGAIN instead of
  // blocking the logger.
  log::ConsoleWrite first = out->write_some("a line\n");
  EXPECT_EQ(first.written, 0u);
  EXPECT_EQ(first.error, EAGAIN);
  // The caller's descriptor must still lack O_NONBLOCK: the non-blocking mode belongs only to the
  // output's own open description.
  EXPECT_EQ(::fcntl(pipe.write_fd(), F_GETFL) & O_NONBLOCK, 0);

  // Draining shows that the refused line left nothing behind; once there is room, the same
  // seven-byte line goes through whole.
  EXPECT_EQ(pipe.drain(), "");
  log::ConsoleWrite second = out->write_some("a line\n");
  EXPECT_EQ(second.written, 7u);
  EXPECT_EQ(second.error, 0);
  EXPECT_EQ(pipe.drain(), "a line\n");
}

TEST(ConsoleOutput, ARegularFileIsWrittenWhereItsOwnerLeftOff) {
  test::TempDir temp;
  const fs::path file = temp.path() / "out.txt";
  write_file(file, "earlier\n");
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // The owner opened the file with O_APPEND, so the output writes after "earlier\n" and does not
  // start at offset 0.
  auto out = open_console_output(fd);
  EXPECT_EQ(out->write_some("next\n").written, 5u);
  ::close(fd);
  EXPECT_EQ(read_file(file), "earlier\nnext\n");
}

// ---- standard descriptors -------------------------------------------------------------------

// In a child, so that this process keeps its own descriptors.
int in_child(void (*body)()) {
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A body reports failure through its own exit code; a crash shows as 128 plus the signal number,
  // so any failure is non-zero.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Matches on the device number rather than the path, so any descriptor open on /dev/null counts; a
// closed descriptor fails fstat and gives false.
bool is_dev_null(int fd) {
  struct stat st {};
  struct stat null {};
  return ::fstat(fd, &st) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(st.st_mode) &&
         st.st_rdev == null.st_rdev;
}

TEST(StandardDescriptors, ClosedOnesPointAtDevNullAndTheNextFileGetsANewNumber) {
  EXPECT_EQ(in_child([] {
              ::close(0);
              ::close(1);
              ::close(2);
              attach_closed_standard_descriptors();
              // Each check exits with its own code, so the failing EXPECT_EQ shows which check
              // broke.
              if (!is_dev_null(0) || !is_dev_null(1) || !is_dev_null(2)) ::_exit(1);
              if ((::fcntl(0, F_GETFL) & O_ACCMODE) != O_RDONLY) ::_exit(2);
              if ((::fcntl(1, F_GETFL) & O_ACCMODE) != O_WRONLY) ::_exit(3);
              // open returns the lowest free number, so a result above 2 shows that 0, 1 and 2 are
              // all taken.
              int next = ::open("/dev/null", O_RDONLY);
              if (next <= 2) ::_exit(4);
            }),
            0);
}

TEST(StandardDescriptors, OnlyTheClosedOneIsReplaced) {
  EXPECT_EQ(in_child([] {
              // The duplicate keeps the original stderr open for comparison: the same inode and
              // device afterwards mean descriptor 2 was not replaced.
              int saved_err = ::dup(2);
              ::close(1);
              attach_closed_standard_descriptors();
              if (!is_dev_null(1)) ::_exit(1);
              struct stat before {};
              struct stat after {};
              ::fstat(saved_err, &before);
              ::fstat(2, &after);
              if (before.st_ino != after.st_ino || before.st_dev != after.st_dev) ::_exit(2);
            }),
            0);
}

}  // namespace
}  // namespace vellomire::platform
