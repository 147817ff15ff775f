// Stand-ins for the transfer module, built three ways (see CMakeLists.txt): one that hands out
// a table, one without the entry, and one that needs a symbol no process has.
#include "core/transfer/functions.hpp"

namespace {

vellomire::Result<std::string> decode_base64(std::string_view encoded) {
  return "decoded " + std::string(encoded);
}

}  // namespace

#if defined(VELLOMIRE_FIXTURE_WITH_ENTRY)
#if defined(VELLOMIRE_FIXTURE_NEEDS_MISSING_SYMBOL)
extern "C" int vellomire_fixture_symbol_nobody_defines();
#endif

extern "C" const vellomire::transfer::Functions* vellomire_transfer_functions() {
#if defined(VELLOMIRE_FIXTURE_NEEDS_MISSING_SYMBOL)
  if (vellomire_fixture_symbol_nobody_defines() != 0) return nullptr;
#endif
  static const vellomire::transfer::Functions table{
      nullptr, nullptr, decode_base64, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &table;
}
#else
extern "C" int vellomire_fixture_without_entry() {
  return decode_base64("").has_value() ? 0 : 1;
}
#endif
