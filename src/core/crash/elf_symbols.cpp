/*
 * Reads the function symbols of a 64-bit ELF object in this machine's byte order, through
 * ElfSource so that files and memory go through the same parser. ElfSymbolsReader::read checks the
 * header, reads the program and section headers, takes the link address of the file's start and
 * the GNU build id, then keeps the defined, sized, named functions of one symbol table, sorted by
 * start, for ElfSymbols::function_at to search. Offsets and sizes taken from the file are checked
 * against the source's size and the header's bounds before they are read. FileSymbolizer caches
 * one read per path and answers only while the file's build id matches the one given.
 */
#include "core/crash/elf_symbols.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <boost/core/demangle.hpp>
#include <cerrno>
#include <cstring>

#include "core/crash/elf_layout.hpp"
#include "core/crash/modules.hpp"
#include "core/os_error.hpp"
#include "core/unique_fd.hpp"

namespace vellomire::crash {
namespace {

// The sections and symbols read here, beside the header and notes of elf_layout.hpp, for
// 64-bit objects of this machine's byte order (the only ones that hold code of this process).
constexpr unsigned char kClass64 = 2;
// The header's data-encoding byte: 1 for little-endian objects, 2 for big-endian ones.
constexpr unsigned char kDataNative = std::endian::native == std::endian::little ? 1 : 2;
constexpr std::uint32_t kShtSymtab = 2;
constexpr std::uint32_t kShtStrtab = 3;
constexpr std::uint32_t kShtNote = 7;
constexpr std::uint32_t kShtDynsym = 11;
constexpr unsigned kSttFunc = 2;
constexpr unsigned kSttGnuIfunc = 10;
constexpr std::uint16_t kShnUndef = 0;
// Section indexes from here up are reserved special values, not sections holding code.
constexpr std::uint16_t kShnLoReserve = 0xff00;
constexpr std::size_t kMaxProgramHeaders = 256;
// How many symbols are read between two looks at the stop flag.
constexpr std::size_t kSymbolsPerLook = 4096;

using Header = elf::Header64;
using ProgramHeader = elf::ProgramHeader64;
struct SectionHeader {
  std::uint32_t name, type;
  std::uint64_t flags, addr, offset, size;
  std::uint32_t link, info;
  std::uint64_t addralign, entsize;
};
struct Symbol {
  std::uint32_t name;
  unsigned char info, other;
  std::uint16_t shndx;
  std::uint64_t value, size;
};
static_assert(sizeof(Header) == 64 && sizeof(ProgramHeader) == 56 && sizeof(SectionHeader) == 64 &&
              sizeof(Symbol) == 24);

bool cancelled(const std::atomic<bool>* cancel) {
  return cancel && cancel->load(std::memory_order_relaxed);
}

// `count` entries of `T` at `offset`, each read whole; false when any lies beyond the file.
template <class T>
bool read_table(ElfSource& source, std::uint64_t offset, std::size_t count, std::vector<T>& out) {
  // The bound is compared as size minus offset, so offset plus bytes is never formed and cannot
  // wrap; a count of zero reads nothing, as out.data() may then be null.
  const std::uint64_t bytes = static_cast<std::uint64_t>(count) * sizeof(T);
  if (offset > source.size() || bytes > source.size() - offset) return false;
  out.resize(count);
  return count == 0 || source.read(offset, out.data(), static_cast<std::size_t>(bytes));
}

bool read_bytes(ElfSource& source, std::uint64_t offset, std::uint64_t size, std::uint64_t bound,
                std::string& out) {
  // `bound` caps what the caller keeps (kMaxNoteBytes or kMaxStringTableBytes); `out` is reused
  // between calls and resized to exactly `size`.
  if (size > bound || offset > source.size() || size > source.size() - offset) return false;
  out.resize(static_cast<std::size_t>(size));
  return size == 0 || source.read(offset, out.data(), out.size());
}

// The GNU build id among the notes in `notes`, as lower-case hex; empty when none.
std::string build_id_in(std::string_view notes) {
  while (notes.size() >= 12) {
    std::uint32_t words[3];
    std::memcpy(words, notes.data(), sizeof words);
    // Each note is three 32-bit words (name size, descriptor size, type), then name and
    // descriptor, each padded to 4 bytes; the sums are taken in 64 bits so a size near 2^32 cannot
    // wrap. Example: {4, 20, 3} spans 4 and 20, so 24 bytes must follow the 12-byte head.
    const std::uint64_t name_span = (std::uint64_t{words[0]} + 3) & ~std::uint64_t{3};
    const std::uint64_t desc_span = (std::uint64_t{words[1]} + 3) & ~std::uint64_t{3};
    notes.remove_prefix(12);
    if (name_span > notes.size() || desc_span > notes.size() - name_span) return {};
    const std::string_view name = notes.substr(0, words[0]);
    const std::string_view desc = notes.substr(static_cast<std::size_t>(name_span), words[1]);
    // The name must be exactly "GNU" with its terminating NUL, four bytes.
    if (words[2] == elf::kNtGnuBuildId && name == std::string_view("GNU\0", 4) && !desc.empty() &&
        desc.size() <= kMaxBuildIdBytes)
      return to_hex(reinterpret_cast<const unsigned char*>(desc.data()), desc.size());
    notes.remove_prefix(static_cast<std::size_t>(name_span + desc_span));
  }
  return {};
}

std::string build_id_of(ElfSource& source, const std::vector<ProgramHeader>& segments,
                        const std::vector<SectionHeader>& sections) {
  // Note segments are searched first, then note sections, and the first build id found wins; a
  // note block over kMaxNoteBytes or beyond the file is passed over.
  std::string notes;
  for (const auto& ph : segments) {
    if (ph.type != elf::kPtNote || !read_bytes(source, ph.offset, ph.filesz, kMaxNoteBytes, notes))
      continue;
    if (auto id = build_id_in(notes); !id.empty()) return id;
  }
  for (const auto& sh : sections) {
    if (sh.type != kShtNote || !read_bytes(source, sh.offset, sh.size, kMaxNoteBytes, notes))
      continue;
    if (auto id = build_id_in(notes); !id.empty()) return id;
  }
  return {};
}

}  // namespace

bool MemoryElfSource::read(std::uint64_t offset, void* out, std::size_t length) {
  if (offset > bytes_.size() || length > bytes_.size() - offset) return false;
  std::memcpy(out, bytes_.data() + offset, length);
  return true;
}

std::string ElfSymbols::function_at(std::uint64_t address) const {
  // The last function starting at or before the address; a few may share a start (aliases),
  // and a longer one further back may still hold it, so a short way back is looked at too.
  auto after = std::upper_bound(functions_.begin(), functions_.end(), address,
                                [](std::uint64_t a, const Function& f) { return a < f.start; });
  // Every function before `after` starts at or before the address, so address - start never wraps.
  // Example: with {0x1000, size 0x100} and {0x1080, size 0x10}, address 0x1090 misses the second
  // (0x10 is not below 0x10) and lands in the first. Only eight entries back are tried.
  for (int looked = 0; after != functions_.begin() && looked < 8; ++looked) {
    --after;
    if (address - after->start < after->size) {
      const char* name = names_.data() + after->name;
      // names_ ends with a NUL, so the name ends inside it; boost::core::demangle returns a name
      // it cannot demangle unchanged.
      return boost::core::demangle(name);
    }
  }
  return {};
}

struct ElfSymbolsReader {
  static Result<ElfSymbols> read(ElfSource& source, const std::atomic<bool>* cancel);
};

Result<ElfSymbols> read_elf_symbols(ElfSource& source, const std::atomic<bool>* cancel) {
  return ElfSymbolsReader::read(source, cancel);
}

Result<ElfSymbols> ElfSymbolsReader::read(ElfSource& source, const std::atomic<bool>* cancel) {
  if (source.size() > kMaxElfFileBytes) return fail("the object file is too large");
  Header header{};
  if (source.size() < sizeof header || !source.read(0, &header, sizeof header))
    return fail("not an ELF object");
  if (std::memcmp(header.ident, elf::kMagic, sizeof elf::kMagic) != 0)
    return fail("not an ELF object");
  // ident[4] is the word size and ident[5] the byte order; the structs used here fit only 64-bit
  // objects in native order.
  if (header.ident[4] != kClass64 || header.ident[5] != kDataNative)
    return fail("an ELF object of another word size or byte order");
  if (header.phnum > kMaxProgramHeaders || header.shnum > kMaxElfSections)
    return fail("an ELF object with too many headers");
  // Entries of another size would be misread by the fixed structs; the size is checked only where
  // there are entries.
  if ((header.phnum > 0 && header.phentsize != sizeof(ProgramHeader)) ||
      (header.shnum > 0 && header.shentsize != sizeof(SectionHeader)))
    return fail("an ELF object with headers of an unknown size");

  std::vector<ProgramHeader> segments;
  std::vector<SectionHeader> sections;
  if (!read_table(source, header.phoff, header.phnum, segments) ||
      !read_table(source, header.shoff, header.shnum, sections))
    return fail("an ELF object whose headers lie beyond its end");

  ElfSymbols out;
  bool have_start = false;
  for (const auto& ph : segments) {
    // The loadable segment mapped from file offset 0 gives the link address of byte 0, the base
    // FileSymbolizer adds mapping offsets to; without it no offset can be placed.
    if (ph.type == elf::kPtLoad && ph.offset == 0) {
      out.start_address_ = ph.vaddr;
      have_start = true;
      break;
    }
  }
  if (!have_start) return fail("an ELF object that maps no segment from its start");
  out.build_id_ = build_id_of(source, segments, sections);
  if (cancelled(cancel)) return fail("stopped");

  // The full table first; a stripped file still has the dynamic one.
  const SectionHeader* table = nullptr;
  // A table must hold at least one whole entry to be chosen, so an empty .symtab falls back to
  // .dynsym.
  for (std::uint32_t wanted : {kShtSymtab, kShtDynsym}) {
    for (const auto& sh : sections)
      if (sh.type == wanted && sh.size >= sizeof(Symbol)) {
        table = &sh;
        break;
      }
    if (table) break;
  }
  if (!table) return out;  // no symbols: a valid object that names nothing
  // The table's link names its string table; entries of another size, a link out of range or a
  // link to a section that holds no strings fail.
  if (table->entsize != sizeof(Symbol) || table->link >= sections.size() ||
      sections[table->link].type != kShtStrtab)
    return fail("an ELF symbol table without its string table");
  if (table->size > kMaxSymbolTableBytes) return fail("an ELF symbol table beyond its bound");
  const SectionHeader& strings = sections[table->link];
  if (!read_bytes(source, strings.offset, strings.size, kMaxStringTableBytes, out.names_))
    return fail("an ELF string table beyond the file or its bound");
  // Every name ends inside the table, so a name never runs past it.
  out.names_.push_back('\0');

  std::vector<Symbol> symbols;
  const std::size_t count = static_cast<std::size_t>(table->size / sizeof(Symbol));
  // Read in chunks of kSymbolsPerLook entries into the one reused vector, so at most that many are
  // held at once and the stop flag is looked at between chunks.
  for (std::size_t first = 0; first < count; first += kSymbolsPerLook) {
    if (cancelled(cancel)) return fail("stopped");
    const std::size_t n = std::min(kSymbolsPerLook, count - first);
    if (!read_table(source, table->offset + first * sizeof(Symbol), n, symbols))
      return fail("an ELF symbol table that lies beyond the file");
    for (const auto& s : symbols) {
      // The low four bits of info are the symbol type. Kept are functions and GNU indirect
      // functions defined in a real section, with a non-zero size and a non-empty name inside
      // names_.
      const unsigned type = s.info & 0xf;
      if ((type != kSttFunc && type != kSttGnuIfunc) || s.shndx == kShnUndef ||
          s.shndx >= kShnLoReserve || s.size == 0 || s.name >= out.names_.size() ||
          out.names_[s.name] == '\0')
        continue;
      out.functions_.push_back({s.value, s.size, s.name});
    }
  }
  // std::sort is not stable, so aliases sharing a start come in no set order and which of their
  // names function_at returns is not fixed.
  std::sort(out.functions_.begin(), out.functions_.end(),
            [](const auto& a, const auto& b) { return a.start < b.start; });
  return out;
}

namespace {

class FileElfSource final : public ElfSource {
 public:
  FileElfSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  [[nodiscard]] std::uint64_t size() const override { return size_; }
  bool read(std::uint64_t offset, void* out, std::size_t length) override {
    if (offset > size_ || length > size_ - offset) return false;
    auto* to = static_cast<char*>(out);
    while (length > 0) {
      // pread may return fewer bytes than asked; the loop goes on from where it stopped, and EINTR
      // is retried.
      const ssize_t n = ::pread(fd_, to, length, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      // The file shrank since it was measured: what is missing is not there.
      if (n <= 0) return false;
      to += n;
      offset += static_cast<std::uint64_t>(n);
      length -= static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  std::uint64_t size_;
};

}  // namespace

Result<ElfSymbols> read_elf_symbols_file(const std::string& path, const std::atomic<bool>* cancel) {
  // O_NONBLOCK keeps the open from waiting on a FIFO with no writer; O_NOCTTY keeps a terminal
  // from becoming the controlling one.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return fail(os_error_text(errno));
  struct stat st {};
  // fstat on the opened descriptor, so the type and size checked are those of the file then read,
  // even if the path is replaced afterwards.
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxElfFileBytes)
    return fail("the object file is too large");
  FileElfSource source(fd.get(), static_cast<std::uint64_t>(st.st_size));
  return read_elf_symbols(source, cancel);
}

std::string FileSymbolizer::function_at(const std::string& path, std::string_view build_id,
                                        std::uint64_t offset) {
  // An object without a build id is never named, as nothing could tell its current file from
  // another build.
  if (build_id.empty() || path.empty() || cancelled(cancel_)) return {};
  auto found = files_.find(path);
  if (found == files_.end()) {
    // Once kMaxFiles paths are cached, a new path gets no name, while the cached ones still
    // answer.
    if (files_.size() >= kMaxFiles) return {};
    auto read = read_elf_symbols_file(path, cancel_);
    // A failed read is cached as none, so a bad file is opened only once.
    found = files_.emplace(path, read ? std::optional<ElfSymbols>(std::move(*read)) : std::nullopt)
                .first;
  }
  const auto& symbols = found->second;
  // Another build under the same path is other code: its names would be wrong ones.
  if (!symbols || symbols->build_id() != build_id) return {};
  // Example: an object linked at 0 with offset 0x1234 looks up 0x1234; one whose start is linked
  // at 0x400000 looks up 0x401234.
  return symbols->function_at(symbols->start_address() + offset);
}

}  // namespace vellomire::crash
