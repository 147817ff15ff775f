#pragma once
#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "core/supervision/process_runner.hpp"
#include "core/unique_fd.hpp"

namespace vellomire::supervision {

// The event stream of one started child: its output pipes read line by line and its end noticed
// through the pidfd, all on `executor` without blocking a thread. The child is reaped here, and
// its remaining output is delivered before the terminated event. Dropping the stream stops the
// reading; the child is still reaped when it ends.
std::unique_ptr<EventStream> watch_child(boost::asio::any_io_executor executor, pid_t pid,
                                         UniqueFd pidfd, UniqueFd stdout_read,
                                         UniqueFd stderr_read);

}  // namespace vellomire::supervision
