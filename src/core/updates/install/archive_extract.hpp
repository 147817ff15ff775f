#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

#include "core/net/archive.hpp"
#include "core/result.hpp"

namespace vellomire::updates {

// The entries and the rules their names keep are the network floor's (core/net), shared with
// the archive library's functions.
using net::ArchiveContents;
using net::entry_destination;
using net::link_stays_inside;
using net::UnpackedEntry;

// Reads the entries of a gzip-compressed tar update archive without unpacking anything, refusing
// what extract_update_archive refuses. Gives up between entries once `stop` is requested.
Result<ArchiveContents> list_update_archive(const std::filesystem::path& archive,
                                            std::stop_token stop = {});

// Unpacks a gzip-compressed tar update archive into `destination`, an existing empty folder that
// becomes the new bundle. Only regular files, folders and symbolic links that stay inside are
// accepted; files keep their permission bits without set-user-id and set-group-id. Every write
// that fails fails the whole (a full disk never leaves a short file behind a success), and each
// file must have the size the archive lists. Gives up between entries once `stop` is requested.
// On failure the folder may hold part of the archive: the caller removes it.
Result<ArchiveContents> extract_update_archive(const std::filesystem::path& archive,
                                               const std::filesystem::path& destination,
                                               std::stop_token stop = {});

// The same for an archive held in memory.
Result<ArchiveContents> extract_update_archive(std::span<const std::byte> archive,
                                               const std::filesystem::path& destination,
                                               std::stop_token stop = {});

// Room an archive's contents take once unpacked on a filesystem of `block`-sized blocks: each
// file rounded up to whole blocks, and a block for every entry's own record.
std::uint64_t unpacked_size(const ArchiveContents& contents, std::uint64_t block);

// Whether the filesystem of `folder` has room for the unpacked contents, with a margin: fails
// with "Not enough free space for the update in ..." when it has not. A filesystem that cannot
// be asked is let through: the unpack itself then fails on a full disk.
Result<> check_room_to_unpack(const ArchiveContents& contents, const std::filesystem::path& folder);

// Whether the unpacked bundle in `folder` still holds what was unpacked: every entry of its kind
// and every file at the size the archive listed.
Result<> check_unpacked_sizes(const std::filesystem::path& folder, const ArchiveContents& contents);

}  // namespace vellomire::updates
