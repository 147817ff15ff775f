// How the server's output bytes become log text, and how supervision writes its values.
#include <gtest/gtest.h>

#include <utility>

#include "core/supervision/line_splitter.hpp"
#include "core/supervision/log_text.hpp"
#include "core/text/utf8_lossy.hpp"

namespace vellomire::supervision {
namespace {

// U+FFFD, the replacement character, in UTF-8; each rejected sequence in the expected texts shows
// up as one copy of it.
const std::string kFffd = "\xEF\xBF\xBD";

// One decoding case: name labels the test through PrintTo and the instantiation's name generator,
// bytes is the input and text the expected output.
struct Utf8Case {
  std::string name;
  std::string bytes;
  std::string text;
  friend void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }
};

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, DecodesWithOneReplacementPerMaximalInvalidSequence) {
  EXPECT_EQ(text::decode_utf8_lossy(GetParam().bytes), GetParam().text);
}

// Example traces: "\xE2\x82" is a valid start cut short, so it is one sequence and gives one
// replacement; "\xC0" can never begin a valid sequence, so "\xC0\xAF" gives two; after "\xF4" only
// 0x80 to 0x8F may follow, so "\xF4\x90\x80\x80" gives four.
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

// Returns only the lines that this chunk completes; the splitter carries the unfinished line over
// to later calls.
std::vector<std::string> feed(LineSplitter& s, std::string_view chunk) {
  LineBatch lines;
  s.feed(chunk, lines);
  return lines.to_strings();
}

std::vector<std::string> finish(LineSplitter& s) {
  LineBatch lines;
  s.finish(lines);
  return lines.to_strings();
}

TEST(LineSplitter, SplitsOnNewlineAndDropsTheTerminator) {
  LineSplitter s;
  // The "\r" before the newline is dropped as well, and the newline right after "b\r\n" ends an
  // empty line; nothing is left pending, so finish adds nothing.
  EXPECT_EQ(feed(s, "a\nb\r\n\n"), (std::vector<std::string>{"a", "b", ""}));
  EXPECT_TRUE(finish(s).empty());
}

TEST(LineSplitter, JoinsPiecesAcrossChunksAndHandsOutTheRestAtTheEnd) {
  LineSplitter s;
  EXPECT_TRUE(feed(s, "hel").empty());
  // No newline has arrived yet, so "hello\r" stays pending; the "\r" goes once the "\n" in the
  // next chunk ends the line.
  EXPECT_EQ(feed(s, "lo\r"), std::vector<std::string>{});
  EXPECT_EQ(feed(s, "\nwor"), std::vector<std::string>{"hello"});
  EXPECT_EQ(finish(s), std::vector<std::string>{"wor"});
  // The first finish handed out the pending text, so a second finish finds nothing.
  EXPECT_TRUE(finish(s).empty());
}

TEST(LineSplitter, CutsOverlongLinesIntoPiecesOfTheLimit) {
  LineSplitter s(4);
  // With a limit of 4, "abcdefghij" is cut after every fourth byte into abcd and efgh, the newline
  // ends "ij", and "k" waits for finish.
  EXPECT_EQ(feed(s, "abcdefghij\nk"), (std::vector<std::string>{"abcd", "efgh", "ij"}));
  EXPECT_EQ(finish(s), std::vector<std::string>{"k"});
}

// The splitter as it was first written, a byte at a time: fed in any chunking, the splitter
// must hand out exactly its lines.
std::vector<std::string> bytewise_lines(std::string_view stream, std::size_t max_line) {
  std::vector<std::string> lines;
  std::string pending;
  for (char c : stream) {
    if (c == '\n') {
      if (!pending.empty() && pending.back() == '\r') pending.pop_back();
      lines.push_back(std::exchange(pending, {}));
      continue;
    }
    pending.push_back(c);
    // A piece is handed out as soon as it reaches the limit, before the next byte is seen. With a
    // limit of 8, "abcdefg\r\n" gives "abcdefg\r" with its "\r" kept, then an empty line for the
    // newline.
    if (pending.size() >= max_line) lines.push_back(std::exchange(pending, {}));
  }
  if (!pending.empty()) lines.push_back(pending);
  return lines;
}

TEST(LineSplitter, AnyChunkingGivesTheLinesOfTheWholeStream) {
  const std::string stream =
      "one\r\ntwo\n\n\r\r\nabcdefgh\nabcdefg\r\nxyz\rq\nlong line without end abcdefghijk";
  // With 8, both "abcdefgh" and "abcdefg\r" reach the limit right before their newline. With 1,
  // every byte is its own piece.
  for (std::size_t max_line : {1u, 4u, 8u, 9u, 64u}) {
    // Every chunk size from one byte up to the whole stream, so chunk edges fall at every offset,
    // including between "\r" and "\n".
    for (std::size_t chunk = 1; chunk <= stream.size(); ++chunk) {
      SCOPED_TRACE(testing::Message() << "limit " << max_line << ", chunks of " << chunk);
      LineSplitter s(max_line);
      LineBatch lines;
      for (std::size_t at = 0; at < stream.size(); at += chunk)
        s.feed(std::string_view(stream).substr(at, chunk), lines);
      s.finish(lines);
      // ASSERT stops at the first chunking that differs, and the scoped trace names its limit and
      // chunk size.
      ASSERT_EQ(lines.to_strings(), bytewise_lines(stream, max_line));
    }
  }
}

TEST(LineBatch, HandsOutItsLinesInOrderAsViews) {
  LineBatch batch;
  EXPECT_TRUE(batch.empty());
  batch.add("first");
  batch.add("");
  // Two pieces passed together are stored as the single line "second".
  batch.add("sec", "ond");
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0], "first");
  EXPECT_EQ(batch[1], "");
  EXPECT_EQ(batch[2], "second");
  EXPECT_EQ(batch.to_strings(), (std::vector<std::string>{"first", "", "second"}));
}

TEST(LogText, ExitCodesAndDurationsReadAsTheRecordsWriteThem) {
  // An exit code that is present reads "Some(n)" and keeps its sign, and a missing one reads
  // "None". Whole seconds print as "5s", and less than a second prints in milliseconds, as
  // "250ms".
  EXPECT_EQ(format_exit_code(0), "Some(0)");
  EXPECT_EQ(format_exit_code(-1), "Some(-1)");
  EXPECT_EQ(format_exit_code(std::nullopt), "None");
  EXPECT_EQ(format_duration(std::chrono::seconds(5)), "5s");
  EXPECT_EQ(format_duration(std::chrono::seconds(20)), "20s");
  EXPECT_EQ(format_duration(std::chrono::milliseconds(250)), "250ms");
}

}  // namespace
}  // namespace vellomire::supervision
