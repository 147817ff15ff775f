#include "core/transfer/library_calls.hpp"

// The one name the executable looks up in the module (kModuleEntryName).
extern "C" const vellomire::transfer::Functions* vellomire_transfer_functions() {
  return &vellomire::transfer::library_functions();
}
