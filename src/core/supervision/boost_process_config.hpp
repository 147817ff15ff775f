#pragma once

// Boost.Process on std::filesystem (BOOST_PROCESS_USE_STD_FS): in Boost 1.81 that configuration
// still names boost::optional and Boost type traits, whose headers only Boost.Filesystem
// brought in. Included before any Boost.Process header.
#include <boost/optional.hpp>
#include <boost/type_traits/is_constructible.hpp>
#include <boost/type_traits/remove_pointer.hpp>
