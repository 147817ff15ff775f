#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/crash/report.hpp"

namespace vellomire::crash {

// The calling thread's frames, innermost first, starting with the caller of this function and
// leaving out `skip` more; symbolised where the binaries carry symbols.
std::vector<StackFrame> capture_stack(std::size_t skip = 0);

// Function, source line and binary of a code address of this process, as far as known.
StackFrame describe_address(std::uintptr_t address);

}  // namespace vellomire::crash
