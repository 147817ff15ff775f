#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "core/net/delta.hpp"
#include "core/result.hpp"
#include "core/updates/delta/delta_format.hpp"

// The two library services a delta needs, BLAKE2b-256 (libsodium) and Zstandard decoding
// (libzstd). They live in the transfer module with the other network and archive libraries, so
// that only an update loads them; these names forward to it.
namespace vellomire::updates::delta {

using net::ContentHash;
using net::DecodedSink;
using net::PatchDecoder;

Result<std::unique_ptr<ContentHash>> new_content_hash();
// `base` must outlive the decoder.
Result<std::unique_ptr<PatchDecoder>> new_patch_decoder(std::span<const std::byte> base,
                                                        std::uint32_t max_window_log);

}  // namespace vellomire::updates::delta
