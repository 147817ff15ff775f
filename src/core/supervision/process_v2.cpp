// Boost.Process v2 is built as a separately compiled library; this is its one translation unit.
#include <boost/process/v2/src.hpp>
