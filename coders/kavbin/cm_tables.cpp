/*
 * Fills lookup tables that map 12-bit probabilities to the logistic domain and back, and keeps
 * account of the memory held by large zeroed blocks. Both curves advance an exponential by
 * repeated fixed-point multiplication, each step feeding the next. alloc_zeroed adds a block's
 * size to a process-wide count, and release takes the same stored size off again.
 */
#include "coders/kavbin/cm_tables.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <vector>

namespace kavtab {

using mkav::u64;
using u128 = unsigned __int128;

Logistic::Logistic() {
  // P[2048 + i] = 2^24 / (1 + e^(-i/256)), mirrored below 2048; h is e^(-i/256)
  // with 52 fraction bits.
  std::vector<std::int64_t> p(4096);
  u64 h = u64{1} << 52;
  for (int i = 0; i <= 2048; ++i) {
    // With h = 2^52 e^-x, a is 2^40 (1 + e^-x), so 2^64 / a has 24 fraction bits. At i = 0 that is
    // 2^64 / 2^41 = 2^23, one half.
    const u64 a = (h >> 12) + (u64{1} << 40);
    const auto b = static_cast<std::int64_t>((u128{1} << 64) / a);
    // The upper half ends at index 4095, so i = 2048 fills p[0] alone.
    if (i < 2048) p[2048 + i] = b;
    p[2048 - i] = (std::int64_t{1} << 24) - b;
    h = static_cast<u64>((u128{h} * 0xFF007FD55FFDDull) >> 52);
  }
  for (int j = 0; j < 4096; ++j) {
    squash[j] = static_cast<std::uint16_t>(std::clamp<std::int64_t>((p[j] + 128) >> 8, 32, 65504));
  }
  for (int k = 0; k < 4096; ++k) {
    // The middle of 12-bit cell k on the 2^24 scale. For k = 2048 it lies 2048 above p[2048] and
    // about 14336 below p[2049], so stretch is 0.
    const std::int64_t t = 4096 * std::int64_t{k} + 2048;
    int m = static_cast<int>(std::lower_bound(p.begin(), p.end(), t) - p.begin());
    if (m == 4096) m = 4095;
    if (m > 0 && t - p[m - 1] <= p[m] - t) --m;  // ties go to the lower index
    stretch[k] = static_cast<std::int16_t>(std::clamp(m - 2048, -2047, 2047));
  }
}

}  // namespace kavtab

namespace kavcurve {

namespace {

using mkav::u64;
using u128 = unsigned __int128;

// Multiplies a fixed-point value with 62 fraction bits' worth of e^(1/256).
u64 Next(u64 h) { return static_cast<u64>((u128{h} * 0x4040200AAD55DDF5ull) >> 62); }

}  // namespace

void Curve::build() {
  for (u64 u = 0; u < 65536; ++u) squash[u] = u < 32768 ? 4095 : 1;
  squash[0] = 2048;
  u64 h = u64{1} << 48;
  for (int n = 1; n <= 2048; ++n) {
    h = Next(h);
    const u64 x = h >> 10;  // 2^38 e^(n/256)
    // The extra x + 2^38 in the numerator is half the divisor, which rounds 4096 x / (x + 2^38) to
    // nearest.
    u64 q = (8193 * x + (u64{1} << 38)) / (2 * (x + (u64{1} << 38)));
    q = std::min<u64>(q, 4095);
    if (n <= 2047) squash[n] = static_cast<std::uint16_t>(q);
    squash[static_cast<std::uint16_t>(-n)] = static_cast<std::uint16_t>(4096 - q);
  }
  stretch[2048] = 0;
  stretch[0] = -2047;
  u64 j = 0;
  u64 s = 0x1008020055600ull;  // 2^48 e^(1/512)
  for (u64 k = 2049; k <= 4095; ++k) {
    // s holds the halfway point e^((j + 1/2) / 256), so j is the rounded logarithm. It never falls
    // as k grows, hence one pass. For k = 3072 the ratio is 3 and 256 ln 3 = 281.2 gives 281.
    while (j < 2047 && (k << 38) >= (s >> 10) * (4096 - k)) {
      ++j;
      s = Next(s);
    }
    stretch[k] = static_cast<std::int16_t>(j);
    stretch[4096 - k] = static_cast<std::int16_t>(-static_cast<int>(j));
  }
}

}  // namespace kavcurve

namespace kavbin {

namespace {

kavtab::Logistic g_log_tables;
kavcurve::Curve g_curve_tables;

const kavcurve::Curve& BuildCurve() {
  g_curve_tables.build();
  return g_curve_tables;
}

}  // namespace

// Dynamic initialisation builds both before main, in this order.
const kavtab::Logistic& g_log = g_log_tables;
// Curve has no constructor, so binding through BuildCurve is what fills the table.
const kavcurve::Curve& g_curve = BuildCurve();

}  // namespace kavbin

namespace kavmem {

namespace {

using mkav::u64;

std::atomic<u64> g_in_use{0};
std::atomic<u64> g_peak{0};

}  // namespace

bool large_pages_wanted() {
  static const bool wanted = [] {
    const char* v = std::getenv("KAVBIN_LARGEPAGES");
    return v == nullptr || v[0] != '0';
  }();
  return wanted;
}

void* alloc_zeroed(u64 len, Block& block) {
  block.pages.obtain(len, large_pages_wanted() ? kavpages::LargeFrom::kMinimum
                                               : kavpages::LargeFrom::kNever);
  block.ptr = block.pages.data;
  block.large = block.pages.large;
  if (block.large) {
    const u64 page = kavpages::LargePageMinimum();
    block.size = (len + page - 1) / page * page;
  } else {
    block.size = len;
  }
  const u64 now = g_in_use.fetch_add(block.size) + block.size;
  u64 seen = g_peak.load();
  // A failed exchange reloads seen, so the loop ends once another thread has stored a peak at
  // least as high.
  while (now > seen && !g_peak.compare_exchange_weak(seen, now)) {
  }
  return block.ptr;
}

Block::~Block() { release(*this); }

void release(Block& block) {
  if (block.ptr == nullptr) return;
  g_in_use.fetch_sub(block.size);
  block.pages.give_back();
  block.ptr = nullptr;
  block.size = 0;
  block.large = false;
}

u64 in_use() { return g_in_use.load(); }
u64 peak() { return g_peak.load(); }
// Restarts from the bytes still held, not from zero.
void reset_peak() { g_peak.store(g_in_use.load()); }

}  // namespace kavmem
