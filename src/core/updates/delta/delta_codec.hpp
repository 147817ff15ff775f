#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "core/result.hpp"
#include "core/updates/delta/delta_format.hpp"

// The two library services a delta needs, BLAKE2b-256 (libsodium) and Zstandard decoding
// (libzstd). They live in the transfer module with the other network and archive libraries, so
// that only an update loads them; these names forward to it.
namespace vellomire::updates::delta {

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

Result<std::unique_ptr<ContentHash>> new_content_hash();
// `base` must outlive the decoder.
Result<std::unique_ptr<PatchDecoder>> new_patch_decoder(std::span<const std::byte> base,
                                                        std::uint32_t max_window_log);

}  // namespace vellomire::updates::delta
