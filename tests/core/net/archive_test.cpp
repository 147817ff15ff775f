/*
 * Checks how archive entry names map to paths inside the extraction folder and how symbolic link
 * targets are judged, both from the names alone.
 */
#include "core/net/archive.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace vellomire::net {
namespace {

struct Name {
  std::string_view entry;
  std::optional<std::string_view> destination;  // none: refused
};
class EntryDestination : public testing::TestWithParam<Name> {};
TEST_P(EntryDestination, DropsTheTopLevelFolderAndRefusesEscapes) {
  // The first real component is dropped and empty or "." components vanish; any "..", a leading
  // slash or "//" refuses the entry, even "top/a/.." which would end inside.
  auto destination = entry_destination(GetParam().entry);
  if (GetParam().destination) {
    ASSERT_TRUE(destination) << destination.error();
    EXPECT_EQ(destination->string(), *GetParam().destination);
  } else {
    EXPECT_FALSE(destination);
  }
}
// "top" and "top/" map to the empty path, the folder itself, and "..hidden" is an ordinary name.
INSTANTIATE_TEST_SUITE_P(
    Cases, EntryDestination,
    testing::Values(Name{"Vellomire.app/Contents/MacOS/app", "Contents/MacOS/app"},
                    Name{"any name/Contents/", "Contents"}, Name{"top", ""}, Name{"top/", ""},
                    Name{"./top/Contents/x", "Contents/x"}, Name{"top//a/./b", "a/b"},
                    Name{"../x", std::nullopt}, Name{"top/../x", std::nullopt},
                    Name{"top/a/..", std::nullopt}, Name{"/etc/passwd", std::nullopt},
                    Name{"top/..hidden", "..hidden"}, Name{"//x/y", std::nullopt}));

struct Link {
  std::string_view link;
  std::string_view target;
  bool inside;
};
class LinkStaysInside : public testing::TestWithParam<Link> {};
TEST_P(LinkStaysInside, JudgedOnTheNames) {
  // Targets are walked from the link's own folder step by step: "a/l" with "x/../../.." goes to
  // a/x, a, the root, then out, so a late step that leaves is refused; empty and absolute targets
  // are refused too.
  EXPECT_EQ(link_stays_inside(GetParam().link, GetParam().target), GetParam().inside);
}
INSTANTIATE_TEST_SUITE_P(Cases, LinkStaysInside,
                         testing::Values(Link{"Contents/Frameworks/F/Current", "A", true},
                                         Link{"Contents/MacOS/l", "../Resources/icon", true},
                                         Link{"l", ".", true}, Link{"Contents/l", "..", true},
                                         Link{"Contents/l", "../..", false}, Link{"l", "..", false},
                                         Link{"a/b/l", "../../../x", false},
                                         Link{"a/l", "x/../../..", false},
                                         Link{"l", "/etc/passwd", false}, Link{"l", "", false},
                                         Link{"a/l", "./b/./../c", true}));

}  // namespace
}  // namespace vellomire::net
