// Boost.Process v2 is built as a separately compiled library; this is its one translation unit.
#include "core/supervision/boost_process_config.hpp"
// clang-format off: after the line above
#include <boost/process/v2/src.hpp>
// clang-format on
