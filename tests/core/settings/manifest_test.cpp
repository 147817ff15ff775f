/*
 * Checks the settings manifest that make_manifest builds: identity strings and versions, the
 * packaged executables and icons, the absence of any window or web content, and the service
 * settings. The updater test checks the shape of the embedded public key without trusting its
 * contents, by decoding it in two base64 layers with libsodium. One manifest is built lazily and
 * shared by every test here, while the last test builds its own on a separate large-stack thread.
 */
#include "core/settings/manifest.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "core/settings/release_name.hpp"

namespace vellomire::settings {
namespace {

// The function-local static is built on first use and reused, so make_manifest runs once per test
// binary.
const Manifest& manifest() {
  static const Manifest m = make_manifest();
  return m;
}

TEST(Manifest, Identity) {
  EXPECT_EQ(manifest().product_name, "Vellomire");
  EXPECT_EQ(manifest().app_version.to_string(), "2026.45.0");
  EXPECT_EQ(manifest().package.name, "Vellomire");
  EXPECT_EQ(manifest().package.version.to_string(), "2026.45.0");
  EXPECT_EQ(manifest().package.package_name, "vellomire-desktop");
  EXPECT_EQ(manifest().package.description, "Vellomire - System tray wrapper for the Vellomire server");
  EXPECT_EQ(release_name(), "vellomire-desktop@0.1.0");
}

TEST(Manifest, PackageContentsAndNoWindow) {
  EXPECT_EQ(manifest().shipped_executables, std::vector<std::string>{"binaries/vellomire-server"});
  EXPECT_EQ(manifest().package_icons,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                      "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_TRUE(manifest().windows.empty());
  EXPECT_FALSE(manifest().status_bar_icon);
  EXPECT_FALSE(manifest().content_security_policy);
  EXPECT_TRUE(manifest().web_assets.empty());
  EXPECT_TRUE(manifest().global_script_interface);
  EXPECT_EQ(manifest().default_icon.width, 32u);
  EXPECT_EQ(manifest().default_icon.height, 32u);
  // 32 × 32 pixels × 4 bytes per RGBA pixel gives 4096.
  EXPECT_EQ(manifest().default_icon.rgba.size(), 4096u);
}

TEST(Manifest, ServiceSettingsHoldExactlyCliAndUpdater) {
  std::vector<std::string> keys;
  // Collects keys in iteration order, so the comparison checks both which keys exist and their
  // order.
  for (const auto& [k, v] : manifest().service_settings) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"cli", "updater"}));
  // settings_for returns nullptr for a service with no entry instead of throwing.
  EXPECT_EQ(manifest().settings_for("logger"), nullptr);
  ASSERT_NE(manifest().settings_for("cli"), nullptr);
  EXPECT_EQ(manifest().settings_for("cli")->at("description"), "Vellomire desktop tray app");
}

TEST(Manifest, UpdaterSettings) {
  const auto* updater = manifest().settings_for("updater");
  ASSERT_NE(updater, nullptr);
  EXPECT_EQ(updater->size(), 2u);
  const auto& endpoints = updater->at("endpoints");
  ASSERT_EQ(endpoints.size(), 1u);
  auto endpoint = endpoints[0].get<std::string>();
  EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
  EXPECT_TRUE(endpoint.ends_with("/channels/stable.json")) << endpoint;

  // The key decodes to a two-line minisign public-key file whose key line is an Ed25519 key.
  auto pubkey = updater->at("pubkey").get<std::string>();
  // 152 base64 characters decode to 152 / 4 × 3 = 114 bytes, which the later length check
  // confirms.
  ASSERT_EQ(pubkey.size(), 152u);
  // libsodium has to be initialized before its helpers are used. A negative result means it could
  // not be.
  ASSERT_GE(sodium_init(), 0);
  // The buffer is sized to the encoded length, which is always enough for its decoded form. The
  // resize that follows trims it to len.
  std::string decoded(pubkey.size(), '\0');
  std::size_t len = 0;
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(),
                              pubkey.data(), pubkey.size(), nullptr, &len, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  decoded.resize(len);
  ASSERT_EQ(len, 114u);
  auto newline = decoded.find('\n');
  ASSERT_NE(newline, std::string::npos);
  EXPECT_TRUE(decoded.starts_with("untrusted comment: "));
  // Everything after the first newline, including the key line's own trailing newline, which is
  // removed just below.
  std::string key_line = decoded.substr(newline + 1);
  ASSERT_TRUE(key_line.ends_with("\n"));
  key_line.pop_back();
  // 56 base64 characters carry 56 / 4 × 3 = 42 bytes, the size of the key buffer.
  ASSERT_EQ(key_line.size(), 56u);
  unsigned char key[42];
  ASSERT_EQ(sodium_base642bin(key, sizeof key, key_line.data(), key_line.size(), nullptr, &len,
                              nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  EXPECT_EQ(len, 42u);
  // The first two decoded bytes name the signature algorithm.
  EXPECT_EQ(key[0], 'E');
  EXPECT_EQ(key[1], 'd');
}

// make_manifest_on_large_stack returns an empty result on failure and writes the reason into
// error, which the assertion prints.
TEST(Manifest, BuiltOnALargeStackThread) {
  std::string error;
  auto m = make_manifest_on_large_stack(&error);
  ASSERT_TRUE(m) << error;
  EXPECT_EQ(m->product_name, "Vellomire");
}

}  // namespace
}  // namespace vellomire::settings
