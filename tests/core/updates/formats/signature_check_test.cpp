/*
 * Exercises verify_update_archive, which checks a minisign signature of an update archive against
 * a base64 public key, or a ";"-joined list of them, and against the version the update endpoint
 * announced. The fixture makes two signing keys once for the whole suite, and each test writes a
 * fresh 300000-byte archive into its own folder. Tests sign that archive in hashed or legacy form,
 * sometimes with a chosen trusted comment. They then alter the archive, a signature line or the
 * key, and compare the error text with the exported constants or literal messages.
 */
#include "core/updates/formats/signature_check.hpp"

#include <gtest/gtest.h>

#include "core/updates/formats/minisign.hpp"
#include "core/updates/minisign_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vellomire::updates {
namespace {

using test::from_base64;
using test::MinisignSigner;
using test::to_base64;

// Keys are made once: generating them is the slow part.
class SignatureCheck : public testing::Test {
 protected:
  // The key folder and both signers are kept in static raw pointers so they outlive every test in
  // the suite; both signers are given the same folder under different names.
  static void SetUpTestSuite() {
    keys_ = new test::TempDir;
    signer_ = new MinisignSigner(keys_->path(), "release");
    other_ = new MinisignSigner(keys_->path(), "other");
  }
  // Deletion runs in reverse order of creation, so the signers are gone before the folder they
  // were given.
  static void TearDownTestSuite() {
    delete other_;
    delete signer_;
    delete keys_;
  }

  void SetUp() override {
    archive_ = dir_ / "update.tar.gz";
    std::string content(300000, '\0');
    // Byte i is i * 7 mod 251, so the content is not constant; for example, index 40 gives 280 %
    // 251 = 29.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
    test::write_file(archive_, content);
  }

  // An empty key selects the release signer's public key, so an empty key string can't be tested
  // through this helper.
  Result<> verify(const std::string& signature, std::string_view announced = "2026.46.0",
                  const std::string& key = "") {
    return verify_update_archive(key.empty() ? signer_->public_key_base64() : key, signature,
                                 archive_, announced);
  }

  static test::TempDir* keys_;
  static MinisignSigner* signer_;
  static MinisignSigner* other_;
  // Each test gets its own folder, so changes to the archive never reach the next test.
  test::TempDir dir_;
  std::filesystem::path archive_;
};
test::TempDir* SignatureCheck::keys_ = nullptr;
MinisignSigner* SignatureCheck::signer_ = nullptr;
MinisignSigner* SignatureCheck::other_ = nullptr;

// One row of the acceptance table: legacy picks the legacy signature form over the hashed one, and
// announced is passed as the endpoint's version.
struct Signing {
  const char* name;
  bool legacy;
  std::string trusted_comment;  // empty: minisign's own
  std::string announced;
  std::string error;  // empty: accepted
};

// This is the expected message when a trusted comment naming 2026.46.0 is checked against an
// announced 2026.45.0.
const std::string kMismatch =
    "The update was signed for version 2026.46.0 but the update endpoint announced version "
    "2026.45.0. The endpoint response may have been tampered with to force installing a "
    "different release.";

TEST_F(SignatureCheck, AcceptsTheReleaseKeysSignaturesForTheAnnouncedVersion) {
  // A leading "v" on either side still matches, and a version field may sit among tab-separated
  // fields. The field is compared as a whole token, so version:1.2.30 is refused for an announced
  // 1.2.3 even though 1.2.3 is its prefix.
  const Signing cases[] = {
      {"hashed, minisign's comment", false, "", "2026.46.0", ""},
      {"legacy, minisign's comment", true, "", "2026.46.0", ""},
      {"hashed, version field", false, "timestamp:1\tversion:2026.46.0\tfile:a", "2026.46.0", ""},
      {"legacy, version field", true, "version:2026.46.0", "2026.46.0", ""},
      {"announced with a v", false, "version:2026.46.0", "v2026.46.0", ""},
      {"signed with a v", true, "version:v2026.46.0", "2026.46.0", ""},
      {"older version signed", false, "version:2026.46.0", "2026.45.0", kMismatch},
      {"legacy, older version signed", true, "version:2026.46.0", "2026.45.0", kMismatch},
      {"field is a whole token", false, "version:1.2.30", "1.2.3",
       "The update was signed for version 1.2.30 but the update endpoint announced version "
       "1.2.3. The endpoint response may have been tampered with to force installing a "
       "different release."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = verify(signer_->sign(archive_, c.legacy, c.trusted_comment), c.announced);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error();
    } else {
      // ASSERT ends the row's check here, so error() is only read on a refusal.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

TEST_F(SignatureCheck, RefusesATamperedArchive) {
  // Both tamperings, a flipped bit and an appended byte, must fail as kVerificationFailed rather
  // than as a key or format error.
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "hashed");
    const auto signature = signer_->sign(archive_, legacy);
    auto content = test::read_file(archive_);
    content[content.size() / 2] ^= 1;
    test::write_file(archive_, content);
    auto result = verify(signature);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kVerificationFailed);
    // Flipping the same bit back restores the signed bytes, so the appended "x" is the only
    // difference in the second check.
    content[content.size() / 2] ^= 1;
    test::write_file(archive_, content + "x");
    result = verify(signature);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kVerificationFailed);
    // Restoring the signed content lets the next form sign and tamper with the same original data.
    test::write_file(archive_, content);
  }
}

// A signature made by another key is reported as kWrongKey in both forms, not as a failed
// verification.
TEST_F(SignatureCheck, RefusesAnotherKeysSignature) {
  for (const bool legacy : {false, true}) {
    auto result = verify(other_->sign(archive_, legacy));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kWrongKey);
  }
  // The other key given in place of the release key: its id differs from the signature's too.
  auto result = verify(signer_->sign(archive_), "2026.46.0", other_->public_key_base64());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kWrongKey);
}

// Replaces the line `index` of the signature file and encodes it again.
std::string with_line(const std::string& signature_base64, int index, const std::string& line) {
  // The start of line index is found by skipping index newlines, with 0 being the first line; the
  // text up to the next newline is then replaced.
  auto text = from_base64(signature_base64);
  std::size_t start = 0;
  for (int i = 0; i < index; ++i) start = text.find('\n', start) + 1;
  text.replace(start, text.find('\n', start) - start, line);
  return to_base64(text);
}

TEST_F(SignatureCheck, RefusesATamperedTrustedComment) {
  for (const bool legacy : {false, true}) {
    const auto signature = signer_->sign(archive_, legacy, "version:2026.45.0");
    auto result = verify(with_line(signature, 2, "trusted comment: version:2026.46.0"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kVerificationFailed);
    result = verify(with_line(signature, 2, "trusted comment: timestamp:1"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kVerificationFailed);
  }
}

TEST_F(SignatureCheck, RefusesAHashedSignatureRelabelledAsLegacy) {
  const auto signature = signer_->sign(archive_);
  auto text = from_base64(signature);
  const auto start = text.find('\n') + 1;
  auto raw = from_base64(text.substr(start, text.find('\n', start) - start));
  ASSERT_EQ(raw.substr(0, 2), "ED");
  raw[1] = 'd';
  auto result = verify(with_line(signature, 1, to_base64(raw)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kVerificationFailed);
}

// Base64 errors name the bad symbol and its zero-based offset: '%' in "RWQ%garbage" is at offset
// 3. Decodable text that is no minisign file, a signature passed as the key, and an empty
// signature all give kInvalidEncoding.
TEST_F(SignatureCheck, ReportsUndecodableKeysAndSignatures) {
  const auto signature = signer_->sign(archive_);
  const auto key = signer_->public_key_base64();
  const std::string binary = to_base64("\xff\xfe\x00 not text");
  const std::string not_text =
      "The string \"" + binary +
      "\" cannot be decoded as text; it must be the Base64 encoding of the whole minisign file "
      "(for a signature, the content of the detached .minisig file).";
  struct Case {
    const char* name;
    std::string key;
    std::string signature;
    std::string error;
  } cases[] = {
      {"garbage signature", key, "RWQ%garbage", "Invalid Base64 symbol '%', offset 3."},
      {"garbage key", "RWQ garbage", signature, "Invalid Base64 symbol ' ', offset 3."},
      {"signature not text", key, binary, not_text},
      {"key not text", binary, signature, not_text},
      {"signature is text but no minisign file", key, to_base64("hello\n"),
       std::string(kInvalidEncoding)},
      {"key is the signature", signature, signature, std::string(kInvalidEncoding)},
      {"empty signature", key, "", std::string(kInvalidEncoding)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = verify(c.signature, "2026.46.0", c.key);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
}

// Only the system's error text is checked inside the message.
TEST_F(SignatureCheck, ReportsAMissingArchive) {
  const auto signature = signer_->sign(archive_);
  std::filesystem::remove(archive_);
  auto result = verify(signature);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("No such file or directory"), std::string::npos) << result.error();
}

// An empty archive must sign and verify in both forms.
TEST_F(SignatureCheck, VerifiesAnEmptyArchiveInBothForms) {
  test::write_file(archive_, "");
  EXPECT_TRUE(verify(signer_->sign(archive_, false)));
  EXPECT_TRUE(verify(signer_->sign(archive_, true)));
}

// Key rotation: a build that trusts a list of keys takes an archive signed by any of them, in
// either order, and still names a signature by a key off the list as made with another key.
TEST_F(SignatureCheck, AnyKeyOfTheBuildsListVerifies) {
  // The third key is made for this test only, so it is on neither list.
  test::TempDir third_folder;
  MinisignSigner third(third_folder.path(), "third");
  // The same two keys are joined in both orders to show that list order doesn't matter.
  const std::string both = signer_->public_key_base64() + ";" + other_->public_key_base64();
  const std::string reversed = other_->public_key_base64() + ";" + signer_->public_key_base64();
  for (const auto* by : {signer_, other_}) {
    const auto signature = by->sign(archive_, false, "version:2026.46.0");
    EXPECT_TRUE(verify(signature, "2026.46.0", both));
    EXPECT_TRUE(verify(signature, "2026.46.0", reversed));
  }
  // A signature by a key outside the list is reported as kWrongKey, the same as with a single key.
  auto refused = verify(third.sign(archive_), "2026.46.0", both);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kWrongKey);
  // A list with a broken key is refused as a broken key is.
  EXPECT_FALSE(
      verify(signer_->sign(archive_), "2026.46.0", signer_->public_key_base64() + ";not-base64!"));
}

}  // namespace
}  // namespace vellomire::updates
