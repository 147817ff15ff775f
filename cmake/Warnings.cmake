# Shared warning flags for our own targets (not for third-party code).
add_library(vellomire_warnings INTERFACE)
target_compile_options(vellomire_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Woverloaded-virtual -Wimplicit-fallthrough
  $<$<BOOL:${VELLOMIRE_WERROR}>:-Werror>)

# The app's sources share most of their headers (Boost.Asio, the standard library, spdlog, Qt),
# so each library of them is compiled in small unity batches: a batch costs much less than its
# files apart, and a change to one file still recompiles only its few neighbours. GCC would
# warn in a batch of any type from a file-local namespace held by something a file defines (a
# coroutine frame), since every file there is an included one.
set(VELLOMIRE_UNITY_BATCH 4 CACHE STRING "Sources per unity batch of the app's code (0: no unity build)")
function(vellomire_unity_batches target)
  # An optional second argument: the batch size, in place of VELLOMIRE_UNITY_BATCH.
  set(batch ${VELLOMIRE_UNITY_BATCH})
  if(ARGC GREATER 1)
    set(batch ${ARGV1})
  endif()
  if(NOT batch)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()
