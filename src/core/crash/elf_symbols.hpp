#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace vellomire::crash {

// Where an object file's bytes come from: the file itself, or memory (tests, fuzzing).
class ElfSource {
 public:
  virtual ~ElfSource() = default;
  [[nodiscard]] virtual std::uint64_t size() const = 0;
  // Exactly `length` bytes at `offset`, or false.
  virtual bool read(std::uint64_t offset, void* out, std::size_t length) = 0;
};

class MemoryElfSource final : public ElfSource {
 public:
  explicit MemoryElfSource(std::span<const unsigned char> bytes) : bytes_(bytes) {}
  [[nodiscard]] std::uint64_t size() const override { return bytes_.size(); }
  bool read(std::uint64_t offset, void* out, std::size_t length) override;

 private:
  std::span<const unsigned char> bytes_;
};

// Bounds on what one object file may make us read or keep.
inline constexpr std::uint64_t kMaxElfFileBytes = 2ULL << 30;
inline constexpr std::size_t kMaxElfSections = 8192;
inline constexpr std::uint64_t kMaxSymbolTableBytes = 64ULL << 20;
inline constexpr std::uint64_t kMaxStringTableBytes = 64ULL << 20;
inline constexpr std::uint64_t kMaxNoteBytes = 64 * 1024;

// The functions of one object file, from its symbol table (.symtab, or .dynsym where the file
// was stripped of the first), with its GNU build id and the address its file start is linked
// at. Nothing of the file is loaded or run.
class ElfSymbols {
 public:
  [[nodiscard]] const std::string& build_id() const { return build_id_; }  // lower-case hex
  // The link-time address of the file's first byte: what `base` of a mapping stands for.
  [[nodiscard]] std::uint64_t start_address() const { return start_address_; }
  [[nodiscard]] std::size_t function_count() const { return functions_.size(); }
  // The (demangled) name of the function whose code holds the link-time address `address`;
  // empty when none does.
  [[nodiscard]] std::string function_at(std::uint64_t address) const;

 private:
  friend struct ElfSymbolsReader;  // fills it in
  struct Function {
    std::uint64_t start = 0;
    std::uint64_t size = 0;
    std::uint32_t name = 0;  // offset into names_
  };
  std::string build_id_;
  std::uint64_t start_address_ = 0;
  std::vector<Function> functions_;  // by start
  std::string names_;
};

// Reads the ELF object in `source` (of this process's word size and byte order). Fails for
// anything else, for an object beyond the bounds above, and once `cancel` is set.
Result<ElfSymbols> read_elf_symbols(ElfSource& source, const std::atomic<bool>* cancel = nullptr);

// The same from the file at `path`, opened as any file we did not write: without following it
// into a FIFO or a device (regular files only, opened without blocking), and within
// kMaxElfFileBytes.
Result<ElfSymbols> read_elf_symbols_file(const std::string& path,
                                         const std::atomic<bool>* cancel = nullptr);

// Names addresses of objects that this process has not loaded, from their files on disk: a file
// counts only while its build id is the one the crashed process had loaded. Each file is read
// once, and at most kMaxFiles of them.
class FileSymbolizer {
 public:
  static constexpr std::size_t kMaxFiles = 16;

  explicit FileSymbolizer(const std::atomic<bool>* cancel = nullptr) : cancel_(cancel) {}

  // The function at `offset` bytes past where the start of the file `path` was mapped, when the
  // file there now has `build_id`; empty otherwise.
  std::string function_at(const std::string& path, std::string_view build_id, std::uint64_t offset);

 private:
  const std::atomic<bool>* cancel_;
  std::map<std::string, std::optional<ElfSymbols>, std::less<>> files_;
};

}  // namespace vellomire::crash
