#pragma once
#include <filesystem>
#include <stop_token>

#include "core/result.hpp"
#include "core/updates/delta/delta_format.hpp"
#include "core/updates/install/archive_extract.hpp"

namespace vellomire::updates::delta {

// Reads and checks the header and list of the delta file at `delta_file` (a regular file; a
// FIFO or a link is refused), bounded before anything is allocated.
Result<DeltaList> read_delta_file(const std::filesystem::path& delta_file);

// Rebuilds the new bundle into `incoming`, a new folder whose parent exists, from the delta and
// the files of the installed bundle, which are only read: every file the delta keeps or patches
// must be, byte for byte, the one it was made against. Then checks the result against the list
// (check_rebuilt). Returns what the new bundle holds. Gives up between pieces once `stop` is
// requested. On failure `incoming` may hold part of the bundle: the caller removes it.
Result<ArchiveContents> rebuild_from_delta(const std::filesystem::path& delta_file,
                                           const std::filesystem::path& installed,
                                           const std::filesystem::path& incoming,
                                           std::stop_token stop = {});

// Whether `folder` holds exactly what `list` lists: each entry of its kind and mode, each file
// of its size and hash, each link with its target and leading nowhere outside, nothing else.
Result<> check_rebuilt(const std::filesystem::path& folder, const DeltaList& list,
                       std::stop_token stop = {});

}  // namespace vellomire::updates::delta
