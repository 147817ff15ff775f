/*
 * Tests for SemVer parsing and its two orderings. The parameterized suites feed pairs that must
 * rank lower before higher under both the comparison operators and compare_with_build. The other
 * tests show that equality ignores build metadata but formatting keeps it. A final suite lists
 * strings parse must refuse.
 */
#include "core/settings/semver.hpp"

#include <gtest/gtest.h>

namespace vellomire::settings {
namespace {

// A pair that must compare lower first, higher second.
struct Order {
  const char* lower;
  const char* higher;
};

class SemVerOrder : public testing::TestWithParam<Order> {};

// Checks both directions, so an ordering that only works one way still fails.
TEST_P(SemVerOrder, LowerRanksBelowHigher) {
  auto a = SemVer::parse(GetParam().lower);
  auto b = SemVer::parse(GetParam().higher);
  ASSERT_TRUE(a && b);
  EXPECT_LT(*a, *b);
  EXPECT_GT(*b, *a);
}

// Covers numeric core fields (9 below 10, not as text), a pre-release below its release, more
// pre-release fields ranking higher, numeric identifiers below alphanumeric ones, and numeric
// identifiers compared by value (2 below 11).
INSTANTIATE_TEST_SUITE_P(Versions, SemVerOrder,
                         testing::Values(Order{"2026.45.0", "2026.45.1"},
                                         Order{"2026.45.9", "2026.46.0"},
                                         Order{"2026.45.0", "2027.0.0"},
                                         Order{"1.2.3-alpha", "1.2.3"},
                                         Order{"1.0.0-alpha", "1.0.0-alpha.1"},
                                         Order{"1.0.0-alpha.1", "1.0.0-alpha.beta"},
                                         Order{"1.0.0-beta.2", "1.0.0-beta.11"},
                                         Order{"1.0.0-rc.1", "1.0.0"}, Order{"9.9.9", "10.0.0"}));

TEST(SemVer, BuildMetadataDoesNotCount) {
  // Precedence ignores everything after '+', yet to_string gives back the full text, build
  // included.
  EXPECT_EQ(*SemVer::parse("1.2.3+a"), *SemVer::parse("1.2.3+b"));
  EXPECT_EQ(SemVer::parse("2026.45.0-rc.1+x")->to_string(), "2026.45.0-rc.1+x");
}

// The order that decides whether a release is newer: precedence, then build metadata.
class SemVerOrderWithBuild : public testing::TestWithParam<Order> {};

TEST_P(SemVerOrderWithBuild, LowerRanksBelowHigher) {
  auto a = SemVer::parse(GetParam().lower);
  auto b = SemVer::parse(GetParam().higher);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(compare_with_build(*a, *b) < 0);
  EXPECT_TRUE(compare_with_build(*b, *a) > 0);
}

// Precedence decides first, as 1.0.0-rc.1+zzz below 1.0.0 shows. Only ties fall to build metadata:
// none ranks below some, numbers compare by value (2 below 10), 1 ranks below 01, numbers rank
// below letters, and more fields rank higher. 1.0.0+999 staying below 1.1.0 shows the core version
// always wins.
INSTANTIATE_TEST_SUITE_P(Versions, SemVerOrderWithBuild,
                         testing::Values(Order{"2026.45.0", "2026.46.0-beta.1"},
                                         Order{"2026.46.0-beta.1", "2026.46.0"},
                                         Order{"1.0.0-rc.1+zzz", "1.0.0"},
                                         Order{"1.0.0", "1.0.0+1"}, Order{"1.0.0+1", "1.0.0+2"},
                                         Order{"1.0.0+2", "1.0.0+10"}, Order{"1.0.0+1", "1.0.0+01"},
                                         Order{"1.0.0+9", "1.0.0+a"}, Order{"1.0.0+a", "1.0.0+a.1"},
                                         Order{"1.0.0+a.b", "1.0.0+b"},
                                         Order{"1.0.0+999", "1.1.0"}));

// A result of zero requires equal precedence and the same build identifiers, or no build on either
// side.
TEST(SemVer, EqualWithBuildOnlyWhenBuildsMatch) {
  EXPECT_TRUE(compare_with_build(*SemVer::parse("1.2.3+a.1"), *SemVer::parse("1.2.3+a.1")) == 0);
  EXPECT_TRUE(compare_with_build(*SemVer::parse("1.2.3"), *SemVer::parse("1.2.3")) == 0);
}

class SemVerRejects : public testing::TestWithParam<const char*> {};

TEST_P(SemVerRejects, Malformed) {
  EXPECT_FALSE(SemVer::parse(GetParam())) << GetParam();
}

// Rejected: missing or extra core fields, a prefix or leading space, leading zeros in numeric
// fields, empty pre-release or build parts, an empty identifier between dots, and a number too
// large to store.
INSTANTIATE_TEST_SUITE_P(Versions, SemVerRejects,
                         testing::Values("", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.2.x",
                                         "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b", " 1.2.3",
                                         "99999999999999999999.0.0"));

}  // namespace
}  // namespace vellomire::settings
