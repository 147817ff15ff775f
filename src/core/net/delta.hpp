#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "core/result.hpp"

// The two library services a delta needs, BLAKE2b-256 (libsodium) and Zstandard decoding
// (libzstd), as the library's functions (core/transfer/functions.hpp) hand them out.
namespace vellomire::net {

using Digest = std::array<std::uint8_t, 32>;  // BLAKE2b-256

// Zstandard's smallest window.
inline constexpr std::uint32_t kMinWindowLog = 10;

// A BLAKE2b-256 hash computed piece by piece.
class ContentHash {
 public:
  virtual ~ContentHash() = default;
  virtual void update(std::span<const std::byte> bytes) = 0;
  virtual Digest finish() = 0;
};

// Where decoded bytes go; an error stops the decoding and is its result.
using DecodedSink = std::function<Result<>(std::span<const std::byte>)>;

// Decodes one Zstandard frame fed in pieces, against `base` as its prefix (a patch) or none
// (a file carried whole), refusing a frame that needs a window above 2^max_window_log.
class PatchDecoder {
 public:
  virtual ~PatchDecoder() = default;
  virtual Result<> feed(std::span<const std::byte> input, const DecodedSink& out) = 0;
  // Whether the frame has ended; nothing may follow it.
  [[nodiscard]] virtual bool complete() const = 0;
};

}  // namespace vellomire::net
