// How the server's output bytes become log text, and how supervision writes its values.
#include <gtest/gtest.h>

#include "core/supervision/line_splitter.hpp"
#include "core/supervision/log_text.hpp"
#include "core/supervision/utf8.hpp"

namespace vellomire::supervision {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

struct Utf8Case {
  std::string name;
  std::string bytes;
  std::string text;
  friend void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }
};

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, DecodesWithOneReplacementPerMaximalInvalidSequence) {
  EXPECT_EQ(decode_utf8_lossy(GetParam().bytes), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Test,
    ::testing::Values(Utf8Case{"Ascii", "plain text", "plain text"}, Utf8Case{"Empty", "", ""},
                      Utf8Case{"ValidMultiByte", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                               "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
                      Utf8Case{"LoneContinuation", "a\x80z", "a" + kFffd + "z"},
                      Utf8Case{"TwoInvalidBytes", "\xFF\xFE", kFffd + kFffd},
                      Utf8Case{"TruncatedAtEnd", "ok\xE2\x82", "ok" + kFffd},
                      Utf8Case{"TruncatedBeforeAscii", "\xE2\x82z", kFffd + "z"},
                      Utf8Case{"Overlong", "\xC0\xAF", kFffd + kFffd},
                      Utf8Case{"OverlongThreeBytes", "\xE0\x80\xAF", kFffd + kFffd + kFffd},
                      Utf8Case{"Surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
                      Utf8Case{"AboveMax", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
                      Utf8Case{"TruncatedFourByteThenValid", "\xF0\x9F\x98\xC3\xA9",
                               kFffd + "\xC3\xA9"},
                      Utf8Case{"NulKept", std::string("a\0b", 3), std::string("a\0b", 3)}),
    [](const auto& p) { return p.param.name; });

TEST(LineSplitter, SplitsOnNewlineAndDropsTheTerminator) {
  LineSplitter s;
  EXPECT_EQ(s.feed("a\nb\r\n\n"), (std::vector<std::string>{"a", "b", ""}));
  EXPECT_TRUE(s.finish().empty());
}

TEST(LineSplitter, JoinsPiecesAcrossChunksAndHandsOutTheRestAtTheEnd) {
  LineSplitter s;
  EXPECT_TRUE(s.feed("hel").empty());
  EXPECT_EQ(s.feed("lo\r"), std::vector<std::string>{});
  EXPECT_EQ(s.feed("\nwor"), std::vector<std::string>{"hello"});
  EXPECT_EQ(s.finish(), std::vector<std::string>{"wor"});
  EXPECT_TRUE(s.finish().empty());
}

TEST(LineSplitter, CutsOverlongLinesIntoPiecesOfTheLimit) {
  LineSplitter s(4);
  EXPECT_EQ(s.feed("abcdefghij\nk"), (std::vector<std::string>{"abcd", "efgh", "ij"}));
  EXPECT_EQ(s.finish(), std::vector<std::string>{"k"});
}

TEST(LogText, ExitCodesAndDurationsReadAsTheRecordsWriteThem) {
  EXPECT_EQ(format_exit_code(0), "Some(0)");
  EXPECT_EQ(format_exit_code(-1), "Some(-1)");
  EXPECT_EQ(format_exit_code(std::nullopt), "None");
  EXPECT_EQ(format_duration(std::chrono::seconds(5)), "5s");
  EXPECT_EQ(format_duration(std::chrono::seconds(20)), "20s");
  EXPECT_EQ(format_duration(std::chrono::milliseconds(250)), "250ms");
}

}  // namespace
}  // namespace vellomire::supervision
