# Shared warning flags for our own targets (not for third-party code).
add_library(vellomire_warnings INTERFACE)
target_compile_options(vellomire_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Woverloaded-virtual -Wimplicit-fallthrough
  $<$<BOOL:${VELLOMIRE_WERROR}>:-Werror>)
