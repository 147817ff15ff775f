/*
 * Implements the minisign test helper. Each signer makes its own password-less key pair by running
 * the minisign program, signs files with it, and hands back keys and signatures as base64 text.
 * Key and signature files are read whole and encoded with libsodium's original base64 variant,
 * while decoding uses the program's own base64 decoder. A failed minisign run throws, with
 * minisign's error output in the message.
 */
#include "core/updates/minisign_fixture.hpp"

#include <sodium.h>

#include <stdexcept>

#include "core/updates/formats/base64_text.hpp"
#include "support/subprocess.hpp"

namespace vellomire::test {

namespace {
const std::string kMinisign = "/usr/bin/minisign";  // Debian's
}  // namespace

MinisignSigner::MinisignSigner(const std::filesystem::path& folder, std::string_view name)
    : public_key_(folder / (std::string(name) + ".pub")),
      secret_key_(folder / (std::string(name) + ".key")) {
  // -G makes a key pair, -W skips the password, and -p and -s give where the public and secret
  // keys go.
  const auto made = run_to_end(
      {kMinisign, "-G", "-W", "-p", public_key_.string(), "-s", secret_key_.string()}, {});
  if (made.status != 0) throw std::runtime_error("minisign -G failed: " + made.err);
}

std::string MinisignSigner::public_key_base64() const {
  return to_base64(read_file(public_key_));
}

std::string MinisignSigner::sign(const std::filesystem::path& file, bool legacy,
                                 const std::string& trusted_comment) const {
  // The signature is written beside the file with ".minisig" added, at the path passed to -x.
  const auto signature = file.string() + ".minisig";
  std::vector<std::string> argv{kMinisign, "-S",          "-s", secret_key_.string(),
                                "-m",      file.string(), "-x", signature};
  if (legacy) argv.emplace_back("-l");
  // Without a comment, -t is left out, and minisign writes its own trusted comment.
  if (!trusted_comment.empty()) {
    argv.emplace_back("-t");
    argv.push_back(trusted_comment);
  }
  const auto signed_run = run_to_end(argv, {});
  if (signed_run.status != 0) throw std::runtime_error("minisign -S failed: " + signed_run.err);
  return to_base64(read_file(signature));
}

std::string to_base64(std::string_view bytes) {
  // The encoded length counts a terminating NUL, e.g. 3 bytes give 4 characters and a 5-byte
  // buffer.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string from_base64(std::string_view encoded) {
  return updates::decode_base64(encoded).value();
}

}  // namespace vellomire::test
