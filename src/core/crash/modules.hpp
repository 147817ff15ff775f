#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/crash/report.hpp"

namespace vellomire::crash {

// One line of a memory map: [start, end) maps the file `path` (device, inode) from `offset` on.
struct Mapping {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  std::uint64_t offset = 0;
  std::string device;
  std::uint64_t inode = 0;
  std::string path;
  bool readable = true;
  bool operator==(const Mapping&) const = default;
};

// Memory maps of large processes run to a few thousand lines; lines beyond this are not read.
inline constexpr std::size_t kMaxMapLines = 16384;

// The file-backed lines of a /proc/<pid>/maps text, of its first kMaxMapLines lines; lines that
// do not parse are skipped.
std::vector<Mapping> parse_maps(std::string_view text);

// A range of this process's memory and whether it may be read.
struct MemoryRange {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  bool readable = false;
};

// The longest GNU build id kept; linkers write 20 bytes (SHA-1) or 16 (MD5, UUID).
inline constexpr std::size_t kMaxBuildIdBytes = 32;

// The GNU build id of the ELF object whose file start is mapped at `base`, read from memory:
// its header, program headers and notes, each read only where `ranges` says it is readable.
// Writes at most `capacity` bytes to `out` and returns how many; 0 when there is none.
// Async-signal-safe: no allocation, no locks, no calls.
std::size_t elf_build_id(std::uintptr_t base, const MemoryRange* ranges, std::size_t count,
                         unsigned char* out, std::size_t capacity) noexcept;

// One loaded object (executable or shared library) of a process.
struct Module {
  std::string path;
  std::uintptr_t base = 0;  // where the start of its file is mapped
  std::uintptr_t end = 0;   // the end of its last mapping
  std::string build_id;     // lower-case hexadecimal; empty when unknown
  bool operator==(const Module&) const = default;
};

// The objects of a memory map: each run of consecutive mappings of one file that maps the
// file's start.
std::vector<Module> modules_of(const std::vector<Mapping>& maps);

// This process's memory map, size-bounded; empty where the system has none.
std::string read_own_memory_map();

// This process's objects with their build ids, from its memory map (none where the system
// has no /proc/self/maps).
std::vector<Module> loaded_modules();

const Module* module_containing(std::uintptr_t address, const std::vector<Module>& modules);
const Module* module_with_build_id(std::string_view build_id, const std::vector<Module>& modules);

std::string to_hex(const unsigned char* bytes, std::size_t size);

// The debug id a crash-report service files an ELF object under: the build id's first 16 bytes
// (zero-padded) as a UUID whose first three fields are read little-endian. Empty for an empty
// or malformed build id.
std::string debug_id_from_build_id(std::string_view build_id_hex);

// The folder of the object that holds this code: the bundle's, whose objects are the app's own.
std::string own_folder(const std::vector<Module>& modules);

// The functions of the crash reporter itself, by the start of their names.
inline constexpr std::string_view kReporterNamespace = "vellomire::crash::";

// Marks the frames of objects in `folder` as the app's own, except the reporter's frames.
void mark_in_app(std::vector<StackFrame>& frames, std::string_view folder);

}  // namespace vellomire::crash
