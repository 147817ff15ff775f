/*
 * Checks a minisign-style signature on a file with libsodium's Ed25519 detached verification, in
 * two steps: the signature over the content, then the global signature over the signature bytes
 * followed by the trusted comment. The content step follows the signature's algorithm: a prehashed
 * signature covers a 64-byte BLAKE2b hash of the file read in chunks, and any other covers the
 * whole file, mapped into memory and checked in one call. Both paths open the file through
 * open_regular_file, and the key IDs are compared before either runs.
 */
#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "core/os_error.hpp"
#include "core/transfer/library_calls.hpp"
#include "core/unique_fd.hpp"

namespace vellomire::transfer {
namespace {

using net::kVerificationFailed;
using net::kWrongKey;
using net::MinisignPublicKey;
using net::MinisignSignature;
using net::SignatureAlgorithm;

// Each read takes up to 1,048,576 bytes into one buffer, allocated once per file.
constexpr std::size_t kChunk = 1 << 20;

Result<> file_error(const std::filesystem::path& file, int error_number) {
  return fail("Failed to read " + file.string() + ": " + os_error_text(error_number));
}

Result<UniqueFd> open_regular_file(const std::filesystem::path& file, struct stat& info) {
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the S_ISREG check below
  // then refuses it, as it does a device or a folder.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::unexpected(file_error(file, errno).error());
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(file_error(file, errno).error());
  if (!S_ISREG(info.st_mode))
    return fail("Failed to read " + file.string() + ": not a regular file");
  return fd;
}

// True only when libsodium returns 0; a wrong or malformed signature both read as a failure.
bool verify_detached(const std::array<std::uint8_t, 64>& signature, const unsigned char* message,
                     unsigned long long length, const MinisignPublicKey& key) {
  return crypto_sign_verify_detached(signature.data(), message, length, key.key.data()) == 0;
}

Result<> verify_prehashed(const MinisignPublicKey& key, const MinisignSignature& signature,
                          const std::filesystem::path& file) {
  struct stat info {};
  auto fd = open_regular_file(file, info);
  if (!fd) return std::unexpected(fd.error());
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<unsigned char> buffer(kChunk);
  for (;;) {
    const ssize_t got = ::read(fd->get(), buffer.data(), buffer.size());
    if (got < 0) {
      // A read cut short by a signal is retried; zero bytes read marks the end of the file.
      if (errno == EINTR) continue;
      return file_error(file, errno);
    }
    if (got == 0) break;
    crypto_generichash_update(&state, buffer.data(), static_cast<unsigned long long>(got));
  }
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash_final(&state, hash.data(), hash.size());
  // The signed message is the 64-byte hash, not the file's content.
  if (!verify_detached(signature.signature, hash.data(), hash.size(), key))
    return fail(std::string(kVerificationFailed));
  return {};
}

Result<> verify_whole(const MinisignPublicKey& key, const MinisignSignature& signature,
                      const std::filesystem::path& file) {
  struct stat info {};
  auto fd = open_regular_file(file, info);
  if (!fd) return std::unexpected(fd.error());
  const auto size = static_cast<std::size_t>(info.st_size);
  // mmap refuses a length of zero, so an empty file is checked as an empty message; the pointer
  // only has to be valid, never read.
  if (size == 0) {
    static const unsigned char kNothing = 0;
    if (!verify_detached(signature.signature, &kNothing, 0, key))
      return fail(std::string(kVerificationFailed));
    return {};
  }
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd->get(), 0);
  if (mapped == reinterpret_cast<void*>(-1)) return file_error(file, errno);
  const auto unmap = [size](void* p) { ::munmap(p, size); };
  // The mapping is released on every return from here on.
  const std::unique_ptr<void, decltype(unmap)> mapping(mapped, unmap);
  if (!verify_detached(signature.signature, static_cast<const unsigned char*>(mapped), size, key))
    return fail(std::string(kVerificationFailed));
  return {};
}

}  // namespace

Result<> sodium_verify_minisign_file(const MinisignPublicKey& key,
                                     const MinisignSignature& signature,
                                     const std::filesystem::path& file) {
  if (sodium_init() < 0) return fail("Failed to initialise libsodium");
  // A signature made with another key fails before the file is opened.
  if (key.key_id != signature.key_id) return fail(std::string(kWrongKey));
  auto data = signature.algorithm == SignatureAlgorithm::Prehashed
                  ? verify_prehashed(key, signature, file)
                  : verify_whole(key, signature, file);
  if (!data) return data;
  // The trusted comment is signed together with the signature it accompanies.
  std::vector<unsigned char> global(signature.signature.begin(), signature.signature.end());
  // The global message is the 64 signature bytes followed by the comment: a 10-byte comment makes
  // 74 bytes.
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!verify_detached(signature.global_signature, global.data(), global.size(), key))
    return fail(std::string(kVerificationFailed));
  return {};
}

}  // namespace vellomire::transfer
