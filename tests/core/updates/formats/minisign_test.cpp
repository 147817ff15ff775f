/*
 * Tests the readers of minisign public-key and signature files, the strict Base64 decoding beneath
 * them, and the checks on a signature's trusted comment. The base64 helper encodes with libsodium,
 * and key_file and signature_file build well-formed files around fixed byte fields, which the
 * table cases then break one part at a time. Each refusal is matched against its exact error
 * constant or text. The trusted-comment tests tie the signed "version:" field to the version an
 * update endpoint announces.
 */
#include "core/updates/formats/minisign.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "core/updates/formats/base64_text.hpp"
#include "core/updates/formats/trusted_comment.hpp"

namespace vellomire::updates {
namespace {

// libsodium's encoded length counts a terminating NUL. Five input bytes need 9 chars, and dropping
// the last one leaves the 8-character Base64 text.
std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Fixed field contents, 8, 32, 64 and 64 bytes long, which the parsers must hand back byte for
// byte.
const std::string kKeyId = "\x01\x02\x03\x04\x05\x06\x07\x08";
const std::string kKey(32, 'k');
const std::string kSig(64, 's');
const std::string kGlobal(64, 'g');

// An empty body means a well-formed one: Base64 of the two-letter algorithm, key id and key, which
// is 2 + 8 + 32 = 42 bytes. A given body is used as it is, so cases can put in malformed text.
std::string key_file(const std::string& algorithm = "Ed", std::string body = "") {
  if (body.empty()) body = base64(algorithm + kKeyId + kKey);
  return "untrusted comment: minisign public key 0807060504030201\n" + body + "\n";
}

// Builds four lines: the untrusted comment, Base64 of algorithm + key id + signature (2 + 8 + 64 =
// 74 bytes), the trusted comment, and Base64 of the global signature. Each line ends in "\n",
// which replace_line relies on.
std::string signature_file(const std::string& algorithm = "ED",
                           const std::string& trusted = "timestamp:1\tfile:x") {
  return "untrusted comment: signature from minisign secret key\n" +
         base64(algorithm + kKeyId + kSig) + "\ntrusted comment: " + trusted + "\n" +
         base64(kGlobal) + "\n";
}

// key_id and key come back as byte containers, so they are turned into strings to compare with the
// fixtures.
TEST(MinisignPublicKey, ReadsAlgorithmKeyIdAndKey) {
  auto key = parse_minisign_public_key(key_file());
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(std::string(key->key_id.begin(), key->key_id.end()), kKeyId);
  EXPECT_EQ(std::string(key->key.begin(), key->key.end()), kKey);
  // Windows line ends and an extra final line read the same.
  auto crlf = parse_minisign_public_key("untrusted comment: c\r\n" + base64("Ed" + kKeyId + kKey) +
                                        "\r\n\r\n");
  ASSERT_TRUE(crlf) << crlf.error();
  EXPECT_EQ(crlf->key, key->key);
}

// The input text and the exact error it must give; the messages are constants declared by the
// parser's header.
struct Bad {
  std::string text;
  std::string_view message;
};

class MinisignPublicKeyRefused : public testing::TestWithParam<Bad> {};
TEST_P(MinisignPublicKeyRefused, WithTheVerifiersMessage) {
  auto key = parse_minisign_public_key(GetParam().text);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), GetParam().message);
}
// These are refused as bad encoding: empty text, a key line with no comment line before it, a
// first line of just "comment", a third non-empty line, a decoded key field of 43 or 10 bytes
// rather than 42, and a body that is not Base64. For a public key only "Ed" is accepted, so "ED",
// which signatures take, gives the algorithm error here.
INSTANTIATE_TEST_SUITE_P(
    Cases, MinisignPublicKeyRefused,
    testing::Values(Bad{"", kInvalidEncoding}, Bad{base64("Ed" + kKeyId + kKey), kInvalidEncoding},
                    Bad{"comment\n" + base64("Ed" + kKeyId + kKey), kInvalidEncoding},
                    Bad{key_file() + "extra\n", kInvalidEncoding},
                    Bad{key_file("Ed", base64("Ed" + kKeyId + kKey + "x")), kInvalidEncoding},
                    Bad{key_file("Ed", base64("Ed" + kKeyId)), kInvalidEncoding},
                    Bad{key_file("Ed", "not base64!"), kInvalidEncoding},
                    Bad{key_file("ED"), kUnexpectedAlgorithm},
                    Bad{key_file("xx"), kUnexpectedAlgorithm}));

// "ED" reads as SignatureAlgorithm::Prehashed and "Ed" as SignatureAlgorithm::Ed. The trusted
// comment comes back verbatim, tab and space included.
TEST(MinisignSignature, ReadsBothAlgorithmsAndTheTrustedComment) {
  auto hashed = parse_minisign_signature(signature_file("ED", "version:1.2.3\tfile:a b"));
  ASSERT_TRUE(hashed) << hashed.error();
  EXPECT_EQ(hashed->algorithm, SignatureAlgorithm::Prehashed);
  EXPECT_EQ(hashed->trusted_comment, "version:1.2.3\tfile:a b");
  EXPECT_EQ(std::string(hashed->signature.begin(), hashed->signature.end()), kSig);
  EXPECT_EQ(std::string(hashed->global_signature.begin(), hashed->global_signature.end()), kGlobal);
  auto legacy = parse_minisign_signature(signature_file("Ed"));
  ASSERT_TRUE(legacy) << legacy.error();
  EXPECT_EQ(legacy->algorithm, SignatureAlgorithm::Ed);
}

class MinisignSignatureRefused : public testing::TestWithParam<Bad> {};
TEST_P(MinisignSignatureRefused, WithTheVerifiersMessage) {
  auto signature = parse_minisign_signature(GetParam().text);
  ASSERT_FALSE(signature);
  EXPECT_EQ(signature.error(), GetParam().message);
}

// Replaces the text of line `index`, counted from 0, and keeps its newline. start skips `index`
// newlines and end is the next one; for example, index 2 in a signature file swaps the trusted
// comment line.
std::string replace_line(std::string text, int index, const std::string& line) {
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  const auto end = text.find('\n', start);
  return text.replace(start, end - start, line);
}

// The second case keeps only the first three lines, without the final newline, so the global
// signature is missing. size() - 2 steps back past the last "\n", and rfind then lands on the
// newline ending the trusted comment. The other cases each break one line: a bad first line, a
// third line without its "trusted comment: " prefix, a signature line that is not Base64, or a
// global signature or signature field one byte too long. "Ex" and lower-case "ed" are unsupported
// algorithms.
INSTANTIATE_TEST_SUITE_P(
    Cases, MinisignSignatureRefused,
    testing::Values(
        Bad{"", kInvalidEncoding},
        Bad{signature_file().substr(0, signature_file().rfind('\n', signature_file().size() - 2)),
            kInvalidEncoding},
        Bad{replace_line(signature_file(), 0, "comment"), kInvalidEncoding},
        Bad{replace_line(signature_file(), 2, "comment: x"), kInvalidEncoding},
        Bad{replace_line(signature_file(), 1, "RUQ garbage"), kInvalidEncoding},
        Bad{replace_line(signature_file(), 3, base64(kGlobal + "x")), kInvalidEncoding},
        Bad{replace_line(signature_file(), 1, base64("ED" + kKeyId + kSig + "x")),
            kInvalidEncoding},
        Bad{signature_file("Ex"), kUnsupportedAlgorithm},
        Bad{signature_file("ed"), kUnsupportedAlgorithm}));

// decoded is empty for a refusal, and message then holds the expected error; successes leave
// message empty.
struct Decoding {
  std::string_view encoded;
  std::optional<std::string_view> decoded;  // none: refused with `message`
  std::string_view message;
};

class Base64Decoding : public testing::TestWithParam<Decoding> {};
TEST_P(Base64Decoding, IsStrict) {
  auto decoded = decode_base64(GetParam().encoded);
  if (GetParam().decoded) {
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, *GetParam().decoded);
  } else {
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), GetParam().message);
  }
}
// Decoding is strict. The length must be a multiple of four with padding, so "aGVsbG8" is refused.
// "aGVsbG9=" is refused the same way, because its last symbol leaves non-zero unused bits. A bad
// symbol is reported with its zero-based offset: quoted when printable, in hex otherwise (0x0a for
// the trailing newline). An extra "=" or data after the padding fails at offset 8, the first byte
// past the padded group, and the URL-safe "-" is not accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, Base64Decoding,
    testing::Values(Decoding{"aGVsbG8=", "hello", ""}, Decoding{"", "", ""},
                    Decoding{"aGVsbA==", "hell", ""},
                    Decoding{"aGVsbG8", std::nullopt, "Invalid Base64 padding or length."},
                    Decoding{"aGVsbG9=", std::nullopt, "Invalid Base64 padding or length."},
                    Decoding{"aG!sbG8=", std::nullopt, "Invalid Base64 symbol '!', offset 2."},
                    Decoding{"aGVs bG8=", std::nullopt, "Invalid Base64 symbol ' ', offset 4."},
                    Decoding{"aGVsbG8=\n", std::nullopt, "Invalid Base64 symbol 0x0a, offset 8."},
                    Decoding{"aGVsbG8==", std::nullopt, "Invalid Base64 symbol '=', offset 8."},
                    Decoding{"aGVsbG8=aGVs", std::nullopt, "Invalid Base64 symbol 'a', offset 8."},
                    Decoding{"aGVsbG8-", std::nullopt, "Invalid Base64 symbol '-', offset 7."}));

// Bytes that decode but are not text fail with a message quoting the whole Base64 input. Text
// bytes, a multi-byte sequence and a newline included, come back unchanged.
TEST(Base64Text, RefusesBytesThatAreNotTextQuotingTheInput) {
  const auto encoded = base64("\xff\xfe binary");
  auto text = decode_base64_text(encoded);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "The string \"" + encoded +
                              "\" cannot be decoded as text; it must be the Base64 encoding of "
                              "the whole minisign file (for a signature, the content of the "
                              "detached .minisig file).");
  EXPECT_EQ(decode_base64_text(base64("caf\xc3\xa9\n")).value(), "caf\xc3\xa9\n");
}

struct Comment {
  std::string_view trusted_comment;
  std::optional<std::string_view> version;
};
class SignedVersionField : public testing::TestWithParam<Comment> {};
// Fields are split on tabs only. The first field starting exactly with "version:" wins and a later
// one is ignored. "xversion:" and "file:version:" don't count, a space does not end the value, and
// a bare "version:" yields an empty value rather than none.
TEST_P(SignedVersionField, IsTheFirstWholeFieldThatBeginsVersion) {
  EXPECT_EQ(signed_version(GetParam().trusted_comment), GetParam().version);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, SignedVersionField,
    testing::Values(Comment{"timestamp:1\tfile:x", std::nullopt}, Comment{"", std::nullopt},
                    Comment{"version:1.2.3", "1.2.3"},
                    Comment{"timestamp:1\tversion:2026.46.0\tfile:x", "2026.46.0"},
                    Comment{"xversion:9\tversion:1.2.3", "1.2.3"},
                    Comment{"version:1.2.3 version:9", "1.2.3 version:9"},
                    Comment{"version:\tversion:1", ""},
                    Comment{"version:1.2.3\tversion:4.5.6", "1.2.3"},
                    Comment{"file:version:1.2.3", std::nullopt}));

struct VersionCheck {
  std::string_view trusted_comment;
  std::string_view announced;
  bool accepted;
};
class SignedVersionCheck : public testing::TestWithParam<VersionCheck> {};
// A comment without a version field passes. Otherwise, leading "v"s on either side are ignored and
// the rest must match exactly: 1.2.30 is not 1.2.3, and a pre-release or build suffix must be
// equal too. Non-semantic text such as nightly-7 is compared the same way. The error quotes the
// field as signed and the announced version as given.
TEST_P(SignedVersionCheck, AcceptsOnlyTheAnnouncedVersion) {
  const auto& c = GetParam();
  auto checked = check_signed_version(c.trusted_comment, c.announced);
  EXPECT_EQ(checked.has_value(), c.accepted);
  if (!c.accepted) {
    // Every refused case has a version field, so signed_version returns a value here.
    const auto field = *signed_version(c.trusted_comment);
    EXPECT_EQ(checked.error(), "The update was signed for version " + std::string(field) +
                                   " but the update endpoint announced version " +
                                   std::string(c.announced) +
                                   ". The endpoint response may have been tampered with to force "
                                   "installing a different release.");
  }
}
INSTANTIATE_TEST_SUITE_P(
    Cases, SignedVersionCheck,
    testing::Values(VersionCheck{"timestamp:1", "2026.46.0", true},
                    VersionCheck{"version:2026.46.0", "2026.46.0", true},
                    VersionCheck{"version:2026.46.0", "v2026.46.0", true},
                    VersionCheck{"version:vv2026.46.0", "2026.46.0", true},
                    VersionCheck{"version:2026.46.0", "2026.45.0", false},
                    VersionCheck{"version:1.2.30", "1.2.3", false},
                    VersionCheck{"version:1.2.3-beta.1", "1.2.3", false},
                    VersionCheck{"version:1.2.3-beta.1", "v1.2.3-beta.1", true},
                    VersionCheck{"version:nightly-7", "nightly-7", true},
                    VersionCheck{"version:nightly-7", "vnightly-7", true},
                    VersionCheck{"version:nightly-7", "nightly-8", false},
                    // Build metadata names another build: not the same release.
                    VersionCheck{"version:2026.46.0+linux.2", "2026.46.0+linux.1", false},
                    VersionCheck{"version:2026.46.0+linux.1", "2026.46.0", false},
                    VersionCheck{"version:2026.46.0+linux.1", "v2026.46.0+linux.1", true},
                    VersionCheck{"timestamp:1\tversion:2026.46.0\tfile:a", "2026.46.0", true}));

}  // namespace
}  // namespace vellomire::updates
