// Boost.URL compiled into the core (its header-only form) rather than loaded as a shared
// library: every run would otherwise load it, and only an update check reads a URL.
#include <boost/url/src.hpp>
