#include "core/compress/compress.h"

#include <gtest/gtest.h>
