#include "core/alpha/alpha.hpp"
#include "platform/adapter.hpp"
