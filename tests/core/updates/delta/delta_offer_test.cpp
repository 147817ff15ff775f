/*
 * Tests reading a delta offer from a release manifest, and checking a delta's signature.
 * `find_delta_offer` is given the manifest text, the platform keys to try and the installed
 * version: it returns no offer when the platform entry has no deltas and an error when the deltas
 * are malformed or lack the installed version. `verify_delta` checks a minisign signature over the
 * delta file together with the file name and the from- and to-versions named in its trusted
 * comment. `url_file_name` gives the last path segment of a URL.
 */
#include <gtest/gtest.h>

#include "core/updates/delta/delta_stage.hpp"
#include "core/updates/minisign_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vellomire::updates::delta {
namespace {

// The manifest holds only the second key, so a found offer shows the lookup reached it.
const std::vector<std::string> kKeys = {"linux-x86_64-app", "linux-x86_64"};

// The deltas text starts with ", " so it lands inside the platform object after "signature"; an
// empty string leaves no "deltas" key at all.
std::string manifest(std::string_view deltas) {
  return R"({"version": "2026.46.0", "platforms": {"linux-x86_64": {"url": "https://h/a.tar.gz",
            "signature": "c2ln")" +
         std::string(deltas) + "}}}";
}

TEST(DeltaOffer, IsReadFromThePlatformEntryTheCheckChose) {
  // Two deltas are listed; only the one keyed by the installed "2026.45.0" is returned.
  auto offer = find_delta_offer(
      manifest(R"(, "deltas": {"2026.44.0": {"url": "https://h/44.delta", "signature": "x",
                 "size": 10}, "2026.45.0": {"url": "https://h/d/45.delta", "signature": "sig",
                 "size": 1234}})"),
      kKeys, "2026.45.0");
  ASSERT_TRUE(offer) << offer.error();
  ASSERT_TRUE(*offer);
  EXPECT_EQ((*offer)->url, "https://h/d/45.delta");
  EXPECT_EQ((*offer)->signature, "sig");
  EXPECT_EQ((*offer)->size, 1234u);
  // The file name is the last path segment, with any query dropped.
  EXPECT_EQ(url_file_name((*offer)->url), "45.delta");
  EXPECT_EQ(url_file_name("https://h/x/y.delta?a=b"), "y.delta");
}

TEST(DeltaOffer, NoDeltasIsNoOfferAndADeltaForAnotherVersionIsAReason) {
  struct Case {
    std::string text;
    const char* reason;  // none: no offer and nothing to say
  };
  // A null reason means success with no offer: no "deltas" key, or a manifest with no "platforms".
  // A deltas object without the installed version is an error, not a missing offer.
  const std::vector<Case> cases = {
      {manifest(""), nullptr},
      {R"({"version": "2026.46.0", "url": "https://h/a", "signature": "s"})", nullptr},
      {manifest(R"(, "deltas": {"2026.44.0": {"url": "https://h/44.delta", "signature": "x",
                   "size": 10}})"),
       "the release has no delta from version \"2026.45.0\""},
      {manifest(R"(, "deltas": [])"), "is not an object"},
      {manifest(R"(, "deltas": {"2026.45.0": {"url": "https://h/d", "signature": "x"}})"),
       "the `size` of the delta from \"2026.45.0\" is missing or not a whole number"},
      {manifest(R"(, "deltas": {"2026.45.0": {"url": "https://h/d", "signature": "x",
                   "size": -4}})"),
       "the `size` of the delta from \"2026.45.0\" is missing or not a whole number"},
      {manifest(R"(, "deltas": {"2026.45.0": {"url": "d", "signature": "x", "size": 4}})"),
       "is not an absolute URL"},
      {manifest(R"(, "deltas": {"2026.45.0": {"url": "https://h/d", "signature": "x",
                   "size": 9999999999999}})"),
       "is out of bounds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto offer = find_delta_offer(c.text, kKeys, "2026.45.0");
    if (!c.reason) {
      ASSERT_TRUE(offer) << offer.error();
      EXPECT_FALSE(*offer);
    } else {
      ASSERT_FALSE(offer);
      EXPECT_NE(offer.error().find(c.reason), std::string::npos) << offer.error();
    }
  }
}

TEST(DeltaSignature, NamesTheFileAndBothVersions) {
  test::TempDir dir;
  const test::MinisignSigner signer(dir.path());
  const auto file = dir / "vellomire-desktop-2026.46.0-from-2026.45.0-linux-x86_64.delta";
  test::write_file(file, "delta bytes");
  const std::string name = file.filename().string();
  const auto sign = [&](const std::string& comment) { return signer.sign(file, false, comment); };
  // The good trusted comment carries version, from and file as tab-separated fields.
  const auto good = sign("timestamp:1\tversion:2026.46.0\tfrom:2026.45.0\tfile:" + name);
  const auto pubkey = signer.public_key_base64();

  EXPECT_TRUE(verify_delta(pubkey, good, file, name, "2026.46.0", "2026.45.0"));
  struct Case {
    std::string signature;
    std::string file_name;
    std::string from;
    const char* refusal;
  };
  // Each case changes one thing against the good signature: the file name asked for, the
  // from-version, a missing "from:" or "file:" field, or a different version.
  const std::vector<Case> cases = {
      {good, "other.delta", "2026.45.0", "its signature names file:"},
      {good, name, "2026.44.0", "its signature names from:\"2026.45.0\", not \"2026.44.0\""},
      {sign("version:2026.46.0\tfile:" + name), name, "2026.45.0", "has no \"from:\" field"},
      {sign("version:2026.46.0\tfrom:2026.45.0"), name, "2026.45.0", "has no \"file:\" field"},
      {sign("version:2026.47.0\tfrom:2026.45.0\tfile:" + name), name, "2026.45.0",
       "The update was signed for version 2026.47.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    auto verified = verify_delta(pubkey, c.signature, file, c.file_name, "2026.46.0", c.from);
    ASSERT_FALSE(verified);
    EXPECT_NE(verified.error().find(c.refusal), std::string::npos) << verified.error();
  }
  // One changed byte in the file makes the good signature fail.
  test::write_file(file, "delta bytEs");
  EXPECT_FALSE(verify_delta(pubkey, good, file, name, "2026.46.0", "2026.45.0"));
}

}  // namespace
}  // namespace vellomire::updates::delta
