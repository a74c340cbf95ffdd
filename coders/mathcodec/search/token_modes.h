// The token mode of a column of texts: the mode (0 plain, 1 sorted
// dictionary, 2 line-feed separated) whose streams the cost estimate finds
// cheapest, the lower mode on a tie. Mode 2 only for free-width columns
// without a line feed in any text.
#pragma once

#include <string>

#include "coders/mathcodec/numerics/basics.h"

namespace mc::m2 {

int choose_token_mode(const mcvec<std::string>& texts, int width);

namespace dtx {

// Estimated bits of the streams token mode `mode` writes for the free-width
// column `tokens`: mode 1 the sorted distinct texts' bytes, their lengths
// and every row's rank; mode 2 every text followed by a line feed, counted
// as bytes even when a text holds one; any other mode the texts' bytes and
// their lengths. Every stream costs `scost`, an empty one 1.
double token_mode_cost(const mcvec<std::string>& tokens, int mode);

}  // namespace dtx
}  // namespace mc::m2
