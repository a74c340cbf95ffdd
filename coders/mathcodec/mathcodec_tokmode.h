// The token mode of a column of texts: the mode (0 plain, 1 sorted
// dictionary, 2 line-feed separated) whose streams the cost estimate finds
// cheapest, the lower mode on a tie. Mode 2 only for free-width columns
// without a line feed in any text.
#pragma once

#include <string>

#include "coders/mathcodec/mathcodec_base.h"

namespace mc::m2 {

int choose_token_mode(const mcvec<std::string>& texts, int width);

}  // namespace mc::m2
