#include "core/crash/modules.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "readelf_build_id.hpp"

namespace vellomire::crash {
namespace {

using test::readelf_build_id;

TEST(DebugId, IsTheBuildIdsFirstSixteenBytesAsALittleEndianUuid) {
  // The example of the service's published debug-image form.
  EXPECT_EQ(debug_id_from_build_id("68220ae2c65d65c1b6aaa12fa6765a6ec2f5f434"),
            "e20a2268-5dc6-c165-b6aa-a12fa6765a6e");
  // Shorter ids are padded with zeros.
  EXPECT_EQ(debug_id_from_build_id("01020304"), "04030201-0000-0000-0000-000000000000");
  EXPECT_EQ(debug_id_from_build_id(""), "");
  EXPECT_EQ(debug_id_from_build_id("xyz0"), "");
}

// A minimal ELF object in a buffer: header, one load segment from the start, one note segment.
struct FakeObject {
  alignas(8) unsigned char bytes[512] = {};
  std::uintptr_t base() const { return reinterpret_cast<std::uintptr_t>(bytes); }
  FakeObject() {
    const bool wide = sizeof(void*) == 8;
    std::memcpy(bytes,
                "\x7f"
                "ELF",
                4);
    bytes[4] = wide ? 2 : 1;
    bytes[5] = 1;
    auto put16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(bytes + at, &v, 2); };
    auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(bytes + at, &v, 4); };
    auto putw = [&](std::size_t at, std::uint64_t v) {
      if (wide)
        std::memcpy(bytes + at, &v, 8);
      else
        put32(at, static_cast<std::uint32_t>(v));
    };
    const std::size_t ehsize = wide ? 64 : 52, phentsize = wide ? 56 : 32;
    // e_phoff, e_phentsize, e_phnum
    putw(wide ? 32 : 28, ehsize);
    put16(wide ? 54 : 42, static_cast<std::uint16_t>(phentsize));
    put16(wide ? 56 : 44, 2);
    auto program_header = [&](std::size_t at, std::uint32_t type, std::uint64_t offset,
                              std::uint64_t size) {
      put32(at, type);
      if (wide) {
        putw(at + 8, offset);   // p_offset
        putw(at + 16, offset);  // p_vaddr
        putw(at + 32, size);    // p_filesz
        putw(at + 40, size);    // p_memsz
      } else {
        put32(at + 4, static_cast<std::uint32_t>(offset));
        put32(at + 8, static_cast<std::uint32_t>(offset));
        put32(at + 16, static_cast<std::uint32_t>(size));
        put32(at + 20, static_cast<std::uint32_t>(size));
      }
    };
    const std::size_t note = 256;
    program_header(ehsize, 1, 0, sizeof bytes);
    program_header(ehsize + phentsize, 4, note, 16 + 8);
    put32(note, 4);      // namesz
    put32(note + 4, 8);  // descsz
    put32(note + 8, 3);  // NT_GNU_BUILD_ID
    std::memcpy(bytes + note + 12, "GNU", 4);
    std::memcpy(bytes + note + 16, "\x01\x23\x45\x67\x89\xab\xcd\xef", 8);
  }
};

TEST(ElfBuildId, IsReadFromTheObjectsNotesInMemory) {
  FakeObject object;
  const MemoryRange ranges[] = {{object.base(), object.base() + sizeof object.bytes, true}};
  unsigned char id[kMaxBuildIdBytes];
  const std::size_t n = elf_build_id(object.base(), ranges, 1, id, sizeof id);
  EXPECT_EQ(to_hex(id, n), "0123456789abcdef");
}

TEST(ElfBuildId, NothingIsReadOutsideTheReadableRanges) {
  FakeObject object;
  unsigned char id[kMaxBuildIdBytes];
  struct Case {
    const char* name;
    std::vector<MemoryRange> ranges;
  };
  const Case cases[] = {
      {"none", {}},
      {"unreadable", {{object.base(), object.base() + sizeof object.bytes, false}}},
      {"header only", {{object.base(), object.base() + 64, true}}},
      {"notes cut short", {{object.base(), object.base() + 270, true}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(elf_build_id(object.base(), c.ranges.data(), c.ranges.size(), id, sizeof id), 0u)
        << c.name;
  // Not an ELF object at all.
  object.bytes[1] = 'X';
  const MemoryRange all[] = {{object.base(), object.base() + sizeof object.bytes, true}};
  EXPECT_EQ(elf_build_id(object.base(), all, 1, id, sizeof id), 0u);
}

// The map is read a moment before the memory: a library unloaded in between (another thread's
// dlclose) must give no build id, not a fault.
TEST(ElfBuildId, MemoryGoneSinceTheMapWasReadIsNoFault) {
  const long page = ::sysconf(_SC_PAGESIZE);
  void* gone = ::mmap(nullptr, static_cast<std::size_t>(page), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(gone, MAP_FAILED);
  const auto base = reinterpret_cast<std::uintptr_t>(gone);
  ASSERT_EQ(::munmap(gone, static_cast<std::size_t>(page)), 0);
  const MemoryRange stale[] = {{base, base + static_cast<std::uintptr_t>(page), true}};
  unsigned char id[kMaxBuildIdBytes];
  EXPECT_EQ(elf_build_id(base, stale, 1, id, sizeof id), 0u);
}

TEST(LoadedModules, HoldThisBinaryWithItsBuildIdAndItsFolderIsOurs) {
  const auto modules = loaded_modules();
  const Module* self =
      module_containing(reinterpret_cast<std::uintptr_t>(&loaded_modules), modules);
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->build_id.size(), 40u) << self->path;
  EXPECT_EQ(module_with_build_id(self->build_id, modules), self);
  EXPECT_EQ(own_folder(modules), self->path.substr(0, self->path.rfind('/')));
}

TEST(LoadedModules, BuildIdsReadFromMemoryAreTheFilesOwn) {
  std::size_t checked = 0;
  std::vector<std::string> seen;
  for (const auto& m : loaded_modules()) {
    // Each object once: later mappings of a file (debug data read by the unwinder) are no object.
    if (std::find(seen.begin(), seen.end(), m.path) != seen.end()) continue;
    seen.push_back(m.path);
    if (m.path.ends_with(" (deleted)")) continue;
    const std::string expected = readelf_build_id(m.path);
    if (expected.empty()) continue;
    EXPECT_EQ(m.build_id, expected) << m.path;
    ++checked;
  }
  EXPECT_GT(checked, 2u);
}

TEST(InApp, OnlyFramesOfTheBundlesOwnObjectsOutsideTheReporter) {
  std::vector<StackFrame> frames = {
      {1, "vellomire::crash::report_fatal(...)", "", 0, "/opt/V/vellomire-desktop"},
      {2, "vellomire::run(...)", "", 0, "/opt/V/vellomire-desktop"},
      {3, "QCoreApplication::exec()", "", 0, "/usr/lib/libQt6Core.so.6"},
      {4, "deeper", "", 0, "/opt/V/plugins/libx.so"},
      {5, "", "", 0, ""},
  };
  mark_in_app(frames, "/opt/V");
  std::vector<bool> in_app;
  for (const auto& f : frames) in_app.push_back(f.in_app);
  EXPECT_EQ(in_app, (std::vector<bool>{false, true, false, false, false}));
}

}  // namespace
}  // namespace vellomire::crash
