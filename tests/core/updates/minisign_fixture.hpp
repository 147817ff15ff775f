#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "support/temp_dir.hpp"

namespace vellomire::test {

// Key pairs and signatures made by the real minisign program.
class MinisignSigner {
 public:
  // A fresh key pair (no password) in `folder`.
  explicit MinisignSigner(const std::filesystem::path& folder, std::string_view name = "key");

  // Base64 of the public-key file, as the build setting holds it.
  [[nodiscard]] std::string public_key_base64() const;
  // Base64 of the signature file for `file`: the default hashed form, or minisign's legacy
  // form with `legacy`; `trusted_comment` is passed to minisign -t as it is.
  [[nodiscard]] std::string sign(const std::filesystem::path& file, bool legacy = false,
                                 const std::string& trusted_comment = "") const;

 private:
  std::filesystem::path public_key_;
  std::filesystem::path secret_key_;
};

std::string to_base64(std::string_view bytes);
std::string from_base64(std::string_view encoded);

}  // namespace vellomire::test
