/*
 * Turns code addresses into frames: Boost.Stacktrace gives the function name and source position,
 * and dladdr gives the binary the address lies in. capture_stack walks the calling thread and
 * describes each address in that one way.
 */
#include "core/crash/stack_trace.hpp"

#include <dlfcn.h>

#include <boost/stacktrace.hpp>

namespace vellomire::crash {

StackFrame describe_address(std::uintptr_t address) {
  StackFrame out{address, {}, {}, 0, {}};
  const boost::stacktrace::frame frame(
      reinterpret_cast<boost::stacktrace::frame::native_frame_ptr_t>(address));
  out.function = frame.name();
  out.file = frame.source_file();
  out.line = static_cast<unsigned>(frame.source_line());
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(address), &info) != 0 && info.dli_fname)
    out.module = info.dli_fname;
  return out;
}

std::vector<StackFrame> capture_stack(std::size_t skip) {
  // Skipping skip + 1 also leaves out capture_stack itself, and the depth makes skip + 1 plus
  // depth equal the largest size_t, so no limit cuts the walk short.
  const boost::stacktrace::stacktrace trace(skip + 1, static_cast<std::size_t>(-1) - skip - 1);
  std::vector<StackFrame> frames;
  frames.reserve(trace.size());
  for (const auto& frame : trace)
    frames.push_back(describe_address(reinterpret_cast<std::uintptr_t>(frame.address())));
  return frames;
}

}  // namespace vellomire::crash
