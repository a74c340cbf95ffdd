// Every count of things in the window's texts goes through Counted, shared
// with the console program.
#pragma once

#include "core/common/counted.h"

using mkav::Counted;
