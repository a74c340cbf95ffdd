// The byte forms of streams handed to the block-sorting or the kavcm coder.
#include "coders/mathcodec/stream/external_forms.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "coders/mathcodec/numerics/thread_state.h"

namespace mc {

namespace tv {

// Turns integer streams into bytes for the external coders and finds out which byte form suits a
// stream. `TryForms` serializes a leading sample in each candidate form, encodes it and scales the
// result to the whole stream. `WatchedHint` ties each encoding to cancellation and, where a block
// is given, to that block's progress. In the fixed-width forms the width has to hold the largest
// zigzag value, as higher bytes are dropped.
void ext_serialize(const mcvec<i64>& values, int form, int width, std::vector<u8>& out) {
  const u64 n = values.size();
  const i64* v = values.data();
  if (form == 0) {
    for (u64 i = 0; i < n; ++i) out.push_back(static_cast<u8>(v[i]));
    return;
  }
  if (form == 1) {
    for (u64 i = 0; i < n; ++i) put_uv(out, ZigZag(v[i]));
    return;
  }
  const u64 w = static_cast<u64>(width);
  const u64 start = out.size();
  out.resize(start + n * w);
  u8* dst = out.data() + start;
  for (u64 i = 0; i < n; ++i) {
    const u64 z = ZigZag(v[i]);
    for (u64 k = 0; k < w; ++k) {
      // Form 2 stores the low byte first, form 3 groups bytes of equal rank and form 4 stores the
      // high byte first. With n = 2 and w = 2, the low byte of the second value lands at 2, 1 and
      // 3 respectively.
      const u64 at = form == 2 ? i * w + k : form == 3 ? k * n + i : i * w + (w - 1 - k);
      dst[at] = static_cast<u8>(z >> (8 * k));
    }
  }
}

}  // namespace tv

namespace {

constexpr u64 kCostOne = u64{1} << 19;

u64 VarintBytes(i64 v) {
  const u64 z = ZigZag(v);
  // Seven bits go in each byte, rounded up: z = 300 has 9 bits and takes 15 / 7 = 2 bytes.
  return z == 0 ? 1 : static_cast<u64>(bitlen(z) + 6) / 7;
}

// The leading values a sample of form `form` takes, and the whole stream's
// size in that form.
void Sample(const mcvec<i64>& values, int form, int width, u64 budget, u64* taken, u64* whole) {
  const u64 n = values.size();
  if (form == 1) {
    u64 running = 0;
    u64 total = 0;
    *taken = 0;
    for (u64 i = 0; i < n; ++i) {
      const u64 b = VarintBytes(values.data()[i]);
      // The value that crosses the budget is still taken, while the total runs on over the whole
      // stream.
      if (running < budget) {
        running += b;
        ++*taken;
      }
      total += b;
    }
    *whole = total;
    return;
  }
  const u64 w = form == 0 ? 1 : static_cast<u64>(width);
  *taken = std::min(n, std::max<u64>(budget / w, 1));
  *whole = n * w;
}

}  // namespace

FormTrial TryForms(const mcvec<i64>& values, const std::vector<std::pair<int, int>>& forms,
                   u64 budget, const mkav::Codec* codec, u64* work, std::string* log) {
  FormTrial best;
  for (const auto& [form, width] : forms) {
    u64 taken = 0;
    u64 whole = 0;
    Sample(values, form, width, budget, &taken, &whole);
    const mcvec<i64> sample(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(taken));
    std::vector<u8> bytes;
    tv::ext_serialize(sample, form, width, bytes);
    const u64 b = bytes.size();
    u64 cost = 0;
    if (b != 0) {
      std::vector<u8> coded;
      const WatchedHint watched;
      const bool ok = codec->Encode(bytes.data(), b, watched.hint, coded);
      check_cancel();
      // A failed or non-shrinking encoding is priced at the plain size plus 8 bytes.
      const u64 s = ok && coded.size() < b ? coded.size() : b + 8;
      // Costs carry 19 fraction bits. A 1000-byte sample coded in 250 bytes prices a 4000-byte
      // stream at 1000 bytes.
      cost = (s * kCostOne / b) * whole;
    }
    *work += b;
    if (log != nullptr) {
      char entry[64];
      std::snprintf(entry, sizeof entry, " f%d.%d:%llu", form, width,
                    static_cast<unsigned long long>(cost / kCostOne));
      *log += entry;
    }
    // On a tie the earlier candidate stays.
    if (cost < best.cost) best = FormTrial{form, width, cost};
  }
  return best;
}

WatchedHint::WatchedHint(mkav::Progress* block, u64 part, u64 bytes)
    : block_(block),
      share_(bytes == 0 ? 0 : std::min(static_cast<double>(part) / static_cast<double>(bytes), 1.0)) {
  progress.cancel = mkav::ScopedCancel();
  if (block_ != nullptr) {
    progress.counter = block_->counter;
    progress.weight = block_->weight * share_;
  }
  hint.progress = &progress;
}

// Folds this part's work into the block, which therefore has to outlive the hint; `done` is scaled
// by the part's share and `reported` is added as it stands.
WatchedHint::~WatchedHint() {
  if (block_ == nullptr) return;
  block_->done += static_cast<u64>(static_cast<double>(progress.done) * share_);
  block_->reported += progress.reported;
}

// The codec is made on the first call and owned by the static, so callers must not delete it.
const mkav::Codec* BscCoder() {
  static const std::unique_ptr<mkav::Codec> codec = mkav::MakeCodec("bsc-e2");
  return codec.get();
}

const mkav::Codec* KavcmCoder() {
  static const std::unique_ptr<mkav::Codec> codec = mkav::MakeCodec("kavcm-bal");
  return codec.get();
}

}  // namespace mc
