#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "core/supervision/child_record.hpp"
#include "core/unique_fd.hpp"

namespace vellomire::supervision {

// The event stream of one started child: its output pipes read and cut into lines (the lines one
// read completed go out as one event) and its end noticed through `ended_fd` (a copy of the
// child's ChildExit descriptor, owned from here on), all on `executor` without blocking a thread.
// When the child has ended, what is left of its process group is killed, its remaining output
// is delivered, and then it is reaped and the terminated event sent. Dropping the stream stops
// the reading; the child is still reaped when it ends.
std::unique_ptr<EventStream> watch_child(boost::asio::any_io_executor executor,
                                         std::shared_ptr<ChildRecord> child, UniqueFd ended_fd,
                                         UniqueFd stdout_read, UniqueFd stderr_read);

}  // namespace vellomire::supervision
