#include "core/crash/modules.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <type_traits>
#include <utility>

#include "core/crash/elf_layout.hpp"
#include "core/crash/text_scan.hpp"
#include "core/unique_fd.hpp"

namespace vellomire::crash {
namespace {

// Objects of this process's own word size: the only ones it can have loaded.
constexpr unsigned char kElfClassNative = sizeof(void*) == 8 ? 2 : 1;
using ElfHeader = std::conditional_t<sizeof(void*) == 8, elf::Header64, elf::Header32>;
using ProgramHeader =
    std::conditional_t<sizeof(void*) == 8, elf::ProgramHeader64, elf::ProgramHeader32>;
struct NoteHeader {
  std::uint32_t namesz, descsz, type;
};

constexpr std::size_t kMaxProgramHeaders = 256;

bool readable(std::uintptr_t address, std::size_t size, const MemoryRange* ranges,
              std::size_t count) noexcept {
  if (address + size < address) return false;
  for (std::size_t i = 0; i < count; ++i)
    if (ranges[i].readable && address >= ranges[i].start && address + size <= ranges[i].end)
      return true;
  return false;
}

// Copies `size` bytes from `address` without ever faulting. The map was read a moment ago:
// another thread may have unloaded a library since (Qt loads and drops plugins while the
// sender runs), and a plain read of its pages would end the process. The kernel copies through
// a pipe instead and answers EFAULT for memory that is gone. Safe in a signal handler too.
bool copy_memory(void* out, std::uintptr_t address, std::size_t size) noexcept {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  const auto* from = reinterpret_cast<const char*>(address);
  auto* to = static_cast<char*>(out);
  bool ok = true;
  std::size_t done = 0;
  while (ok && done < size) {
    // In pieces that always fit the pipe, which is read empty after each.
    const std::size_t piece = std::min<std::size_t>(size - done, 4096);
    const ssize_t written = ::write(fds[1], from + done, piece);
    ok = written == static_cast<ssize_t>(piece) &&
         ::read(fds[0], to + done, piece) == static_cast<ssize_t>(piece);
    done += piece;
  }
  ::close(fds[0]);
  ::close(fds[1]);
  return ok;
}

// Copies rather than casts: nothing in memory is known to be aligned.
template <class T>
bool read_at(std::uintptr_t address, T& out, const MemoryRange* ranges,
             std::size_t count) noexcept {
  if (!readable(address, sizeof(T), ranges, count)) return false;
  return copy_memory(&out, address, sizeof(T));
}

constexpr std::uint64_t align4(std::uint64_t n) {
  return (n + 3) & ~std::uint64_t{3};
}

std::size_t build_id_in_notes(std::uintptr_t at, std::uint64_t size, const MemoryRange* ranges,
                              std::size_t count, unsigned char* out,
                              std::size_t capacity) noexcept {
  const std::uintptr_t end = at + size;
  if (end < at) return 0;
  while (at + sizeof(NoteHeader) <= end) {
    NoteHeader note{};
    if (!read_at(at, note, ranges, count)) return 0;
    const std::uintptr_t name = at + sizeof(NoteHeader);
    const std::uint64_t name_span = align4(note.namesz);
    const std::uint64_t desc_span = align4(note.descsz);
    if (name_span > end - name || desc_span > end - name - name_span) return 0;
    const std::uintptr_t desc = name + static_cast<std::uintptr_t>(name_span);
    char owner[4] = {};
    if (note.type == elf::kNtGnuBuildId && note.namesz == 4 &&
        read_at(name, owner, ranges, count) && std::memcmp(owner, "GNU", 4) == 0 &&
        note.descsz > 0 && note.descsz <= capacity && readable(desc, note.descsz, ranges, count) &&
        copy_memory(out, desc, note.descsz)) {
      return note.descsz;
    }
    at = desc + static_cast<std::uintptr_t>(desc_span);
  }
  return 0;
}

// "start-end perms offset dev inode   path"; the path keeps inner spaces.
std::optional<Mapping> parse_mapping(std::string_view line) {
  Mapping m;
  std::string_view fields[5];
  for (auto& field : fields) {
    while (line.starts_with(' ')) line.remove_prefix(1);
    auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    field = line.substr(0, space);
    line.remove_prefix(space);
  }
  while (line.starts_with(' ')) line.remove_prefix(1);
  if (!line.starts_with('/')) return std::nullopt;  // anonymous, heap, stack, vdso
  auto dash = fields[0].find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto start = number<std::uintptr_t>(fields[0].substr(0, dash), 16);
  auto end = number<std::uintptr_t>(fields[0].substr(dash + 1), 16);
  auto offset = number<std::uint64_t>(fields[2], 16);
  auto inode = number<std::uint64_t>(fields[4], 10);
  if (!start || !end || !offset || !inode || *end <= *start) return std::nullopt;
  m.start = *start;
  m.end = *end;
  m.offset = *offset;
  m.device = std::string(fields[3]);
  m.inode = *inode;
  m.path = std::string(line);
  m.readable = fields[1].starts_with('r');
  return m;
}

constexpr std::size_t kMaxOwnMapBytes = 8 * 1024 * 1024;

}  // namespace

std::string read_own_memory_map() {
  UniqueFd fd(::open("/proc/self/maps", O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() + static_cast<std::size_t>(n) > kMaxOwnMapBytes) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

std::size_t elf_build_id(std::uintptr_t base, const MemoryRange* ranges, std::size_t count,
                         unsigned char* out, std::size_t capacity) noexcept {
  ElfHeader header{};
  if (!read_at(base, header, ranges, count)) return 0;
  if (std::memcmp(header.ident, elf::kMagic, sizeof elf::kMagic) != 0 ||
      header.ident[4] != kElfClassNative || header.phentsize != sizeof(ProgramHeader) ||
      header.phnum > kMaxProgramHeaders)
    return 0;
  const std::uintptr_t table = base + static_cast<std::uintptr_t>(header.phoff);
  if (table < base) return 0;
  // The load bias: the segment that maps the file's start puts its first byte at `base`.
  bool have_bias = false;
  std::uintptr_t bias = 0;
  for (std::size_t i = 0; i < header.phnum; ++i) {
    ProgramHeader ph{};
    if (!read_at(table + i * sizeof(ProgramHeader), ph, ranges, count)) return 0;
    if (ph.type == elf::kPtLoad && ph.offset == 0) {
      bias = base - static_cast<std::uintptr_t>(ph.vaddr);
      have_bias = true;
      break;
    }
  }
  if (!have_bias) return 0;
  for (std::size_t i = 0; i < header.phnum; ++i) {
    ProgramHeader ph{};
    if (!read_at(table + i * sizeof(ProgramHeader), ph, ranges, count)) return 0;
    if (ph.type != elf::kPtNote) continue;
    const std::size_t n = build_id_in_notes(bias + static_cast<std::uintptr_t>(ph.vaddr), ph.filesz,
                                            ranges, count, out, capacity);
    if (n > 0) return n;
  }
  return 0;
}

std::vector<Mapping> parse_maps(std::string_view text) {
  std::vector<Mapping> out;
  for (std::size_t lines = 0; !text.empty() && lines < kMaxMapLines; ++lines)
    if (auto m = parse_mapping(next_line(text))) out.push_back(std::move(*m));
  return out;
}

std::vector<Module> modules_of(const std::vector<Mapping>& maps) {
  std::vector<Module> out;
  // Runs of mappings of one file; only a run that maps the file's start is an object. Others
  // are pieces of files mapped as data (an unwinder reading debug sections): where their start
  // would be may well be another object's header.
  bool have_start = false;
  Module run;
  auto finish = [&] {
    if (have_start) out.push_back(std::move(run));
    have_start = false;
    run = Module{};
  };
  const Mapping* previous = nullptr;
  for (const auto& m : maps) {
    const bool same_file = previous && previous->inode == m.inode && previous->device == m.device &&
                           previous->path == m.path;
    if (!same_file) {
      finish();
      run.path = m.path;
    }
    if (m.offset == 0 && !have_start) {
      run.base = m.start;
      have_start = true;
    }
    run.end = std::max(run.end, m.end);
    previous = &m;
  }
  finish();
  return out;
}

std::vector<Module> loaded_modules() {
  const std::string text = read_own_memory_map();
  const auto maps = parse_maps(text);
  auto modules = modules_of(maps);
  std::vector<MemoryRange> ranges;
  for (const auto& m : maps) ranges.push_back(MemoryRange{m.start, m.end, m.readable});
  for (auto& module : modules) {
    unsigned char id[kMaxBuildIdBytes];
    const std::size_t n = elf_build_id(module.base, ranges.data(), ranges.size(), id, sizeof id);
    module.build_id = to_hex(id, n);
  }
  return modules;
}

const Module* module_containing(std::uintptr_t address, const std::vector<Module>& modules) {
  for (const auto& m : modules)
    if (address >= m.base && address < m.end) return &m;
  return nullptr;
}

const Module* module_with_build_id(std::string_view build_id, const std::vector<Module>& modules) {
  if (build_id.empty()) return nullptr;
  for (const auto& m : modules)
    if (m.build_id == build_id) return &m;
  return nullptr;
}

std::string to_hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xf];
  }
  return out;
}

std::string debug_id_from_build_id(std::string_view hex) {
  if (hex.empty() || hex.size() % 2 != 0) return {};
  unsigned char bytes[16] = {};
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]);
    const int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return {};
    if (i / 2 < sizeof bytes) bytes[i / 2] = static_cast<unsigned char>(hi * 16 + lo);
  }
  // The first three fields of the UUID are little-endian in the build id.
  std::swap(bytes[0], bytes[3]);
  std::swap(bytes[1], bytes[2]);
  std::swap(bytes[4], bytes[5]);
  std::swap(bytes[6], bytes[7]);
  const std::string all = to_hex(bytes, sizeof bytes);
  return all.substr(0, 8) + "-" + all.substr(8, 4) + "-" + all.substr(12, 4) + "-" +
         all.substr(16, 4) + "-" + all.substr(20);
}

std::string own_folder(const std::vector<Module>& modules) {
  const Module* own = module_containing(reinterpret_cast<std::uintptr_t>(&own_folder), modules);
  if (!own) return {};
  auto slash = own->path.rfind('/');
  return slash == std::string::npos ? std::string() : own->path.substr(0, slash);
}

void mark_in_app(std::vector<StackFrame>& frames, std::string_view folder) {
  for (auto& frame : frames) {
    const bool ours = !folder.empty() && frame.module.size() > folder.size() &&
                      frame.module.starts_with(folder) && frame.module[folder.size()] == '/' &&
                      frame.module.find('/', folder.size() + 1) == std::string::npos;
    // The reporter's own frames lie above every failure; they are never its cause.
    const bool reporter = frame.function.starts_with(kReporterNamespace);
    frame.in_app = ours && !reporter;
  }
}

}  // namespace vellomire::crash
