// This installation's number for staged rollouts: drawn from the system's random source, kept
// in the state folder as only its user may read it, and drawn anew when the kept file is not one
// of ours.
#include "core/updates/flow/rollout.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <functional>
#include <set>

#include "support/recording_log.hpp"
#include "support/temp_dir.hpp"

namespace vellomire::updates {
namespace {

namespace fs = std::filesystem;
using test::LogRecord;

struct NumberText {
  const char* text;
  std::optional<double> number;
};

TEST(RolloutNumber, KeptTextReadsBackOnlyWhenInRange) {
  const std::array cases{
      NumberText{"0.25\n", 0.25},        NumberText{"0\n", 0.0},
      NumberText{"0.999", 0.999},        NumberText{"1e-05\n", 1e-05},
      NumberText{"1\n", std::nullopt},   NumberText{"-0.1\n", std::nullopt},
      NumberText{"nan\n", std::nullopt}, NumberText{"0.5 \n", std::nullopt},
      NumberText{"", std::nullopt},      NumberText{"0.5\n0.5\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rollout_number(c.text), c.number) << c.text;
  for (double number : {0.0, 1e-300, 0.1, 0.5, std::nextafter(1.0, 0.0)})
    EXPECT_EQ(parse_rollout_number(format_rollout_number(number)), number);
}

TEST(RolloutNumber, ShareShowsAsPercent) {
  EXPECT_EQ(rollout_percent_text(0.05), "5");
  EXPECT_EQ(rollout_percent_text(0.125), "12.5");
  EXPECT_EQ(rollout_percent_text(1.0), "100");
  EXPECT_TRUE(offered_in_rollout(0.0499, 0.05));
  EXPECT_FALSE(offered_in_rollout(0.05, 0.05));
  EXPECT_TRUE(offered_in_rollout(std::nextafter(1.0, 0.0), 1.0));
}

// Ten thousand fresh draws spread evenly over [0, 1): a chi-square test over 100 equal bins.
// With 99 degrees of freedom the statistic averages 99 with a spread of about 14; the bounds lie
// so far out that chance alone never crosses them, while a constant, a counter or a source that
// fills only part of the range does at once.
TEST(RolloutNumber, FreshNumbersAreUniform) {
  constexpr int kDraws = 10000;
  constexpr int kBins = 100;
  std::array<int, kBins> counts{};
  std::set<double> seen;
  for (int i = 0; i < kDraws; ++i) {
    auto number = draw_rollout_number();
    ASSERT_TRUE(number) << number.error();
    ASSERT_GE(*number, 0.0);
    ASSERT_LT(*number, 1.0);
    seen.insert(*number);
    ++counts[static_cast<std::size_t>(*number * kBins)];
  }
  const double expected = static_cast<double>(kDraws) / kBins;
  double chi_square = 0;
  for (int count : counts) chi_square += (count - expected) * (count - expected) / expected;
  EXPECT_GT(chi_square, 30.0);
  EXPECT_LT(chi_square, 250.0);
  // Fifty-three random bits each: two alike would mean a source that repeats itself.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kDraws));
}

class InstallationNumber : public testing::Test {
 protected:
  fs::path file() const { return state.path() / std::string(kRolloutNumberFile); }
  std::vector<LogRecord> warnings() const {
    std::vector<LogRecord> out;
    for (auto& r : log.records())
      if (r.level == log::Level::Warn) out.push_back(r);
    return out;
  }

  test::TempDir state;
  test::RecordingLog log;
};

TEST_F(InstallationNumber, DrawnOnceKeptPrivateAndReadAgain) {
  const double first = installation_rollout_number(state.path());
  struct stat st {};
  ASSERT_EQ(::lstat(file().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(parse_rollout_number(test::read_file(file())), first);
  EXPECT_EQ(installation_rollout_number(state.path()), first);
  // Only the file itself is left: no temporary beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(state.path()), fs::directory_iterator()), 1);
  EXPECT_TRUE(log.records().empty());

  // Another installation draws its own.
  test::TempDir other;
  EXPECT_NE(installation_rollout_number(other.path()), first);
}

TEST_F(InstallationNumber, MissingFolderIsMade) {
  const auto nested = state.path() / "a" / "b";
  const double number = installation_rollout_number(nested);
  EXPECT_EQ(parse_rollout_number(test::read_file(nested / std::string(kRolloutNumberFile))),
            number);
  EXPECT_TRUE(warnings().empty());
}

// A file that is not one we wrote gets a new number, kept in its place, and one warning.
TEST_F(InstallationNumber, BrokenHugeOrOddFilesGetANewNumberAndOneWarning) {
  const auto make_text = [this](std::string text) {
    return [this, text] { test::write_file(file(), text); };
  };
  const std::vector<std::pair<const char*, std::function<void()>>> cases{
      {"text", make_text("not a number\n")},
      {"out of range", make_text("1.5\n")},
      {"huge", make_text(std::string(1 << 20, '0'))},
      {"fifo", [this] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }},
      {"link to /dev/zero", [this] { fs::create_symlink("/dev/zero", file()); }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    log.clear();
    fs::remove(file());
    make();
    const double number = installation_rollout_number(state.path());
    EXPECT_EQ(warnings().size(), 1u);
    struct stat st {};
    ASSERT_EQ(::lstat(file().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(parse_rollout_number(test::read_file(file())), number);
    EXPECT_EQ(installation_rollout_number(state.path()), number);
    EXPECT_EQ(warnings().size(), 1u);
  }
}

// A folder in the file's place cannot be replaced: the run goes on with a number of its own.
TEST_F(InstallationNumber, UnreplaceableFileStillGivesANumber) {
  fs::create_directory(file());
  const double number = installation_rollout_number(state.path());
  EXPECT_GE(number, 0.0);
  EXPECT_LT(number, 1.0);
  EXPECT_EQ(warnings().size(), 2u);  // unreadable, and not kept
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_EQ(std::distance(fs::directory_iterator(state.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace vellomire::updates
