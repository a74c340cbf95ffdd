// Which large streams leave the container for an external block, and in which byte form.
#include "coders/mathcodec/stream/external_routes.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <numeric>

#include "coders/mathcodec/stream/external_forms.h"

namespace mc {

namespace {

// Decides, stream by stream, whether to leave the container and in which byte form. Text streams
// may first be sent straight to coder 1; the other candidates go largest first through a quick
// screen, a trial with coder 0 and a trial with coder 1. Those trials draw on budgets shared by
// the whole block, so the visiting order decides which streams are tried at all. Costs are in
// 1/65536 bits, so 2^19 units make one byte and estimates can be compared directly with
// `FormTrial::cost`.
constexpr u64 kTextCm = 0x1FFFFFF;       // above: at least 512 bits
constexpr u64 kCandidate = 0x80000000;   // 4 KiB
constexpr u64 kLarge = 0x3FFFFFFFF;      // above: at least 32 KiB
constexpr u64 kCmTrial = u64{1} << 33;   // 16 KiB
// This limit and the two below are plain bytes, not cost units; a block passes it from 4 MiB up.
constexpr u64 kLargeBlock = 0x3FFFFF;
constexpr u64 kSample = 0x8000;
constexpr u64 kScreen = 8192;

bool all_bytes(const mcvec<i64>& values) {
  // The unsigned cast turns negative values into huge ones, so -1 fails the test along with 256.
  return std::all_of(values.begin(), values.end(),
                     [](i64 v) { return static_cast<u64>(v) <= 255; });
}

// Bytes needed for the OR of the zigzag values, 1..8.
int zigzag_width(const mcvec<i64>& values) {
  u64 all = 0;
  for (const i64 v : values) all |= ZigZag(v);
  // The OR has the same bit length as the largest zigzag value: 9 bits give (9 + 7) / 8 = 2 bytes.
  // All-zero values still get width 1.
  return std::max(1, (bitlen(all) + 7) / 8);
}

}  // namespace

const mkav::Codec* QuickCoder() {
  static const std::unique_ptr<mkav::Codec> codec = mkav::MakeCodec("bsc-e0");
  return codec.get();
}

const mkav::Codec* KavcmMaxCoder() {
  static const std::unique_ptr<mkav::Codec> codec = mkav::MakeCodec("kavcm-max");
  return codec.get();
}

void Route(const m2::Streams& streams, const mcvec<u64>& sizes, const mcvec<u8>& text,
           u64 block_size, const mkav::mathcodec::EncodeOptions& options, std::string* log,
           mcvec<tv::ExtRoute>& routes) {
  const u64 count = streams.size();
  routes.assign(count, tv::ExtRoute{});
  const bool ex = options.exhaustive;
  if (options.text_to_cm) {
    for (u64 i = 0; i < count; ++i) {
      // The text stays in the container below 64 bytes, and the loop below skips it too, so it
      // gets no trial.
      if (text[i] == 0 || streams[i].empty() || sizes[i] <= kTextCm) continue;
      routes[i] = {1, all_bytes(streams[i]) ? 0 : 1, 1};
    }
  }
  std::vector<u64> cands;
  for (u64 i = 0; i < count; ++i) {
    if (options.text_to_cm && text[i] != 0) continue;
    if (sizes[i] >= kCandidate || ex) cands.push_back(i);
  }
  // Largest first, so the budgets go where most can be gained; the stable sort keeps equal sizes
  // in index order and the result repeatable.
  std::stable_sort(cands.begin(), cands.end(), [&](u64 a, u64 b) { return sizes[a] > sizes[b]; });

  // Budgets count sample bytes: a 16 MiB block allows 2 MiB here and 512 KiB for coder 1. They are
  // checked before a trial starts, so the last one may overshoot.
  const u64 bsc_budget = std::max<u64>(0x40000, block_size / 8);
  const u64 cm_budget = std::max<u64>(0x20000, block_size / 32);
  u64 bsc_used = 0;
  u64 cm_used = 0;
  const mkav::Codec* bsc = BscCoder();
  const mkav::Codec* cm = KavcmCoder();
  const mkav::Codec* quick = QuickCoder();
  for (const u64 i : cands) {
    const mcvec<i64>& values = streams[i];
    if (values.empty()) continue;
    const u64 estimate = sizes[i];
    const bool bytes = all_bytes(values);
    const int f0 = bytes ? 0 : 1;
    const int w = bytes ? 1 : zigzag_width(values);
    if (log != nullptr) {
      char head[96];
      std::snprintf(head, sizeof head, "%llu: %llu values, %llu B",
                    static_cast<unsigned long long>(i),
                    static_cast<unsigned long long>(values.size()),
                    static_cast<unsigned long long>(estimate >> 19));
      *log += head;
    }
    FormTrial best;
    int coder = -1;
    bool bsc_ran = false;
    if (options.try_bsc && bsc != nullptr && (bsc_used < bsc_budget || ex)) {
      const bool large = text[i] != 0 && block_size > kLargeBlock && estimate > kLarge;
      bool go = true;
      if (!large || ex) {
        // The screen has its own counter, so its work is not charged to the budget.
        u64 screen_used = 0;
        if (log != nullptr) *log += " | screen";
        const FormTrial screen =
            quick != nullptr ? TryForms(values, {{f0, 1}}, kScreen, quick, &screen_used, log)
                             : FormTrial{};
        // A missing quick codec leaves the cost at its maximum, which also ends the attempt here.
        // The exhaustive mode runs the screen just for its log.
        if (!ex && !large && !(screen.cost < estimate / 1000 * 1000)) go = false;
      }
      if (go) {
        std::vector<std::pair<int, int>> forms = {{f0, 1}};
        if (ex && !bytes) {
          forms.push_back({2, w});
          forms.push_back({3, w});
          forms.push_back({4, w});
        }
        u64 budget = kSample;
        if (large) {
          // Form 0 takes one byte per value, but LEB128 lengths vary, so the stream is serialised
          // once to measure it. A form of 1,000,000 bytes is then sampled at 125,000.
          const u64 form_bytes = f0 == 0 ? values.size() : [&] {
            std::vector<u8> b;
            tv::ext_serialize(values, 1, 1, b);
            return static_cast<u64>(b.size());
          }();
          budget = std::max(kSample, form_bytes / 8);
        }
        if (log != nullptr) *log += " | bsc";
        best = TryForms(values, forms, budget, bsc, &bsc_used, log);
        coder = 0;
        bsc_ran = true;
      }
    }
    if (options.try_cm && cm != nullptr &&
        ((estimate >= kCmTrial && cm_used < cm_budget) || ex)) {
      std::vector<std::pair<int, int>> forms = {bytes ? std::pair{0, 1} : std::pair{2, w}};
      if (log != nullptr) *log += " | cm";
      const FormTrial trial = TryForms(values, forms, kSample, cm, &cm_used, log);
      // Coder 1 must be strictly cheaper when coder 0 was tried; otherwise its trial stands alone.
      if (!bsc_ran || trial.cost < best.cost) {
        best = trial;
        coder = 1;
      }
    }
    if (log != nullptr) *log += "\n";
    // At an estimate of 4096 bytes the trial must come in under about 3891; anything closer keeps
    // the default route.
    if (coder >= 0 && best.cost < estimate - estimate / 20) {
      routes[i] = {coder, best.form, best.width};
    }
  }
}

}  // namespace mc
