#include "core/text/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vellomire::text {
namespace {

using namespace std::string_literals;

struct Utf8Case {
  std::string bytes;
  bool valid;
};

void PrintTo(const Utf8Case& c, std::ostream* os) {
  *os << text::quoted(c.bytes);
}

class Utf8Validity : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Validity, AcceptsOnlyWellFormedUtf8) {
  EXPECT_EQ(text::is_valid_utf8(GetParam().bytes), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(
    WellFormed, Utf8Validity,
    testing::Values(Utf8Case{"", true}, Utf8Case{"canary", true}, Utf8Case{"\0"s, true},
                    Utf8Case{"\x7f", true},
                    Utf8Case{"\xc2\x80", true},          // U+0080, smallest two-byte form
                    Utf8Case{"\xc3\xa9", true},          // é
                    Utf8Case{"\xdf\xbf", true},          // U+07FF
                    Utf8Case{"\xe0\xa0\x80", true},      // U+0800, smallest three-byte form
                    Utf8Case{"\xe2\x82\xac", true},      // €
                    Utf8Case{"\xed\x9f\xbf", true},      // U+D7FF, just below the surrogates
                    Utf8Case{"\xee\x80\x80", true},      // U+E000, just above them
                    Utf8Case{"\xef\xbf\xbf", true},      // U+FFFF
                    Utf8Case{"\xf0\x90\x80\x80", true},  // U+10000, smallest four-byte form
                    Utf8Case{"\xf0\x9d\x84\x9e", true},  // 𝄞
                    Utf8Case{"\xf4\x8f\xbf\xbf", true}   // U+10FFFF, the last code point
                    ));

INSTANTIATE_TEST_SUITE_P(
    Malformed, Utf8Validity,
    testing::Values(Utf8Case{"\x80", false},  // lone continuation byte
                    Utf8Case{"a\xbf"
                             "b",
                             false},                              // continuation byte inside text
                    Utf8Case{"\xc0\x80", false},                  // overlong NUL
                    Utf8Case{"\xc0\xaf", false},                  // overlong "/"
                    Utf8Case{"\xc1\xbf", false},                  // overlong U+007F
                    Utf8Case{"\xe0\x80\xaf", false},              // overlong "/" in three bytes
                    Utf8Case{"\xe0\x9f\xbf", false},              // overlong U+07FF
                    Utf8Case{"\xf0\x80\x80\xaf", false},          // overlong "/" in four bytes
                    Utf8Case{"\xf0\x8f\xbf\xbf", false},          // overlong U+FFFF
                    Utf8Case{"\xed\xa0\x80", false},              // U+D800, high surrogate
                    Utf8Case{"\xed\xbf\xbf", false},              // U+DFFF, low surrogate
                    Utf8Case{"\xed\xa0\xbd\xed\xb2\xa9", false},  // surrogate pair (CESU-8)
                    Utf8Case{"\xf4\x90\x80\x80", false},          // U+110000
                    Utf8Case{"\xf5\x80\x80\x80", false},          // lead byte past U+10FFFF
                    Utf8Case{"\xf8\x88\x80\x80\x80", false},      // five-byte form
                    Utf8Case{"\xfe", false}, Utf8Case{"\xff", false},
                    Utf8Case{"\xc3", false},                // cut short
                    Utf8Case{"\xe2\x82", false},            // cut short
                    Utf8Case{"canary\xf0\x9d\x84", false},  // cut short at the end
                    Utf8Case{"\xc3\x28", false},            // second byte not a continuation
                    Utf8Case{"\xe2\x28\xa1", false}));

struct TrimCase {
  std::string in;
  std::string out;
};

void PrintTo(const TrimCase& c, std::ostream* os) {
  *os << text::quoted(c.in);
}

class Trim : public testing::TestWithParam<TrimCase> {};

TEST_P(Trim, StripsUnicodeWhiteSpaceAtBothEndsOnly) {
  EXPECT_EQ(text::trim_unicode_whitespace(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Trim,
    testing::Values(
        TrimCase{"", ""}, TrimCase{"   ", ""}, TrimCase{"\n\n", ""}, TrimCase{"canary", "canary"},
        TrimCase{"  stable\n\n", "stable"}, TrimCase{"\t\n\v\f\r canary \r\n", "canary"},
        TrimCase{"a b", "a b"}, TrimCase{" a \n b ", "a \n b"},
        TrimCase{"\u00a0canary\u2003", "canary"},  // no-break space, em space
        TrimCase{"\u0085\u1680\u2000\u200a"
                 "x"
                 "\u2028\u2029\u202f\u205f\u3000",
                 "x"},
        TrimCase{"\u3000\u3000", ""},
        // Not white space: zero-width space, byte-order mark, Mongolian vowel separator.
        TrimCase{"\u200bcanary\u200b", "\u200bcanary\u200b"}, TrimCase{"\ufeffx", "\ufeffx"},
        TrimCase{"\u180ex", "\u180ex"},
        // Multi-byte letters at the ends stay whole.
        TrimCase{" \u00e9 ", "\u00e9"}, TrimCase{"a\u20ac", "a\u20ac"},
        TrimCase{"\u2003\U0001d11e\u2003", "\U0001d11e"}, TrimCase{"\0 "s, "\0"s}));

struct QuotedCase {
  std::string in;
  std::string out;
};

void PrintTo(const QuotedCase& c, std::ostream* os) {
  *os << c.out;
}

class Quoted : public testing::TestWithParam<QuotedCase> {};

TEST_P(Quoted, EscapesQuotesBackslashesAndControlCharacters) {
  EXPECT_EQ(text::quoted(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Quoted,
    testing::Values(QuotedCase{"", R"("")"}, QuotedCase{"beta", R"("beta")"},
                    QuotedCase{"Canary", R"("Canary")"}, QuotedCase{"a\"b", R"("a\"b")"},
                    QuotedCase{"a\\b", R"("a\\b")"}, QuotedCase{"can\"a\nry", R"("can\"a\nry")"},
                    QuotedCase{"\r\t", R"("\r\t")"}, QuotedCase{"\0"s, R"("\0")"},
                    QuotedCase{"\x01", R"("\u{1}")"}, QuotedCase{"\x1b[31m", R"("\u{1b}[31m")"},
                    QuotedCase{"\x7f", R"("\u{7f}")"},
                    QuotedCase{"a\u0085b", R"("a\u{85}b")"},  // C1 controls as well
                    QuotedCase{"\u009f", R"("\u{9f}")"},
                    QuotedCase{"it's \u00e9\u20ac", "\"it's \u00e9\u20ac\""},
                    QuotedCase{"\u00a0", "\"\u00a0\""}));  // U+00A0 is C2 A0, no control

struct BoundedCase {
  const char* name;
  std::string in;
  std::string out;
};

void PrintTo(const BoundedCase& c, std::ostream* os) {
  *os << c.name;
}

class QuotedBounded : public testing::TestWithParam<BoundedCase> {};

TEST_P(QuotedBounded, ShowsAtMostTheBoundAndMarksACut) {
  EXPECT_EQ(text::quoted_bounded(GetParam().in, 8), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, QuotedBounded,
    testing::Values(
        BoundedCase{"Short", "beta", R"("beta")"},
        BoundedCase{"ExactlyTheBound", "12345678", R"("12345678")"},
        BoundedCase{"OneByteOver", "123456789", R"("12345678"... (cut, 9 bytes in all))"},
        // Escapes do not count against the bound: it is on the text, not the quote.
        BoundedCase{"Escapes", "a\nb\nc\nd\ne\n", R"("a\nb\nc\nd\n"... (cut, 10 bytes in all))"},
        // A two-byte letter straddling the bound is left out whole.
        BoundedCase{"CharacterAtTheBound", "1234567\u00e9x",
                    R"("1234567"... (cut, 10 bytes in all))"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(QuotedBoundedDefault, KeepsAHugeValueToAShortLine) {
  const std::string huge(1'000'000, 'a');
  const std::string shown = text::quoted_bounded(huge);
  EXPECT_EQ(shown,
            "\"" + std::string(text::kMaxQuotedBytes, 'a') + "\"... (cut, 1000000 bytes in all)");
}

TEST(Utf8Check, AcceptsWellFormedTextOnly) {
  EXPECT_TRUE(text::is_valid_utf8(""));
  EXPECT_TRUE(text::is_valid_utf8("plain \t text\n"));
  EXPECT_TRUE(text::is_valid_utf8("\xe2\x82\xac \xf0\x9f\x98\x80 \xc3\xa9"));
  EXPECT_FALSE(text::is_valid_utf8("\xc0\xaf"));          // overlong "/"
  EXPECT_FALSE(text::is_valid_utf8("\xe0\x80\xaf"));      // overlong, three bytes
  EXPECT_FALSE(text::is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(text::is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(text::is_valid_utf8("\xe2\x82"));          // cut short
  EXPECT_FALSE(text::is_valid_utf8("\x80"));              // continuation without a lead
}

}  // namespace
}  // namespace vellomire::text
