// The token mode of a column of texts.
#include "coders/mathcodec/search/token_modes.h"

#include "coders/mathcodec/regions/tuple.h"
#include "coders/mathcodec/stream/cost_estimates.h"
#include "coders/mathcodec/numerics/thread_state.h"

namespace mc::m2 {

namespace {

constexpr double kNoCost = 1e300;

// The texts as the token column the tuple kind's streams are made from.
KindTuple::TokV token_column(const mcvec<std::string>& texts) {
  KindTuple::TokV column;
  for (const std::string& t : texts) {
    column.offs.push_back(column.own.size());
    column.lens.push_back(static_cast<u32>(t.size()));
    column.own.insert(column.own.end(), t.begin(), t.end());
  }
  column.data = column.own.data();
  return column;
}

// The estimated bits of a mode's streams for `rows` texts of width `width`
// (0: free); the first stream holds bytes.
double mode_cost(int mode, const KindTuple::TokV& column, u64 rows, u64 width) {
  check_cancel();
  const Streams streams = token_streams(mode, column, rows, width);
  double bits = 0;
  for (u64 s = 0; s < streams.size(); ++s) {
    const mcvec<i64>& v = streams.data()[s];
    bits += scost(v.data(), v.size(), s == 0);
  }
  return bits;
}

}  // namespace

int choose_token_mode(const mcvec<std::string>& texts, int width) {
  bool line_feed = false;
  for (const std::string& t : texts) line_feed = line_feed || t.find('\n') != std::string::npos;
  const KindTuple::TokV column = token_column(texts);
  const u64 w = width > 0 ? static_cast<u64>(width) : 0;
  const int last = w == 0 && !line_feed ? 2 : 1;
  int best = 0;
  double best_cost = kNoCost;
  for (int mode = 0; mode <= last; ++mode) {
    const double cost = mode_cost(mode, column, texts.size(), w);
    if (cost < best_cost) {
      best = mode;
      best_cost = cost;
    }
  }
  return best;
}

double dtx::token_mode_cost(const mcvec<std::string>& tokens, int mode) {
  return mode_cost(mode, token_column(tokens), tokens.size(), 0);
}

}  // namespace mc::m2
