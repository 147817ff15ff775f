#pragma once
#include <cstdint>
#include <filesystem>

#include "core/result.hpp"

// Making deltas, for the release tool: it links libzstd's compressor, which the app never needs.
namespace vellomire::updates::delta {

struct WriteOptions {
  int level = 19;  // Zstandard's compression level
};

// What a delta carries, for the release tool's report.
struct WriteReport {
  std::uint64_t kept = 0;     // files only listed
  std::uint64_t patched = 0;  // files carried as patches
  std::uint64_t whole = 0;    // files carried whole
  std::uint64_t other = 0;    // folders and links
  std::uint64_t size = 0;     // of the delta file
};

// Writes to `out` the delta that turns `old_bundle` into `new_bundle`: every entry of the new
// bundle listed with its hash, a file unchanged only listed, a changed one carried as a patch
// against the old file of the same path when it fits the window, anything else whole. Refuses
// a new bundle holding what the app would refuse (special files, links that lead outside).
Result<WriteReport> write_delta(const std::filesystem::path& old_bundle,
                                const std::filesystem::path& new_bundle,
                                const std::filesystem::path& out, const WriteOptions& options = {});

}  // namespace vellomire::updates::delta
