// Naming crash frames from object files on disk: the file must be the crashed process's build,
// is read as any outside file, and nothing in it can make the reader misbehave.
#include "core/crash/elf_symbols.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/crash/saved_crash.hpp"
#include "readelf_build_id.hpp"
#include "support/temp_dir.hpp"

namespace vellomire::crash {
namespace {

namespace fs = std::filesystem;

const std::string kFixture = VELLOMIRE_ELF_FIXTURE;
constexpr std::string_view kExported = "vellomire_fixture_exported";
constexpr std::string_view kLocal = "(anonymous namespace)::local_twice(int)";

std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// Where binutils says a function is linked in `path` ("-C": by its demangled name).
std::optional<std::uint64_t> nm_address(const std::string& path, std::string_view name) {
  const std::string listing = command_output("nm -C --defined-only '" + path + "' 2>/dev/null");
  std::size_t at = 0;
  while (at < listing.size()) {
    const std::size_t end = listing.find('\n', at);
    const std::string line = listing.substr(at, end - at);
    at = end == std::string::npos ? listing.size() : end + 1;
    if (line.size() > 19 && line.substr(19) == name)
      return std::stoull(line.substr(0, 16), nullptr, 16);
  }
  return std::nullopt;
}

std::vector<unsigned char> object_bytes(const std::string& path) {
  const std::string text = test::read_file(path);
  return {text.begin(), text.end()};
}

class ElfFiles : public testing::Test {
 protected:
  void SetUp() override {
    build_id = test::readelf_build_id(kFixture);
    ASSERT_FALSE(build_id.empty()) << kFixture << " has no build id";
    auto exported = nm_address(kFixture, kExported);
    auto local = nm_address(kFixture, kLocal);
    ASSERT_TRUE(exported && local) << command_output("nm -C " + kFixture);
    exported_at = *exported;
    local_at = *local;
    stripped = (dir / "stripped.so").string();
    ASSERT_EQ(std::system(("objcopy --strip-all '" + kFixture + "' '" + stripped + "'").c_str()),
              0);
  }

  test::TempDir dir;
  std::string build_id;
  std::uint64_t exported_at = 0;
  std::uint64_t local_at = 0;
  std::string stripped;
};

TEST_F(ElfFiles, NameFramesOnlyFromTheSameBuildAndAsFarAsTheFileKeepsItsSymbols) {
  // The fixture is linked from address 0, so an offset into its mapping is its link address.
  auto read = read_elf_symbols_file(kFixture);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->start_address(), 0u);
  EXPECT_EQ(read->build_id(), build_id);
  const std::string fifo = (dir / "fifo.so").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    const char* name;
    std::string path;
    std::string build_id;
    std::uint64_t offset;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {"exported function, same build", kFixture, build_id, exported_at + 1, kExported},
      {"local function, same build", kFixture, build_id, local_at + 1, kLocal},
      {"another build under the path", kFixture, std::string(build_id.size(), 'a'), exported_at + 1,
       ""},
      {"no build id known", kFixture, "", exported_at + 1, ""},
      {"stripped: the dynamic table names the exported function", stripped, build_id,
       exported_at + 1, kExported},
      {"stripped: the local function is gone", stripped, build_id, local_at + 1, ""},
      {"outside every function", kFixture, build_id, 0, ""},
      {"a missing file", (dir / "missing.so").string(), build_id, exported_at + 1, ""},
      {"a FIFO in the file's place", fifo, build_id, exported_at + 1, ""},
      {"a folder in the file's place", dir.path().string(), build_id, exported_at + 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileSymbolizer files;
    EXPECT_EQ(files.function_at(c.path, c.build_id, c.offset), c.expected);
  }
}

TEST_F(ElfFiles, ASavedReportNamesFramesOfObjectsThisProcessNeverLoaded) {
  const std::uintptr_t base = 0x7f1200000000;
  const std::string saved_text = fmt::format(
      "vellomire crash report 1\nsignal 11\nframes\n{:#x}\n{:#x}\nmaps\n"
      "{:x}-{:x} r-xp 00000000 fe:01 77 {}\nimages\n{:#x} {}\n",
      base + exported_at + 4, base + local_at + 2, base, base + 0x100000, kFixture, base, build_id);
  auto saved = parse_saved_crash(saved_text);
  ASSERT_TRUE(saved) << saved.error();
  auto report = report_from_saved(*saved, {}, nullptr);
  ASSERT_EQ(report.frames.size(), 2u);
  EXPECT_EQ(report.frames[0].function, kExported);
  EXPECT_EQ(report.frames[1].function, kLocal);
  EXPECT_EQ(report.frames[0].module, kFixture);

  // Another build at that path names nothing; a stop asked for before names nothing either.
  std::string other = saved_text;
  other.replace(other.rfind(build_id), build_id.size(), std::string(build_id.size(), 'b'));
  auto other_saved = parse_saved_crash(other);
  ASSERT_TRUE(other_saved);
  EXPECT_EQ(report_from_saved(*other_saved, {}, nullptr).frames[0].function, "");
  const std::atomic<bool> stop{true};
  EXPECT_EQ(report_from_saved(*saved, {}, nullptr, &stop).frames[0].function, "");
}

TEST_F(ElfFiles, AStopAskedForEndsTheReading) {
  const std::atomic<bool> stop{true};
  auto read = read_elf_symbols_file(kFixture, &stop);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "stopped");
}

// Cuts of a real object, and each byte of its headers and tables broken: refused or read within
// its bounds, never a crash (the sanitizer builds watch the reads).
TEST_F(ElfFiles, CutOrBrokenObjectsAreRefusedOrReadWithinTheirBounds) {
  const auto whole = object_bytes(kFixture);
  ASSERT_GT(whole.size(), 4096u);
  for (std::size_t size = 0; size < whole.size(); size += size < 256 ? 1 : 61) {
    MemoryElfSource source(std::span(whole.data(), size));
    auto read = read_elf_symbols(source);
    if (read) (void)read->function_at(exported_at + 1);
  }
  // The headers lie at the start and the section table and names at the end.
  std::vector<unsigned char> broken = whole;
  auto break_each = [&](std::size_t from, std::size_t to) {
    for (std::size_t at = from; at < to; ++at) {
      for (unsigned char value : {0x00, 0xff}) {
        const unsigned char kept = broken[at];
        broken[at] = value;
        MemoryElfSource source(broken);
        auto read = read_elf_symbols(source);
        if (read) (void)read->function_at(exported_at + 1);
        broken[at] = kept;
      }
    }
  };
  break_each(0, 1024);
  break_each(whole.size() - 2048, whole.size());
}

// Hostile headers, each made on purpose: what each is refused for.
TEST_F(ElfFiles, HostileHeadersAreRefused) {
  const auto whole = object_bytes(kFixture);
  auto with = [&](std::size_t at, std::uint64_t value, std::size_t width) {
    std::vector<unsigned char> bytes = whole;
    std::memcpy(bytes.data() + at, &value, width);
    return bytes;
  };
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    std::string error;
  };
  // Offsets in the 64-bit ELF header: phoff 32, shoff 40, phentsize 54, phnum 56, shnum 60.
  const std::vector<Case> cases = {
      {"not ELF", with(0, 0x464c457e, 4), "not an ELF object"},
      {"32-bit", with(4, 1, 1), "an ELF object of another word size or byte order"},
      {"too many sections", with(60, kMaxElfSections + 1, 2),
       "an ELF object with too many headers"},
      {"program headers of another size", with(54, 40, 2),
       "an ELF object with headers of an unknown size"},
      {"section headers beyond the end", with(40, whole.size() - 64, 8),
       "an ELF object whose headers lie beyond its end"},
      {"program headers far beyond the end", with(32, ~std::uint64_t{0} - 8, 8),
       "an ELF object whose headers lie beyond its end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryElfSource source(c.bytes);
    auto read = read_elf_symbols(source);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }
}

}  // namespace
}  // namespace vellomire::crash
