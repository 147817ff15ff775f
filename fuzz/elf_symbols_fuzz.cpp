// The object-file reader that names crash frames, on arbitrary bytes: it must refuse or name,
// never crash, read out of bounds or loop.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/crash/elf_symbols.hpp"

using namespace vellomire::crash;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemoryElfSource source(std::span<const unsigned char>(data, size));
  auto symbols = read_elf_symbols(source);
  if (!symbols) return 0;
  for (std::uint64_t address :
       {std::uint64_t{0}, std::uint64_t{0x1000}, symbols->start_address(), ~std::uint64_t{0}})
    (void)symbols->function_at(address);
  return 0;
}
