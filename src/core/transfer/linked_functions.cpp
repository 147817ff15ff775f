#include "core/transfer/library_calls.hpp"

// Tests and tools link the library calls themselves: nothing to open, nothing that can fail.
namespace vellomire::transfer {

Result<const Functions*> functions() {
  return &library_functions();
}

}  // namespace vellomire::transfer
