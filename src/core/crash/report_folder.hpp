#pragma once
#include <filesystem>

#include "core/result.hpp"
#include "core/unique_fd.hpp"

namespace vellomire::crash {

// The folder of saved crash reports, opened so that everything after works relative to it
// (openat, renameat, unlinkat) and can never be steered elsewhere: the last step of the path is
// not followed when it is a link, and only a folder this user owns is taken. Its mode becomes
// 0700. With `create`, a missing folder is made (and its missing parents).
Result<UniqueFd> open_report_folder(const std::filesystem::path& folder, bool create);

}  // namespace vellomire::crash
