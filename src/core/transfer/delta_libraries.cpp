/*
 * Supplies the delta code's two library pieces. One is an unkeyed BLAKE2b hash over streamed bytes
 * through libsodium. The other is a Zstandard stream decoder that rebuilds a file from a patch,
 * using the base file as prefix. Each factory returns an object the caller feeds in pieces. The
 * decoder passes each decoded block to the caller's sink and accepts a single frame.
 */
#include <sodium.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <memory>
#include <string>

#include "core/transfer/library_calls.hpp"

// BLAKE2b-256 with libsodium and Zstandard decoding with libzstd, for deltas.
namespace vellomire::transfer {
namespace {

using net::ContentHash;
using net::DecodedSink;
using net::Digest;
using net::PatchDecoder;

class SodiumHash final : public ContentHash {
 public:
  // Unkeyed hash whose output length is Digest's size.
  SodiumHash() { crypto_generichash_init(&state_, nullptr, 0, Digest{}.size()); }
  void update(std::span<const std::byte> bytes) override {
    crypto_generichash_update(&state_, reinterpret_cast<const unsigned char*>(bytes.data()),
                              bytes.size());
  }
  Digest finish() override {
    Digest digest{};
    crypto_generichash_final(&state_, digest.data(), digest.size());
    return digest;
  }

 private:
  crypto_generichash_state state_{};
};

struct FreeContext {
  void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

class ZstdDecoder final : public PatchDecoder {
 public:
  ZstdDecoder(ZSTD_DCtx* context, std::uint32_t max_window_log)
      : context_(context), max_window_log_(max_window_log) {}

  // Input may arrive split at any point, because the decoder keeps a partial frame between calls.
  // Output goes out in blocks of at most sizeof buffer_.
  Result<> feed(std::span<const std::byte> input, const DecodedSink& out) override {
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    while (in.pos < in.size) {
      // Bytes left after the frame has ended mean a second frame, which is refused.
      if (complete_) return fail("the patch holds more than one frame");
      ZSTD_outBuffer decoded{buffer_, sizeof buffer_, 0};
      const std::size_t rc = ZSTD_decompressStream(context_.get(), &decoded, &in);
      if (ZSTD_isError(rc)) return fail(error_text(rc));
      if (decoded.pos > 0) {
        if (auto taken = out(std::span(reinterpret_cast<const std::byte*>(buffer_), decoded.pos));
            !taken)
          return taken;
      }
      // zstd returns 0 once a frame is fully decoded and flushed.
      if (rc == 0) complete_ = true;
    }
    // The frame's last bytes may still sit in the decoder's buffers.
    while (!complete_) {
      ZSTD_outBuffer decoded{buffer_, sizeof buffer_, 0};
      const std::size_t rc = ZSTD_decompressStream(context_.get(), &decoded, &in);
      if (ZSTD_isError(rc)) return fail(error_text(rc));
      // No output with no input left means the frame needs more bytes from a later feed call.
      if (decoded.pos == 0) break;
      if (auto taken = out(std::span(reinterpret_cast<const std::byte*>(buffer_), decoded.pos));
          !taken)
        return taken;
      if (rc == 0) complete_ = true;
    }
    return {};
  }

  [[nodiscard]] bool complete() const override { return complete_; }

 private:
  std::string error_text(std::size_t rc) const {
    if (ZSTD_getErrorCode(rc) == ZSTD_error_frameParameter_windowTooLarge)
      return "the patch needs a window larger than 2^" + std::to_string(max_window_log_) + " bytes";
    return std::string("the patch cannot be decoded: ") + ZSTD_getErrorName(rc);
  }

  std::unique_ptr<ZSTD_DCtx, FreeContext> context_;
  std::uint32_t max_window_log_;
  bool complete_ = false;
  // A 64 KiB output block held inside the object, which make_unique puts on the heap.
  char buffer_[1 << 16];
};

}  // namespace

std::unique_ptr<ContentHash> sodium_content_hash() {
  // Picks the fastest implementation for this processor; safe to call again.
  [[maybe_unused]] const int initialised = sodium_init();
  return std::make_unique<SodiumHash>();
}

Result<std::unique_ptr<PatchDecoder>> zstd_patch_decoder(std::span<const std::byte> base,
                                                         std::uint32_t max_window_log) {
  ZSTD_DCtx* context = ZSTD_createDCtx();
  if (context == nullptr) return fail("Failed to set up the patch decoder");
  // The decoder owns context from here on, so a setup failure below frees it.
  auto decoder = std::make_unique<ZstdDecoder>(context, max_window_log);
  // The window limit is never set below net::kMinWindowLog.
  const int limit =
      std::max<int>(static_cast<int>(max_window_log), static_cast<int>(net::kMinWindowLog));
  const bool ready =
      !ZSTD_isError(ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, limit)) &&
      (base.empty() || !ZSTD_isError(ZSTD_DCtx_refPrefix(context, base.data(), base.size())));
  if (!ready) return fail("Failed to set up the patch decoder");
  return decoder;
}

}  // namespace vellomire::transfer
