#pragma once
#include <cstdint>

// The parts of the ELF format the crash reporter reads: the header, the program headers and the
// build-id note, in both word sizes. Declared here: not every system has <elf.h>.
namespace vellomire::crash::elf {

inline constexpr unsigned char kMagic[4] = {0x7f, 'E', 'L', 'F'};
inline constexpr std::uint32_t kPtLoad = 1;
inline constexpr std::uint32_t kPtNote = 4;
inline constexpr std::uint32_t kNtGnuBuildId = 3;

struct Header64 {
  unsigned char ident[16];
  std::uint16_t type, machine;
  std::uint32_t version;
  std::uint64_t entry, phoff, shoff;
  std::uint32_t flags;
  std::uint16_t ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
struct ProgramHeader64 {
  std::uint32_t type, flags;
  std::uint64_t offset, vaddr, paddr, filesz, memsz, align;
};
struct Header32 {
  unsigned char ident[16];
  std::uint16_t type, machine;
  std::uint32_t version, entry, phoff, shoff, flags;
  std::uint16_t ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
struct ProgramHeader32 {
  std::uint32_t type, offset, vaddr, paddr, filesz, memsz, flags, align;
};
static_assert(sizeof(Header64) == 64 && sizeof(ProgramHeader64) == 56 && sizeof(Header32) == 52 &&
              sizeof(ProgramHeader32) == 32);

}  // namespace vellomire::crash::elf
