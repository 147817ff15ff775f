#pragma once
#include "core/beta/beta.hpp"
