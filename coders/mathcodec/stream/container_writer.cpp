// The MC2 container writer: a program and its integer streams become one container.
#include "coders/mathcodec/stream/container_writer.h"

#include <algorithm>
#include <memory>

#include "coders/mathcodec/stream/cost_estimates.h"
#include "coders/mathcodec/stream/external_forms.h"
#include "coders/mathcodec/stream/frequency_tables.h"
#include "coders/mathcodec/stream/plan_choice.h"
#include "coders/mathcodec/numerics/thread_state.h"

namespace mc {

namespace tv {

namespace {

constexpr u8 kMagic[4] = {0x4D, 0x43, 0x32, 0x00};
constexpr u64 kOneBitCost = 65536;  // one bit in the writer's cost unit
// Streams up to this many values may quickly reuse a recent plan.
constexpr u64 kQuickReuse = 4096;

// A plan of the recent list, as the reader remembers it, with what coding
// its symbols needs.
struct EncRec {
  int type = 0;  // 1 constant, 2 dictionary, 3 buckets
  i64 value = 0;
  u64 count = 0;
  int scale = 12;
  int lo = 0;
  int hi = 0;
  mcvec<u32> freq;
  mcvec<u32> cum;
  mcvec<u64> recip;
  Dict dict;
  mcvec<u64> symcost;  // scale x 65536 - lgq(f); 0 where f is 0
};

using Recent = std::vector<std::shared_ptr<EncRec>>;

// Bits of the order-0 Exp-Golomb code of a recent-list index.
u64 index_bits(u64 index) { return 2 * static_cast<u64>(bitlen(index + 1) - 1) + 1; }

// Bits of a mode-5 header's mode, flag and count.
u64 count_bits(u64 n, u64 remembered) {
  return n == remembered ? 4 : 9 + static_cast<u64>(bitlen(n));
}

u64 sym_cost(u32 f, int scale) {
  return f == 0 ? 0 : static_cast<u64>(scale) * kOneBitCost - lgq(f);
}

std::shared_ptr<EncRec> remember_plan(SPlan& plan) {
  auto e = std::make_shared<EncRec>();
  e->type = plan.mode;
  e->value = plan.value;
  e->count = plan.count;
  e->scale = plan.scale;
  e->lo = plan.lo;
  e->hi = plan.hi;
  if (plan.mode != 1) {
    e->freq = plan.freq;
    e->cum = plan.cum;
    rans_recip(e->freq, e->recip);
    e->symcost.resize(e->freq.size());
    for (u64 j = 0; j < e->freq.size(); ++j) {
      e->symcost.data()[j] = sym_cost(e->freq.data()[j], e->scale);
    }
  }
  return e;
}

// Whether a bucket plan codes every bucket the histogram uses.
bool writer_covers(const EncRec& e, const BucketHist& hist) {
  for (int b = 0; b < kBuckets; ++b) {
    if (hist.counts[b] == 0) continue;
    if (b < e.lo || b > e.hi || e.freq.data()[b - e.lo] == 0) return false;
  }
  return true;
}

// The symbol cost of the histogram's buckets under a covering bucket plan,
// plus its raw bits.
u64 bucket_data_cost(const EncRec& e, const BucketHist& hist) {
  u64 cost = hist.raw_bits * kOneBitCost;
  for (int b = e.lo; b <= e.hi; ++b) {
    cost += hist.counts[b] * e.symcost[static_cast<u64>(b - e.lo)];
  }
  return cost;
}

// A remembered plan the stream is cheaply coded with before any fresh plan
// is made: an equal constant, or a covering bucket plan that beats the
// estimate of a fresh bucket plan. Returns the list index or -1.
int quick_reuse(const mcvec<i64>& s, i64 min, i64 max, const Recent& recent) {
  const u64 n = s.size();
  if (min == max) {
    for (u64 i = 0; i < recent.size(); ++i) {
      if (recent[i]->type == 1 && recent[i]->value == min) return static_cast<int>(i);
    }
    return -1;
  }
  if (ZigZag(min) >> 63 != 0) return -1;
  BucketHist hist;
  for (const i64 v : s) hist.add(v);
  u64 entropy = n * lgq(n);
  u64 used = 0;
  for (const u64 c : hist.counts) {
    if (c == 0) continue;
    entropy -= c * lgq(c);
    ++used;
  }
  int best = -1;
  u64 best_cost = 0;
  for (u64 i = 0; i < recent.size(); ++i) {
    const EncRec& e = *recent[i];
    if (e.type != 3 || !writer_covers(e, hist)) continue;
    const u64 cost = (index_bits(i) + count_bits(n, e.count)) * kOneBitCost + bucket_data_cost(e, hist);
    if (best < 0 || cost < best_cost) {
      best = static_cast<int>(i);
      best_cost = cost;
    }
  }
  const u64 fresh = (hist.raw_bits + used + 26) * kOneBitCost + entropy;
  return best >= 0 && fresh >= best_cost ? best : -1;
}

// The exact cost of a fresh plan of modes 1 to 4 on its stream.
u64 fresh_cost(const mcvec<i64>& s, const SPlan& plan, int width, u64 header) {
  u64 cost = header * kOneBitCost;
  if (plan.mode == 4) cost += static_cast<u64>(width) * s.size() * kOneBitCost;
  if (plan.mode == 3) {
    BucketHist hist;
    bucket_hist(s.data(), s.size(), plan, hist);
    cost += hist.raw_bits * kOneBitCost;
    for (int b = plan.lo; b <= plan.hi; ++b) {
      cost += hist.counts[b] * sym_cost(plan.freq[static_cast<u64>(b - plan.lo)], plan.scale);
    }
  }
  if (plan.mode == 2) {
    for (u64 j = 0; j < plan.dict.values.size(); ++j) {
      cost += plan.dict.counts[j] * sym_cost(plan.freq[j], plan.scale);
    }
  }
  return cost;
}

// The recent plan that codes the stream more cheaply than its fresh plan
// (which costs `fresh`), or -1.
int reuse_search(const mcvec<i64>& s, const SPlan& plan, u64 fresh, const Recent& recent) {
  const u64 n = s.size();
  int best = -1;
  u64 best_cost = fresh;
  BucketHist hist;
  bool have_hist = false;
  for (u64 i = 0; i < recent.size(); ++i) {
    const EncRec& e = *recent[i];
    const u64 base = (index_bits(i) + count_bits(n, e.count)) * kOneBitCost;
    if (base >= best_cost) continue;
    bool usable = false;
    u64 cost = base;
    if (e.type == 1) {
      usable = plan.min == plan.max && plan.min == e.value;
    } else if (e.type == 3) {
      if (!have_hist) {
        bucket_hist(s.data(), n, plan, hist);
        have_hist = true;
      }
      usable = writer_covers(e, hist);
      if (usable) cost += bucket_data_cost(e, hist);
    } else if (plan.mode == 1) {
      usable = e.dict.contains(plan.value);
      if (usable) cost += n * e.symcost[e.dict.rank_of(plan.value)];
    } else if (plan.mode == 2) {
      usable = std::all_of(plan.dict.values.begin(), plan.dict.values.end(),
                           [&](i64 v) { return e.dict.contains(v); });
      for (u64 j = 0; usable && j < plan.dict.values.size(); ++j) {
        cost += plan.dict.counts[j] * e.symcost[e.dict.rank_of(plan.dict.values[j])];
      }
    }
    if (usable && cost < best_cost) {
      best = static_cast<int>(i);
      best_cost = cost;
    }
  }
  return best;
}

// The low bits of a bucket-coded value (its zigzag below the top bit).
void put_raw(BW& raw, i64 v) {
  const u64 z = ZigZag(v);
  if (z < 16) return;
  const int length = bitlen(z);
  raw.put64(z & ((u64{1} << (length - 1)) - 1), length - 1);
}

// A stream's symbols with the table that codes them.
struct Coded {
  std::vector<u16> symbols;
  std::shared_ptr<const EncRec> table;
};

// Appends the symbols of a stream under a dictionary or bucket plan.
void code_symbols(const mcvec<i64>& s, std::shared_ptr<const EncRec> table, BW& raw,
                  std::vector<Coded>& coded, u64* size) {
  const u64 n = s.size();
  if (n == 0) return;
  std::vector<u16> symbols(n);
  for (u64 i = 0; i < n; ++i) {
    const i64 v = s.data()[i];
    if (table->type == 2) {
      symbols[i] = static_cast<u16>(table->dict.rank_of(v));
    } else {
      symbols[i] = static_cast<u16>(bucket_of(v) - table->lo);
      put_raw(raw, v);
    }
    *size += table->symcost[symbols[i]];
  }
  coded.push_back({std::move(symbols), std::move(table)});
}

}  // namespace

mcvec<u8> pack_vec(const mcvec<u8>& program, const m2::Streams& streams, u64 raw_size,
                   const mcvec<ExtRoute>* routes, ExtBlocks* ext, mcvec<u64>* sizes) {
  std::vector<u8> header_bytes, raw_bytes;
  BW header(header_bytes);
  BW raw(raw_bytes);
  Recent recent;
  std::vector<Coded> coded;
  if (sizes != nullptr) sizes->assign(streams.size(), 0);
  for (u64 m = 0; m < streams.size(); ++m) {
    check_cancel();
    const mcvec<i64>& s = streams[m];
    const u64 n = s.size();
    if (routes != nullptr && (*routes)[m].coder >= 0) {
      const ExtRoute& r = (*routes)[m];
      header.put(6, 3);
      header.put(static_cast<u64>(r.coder), 1);
      header.put(static_cast<u64>(r.form), 3);
      if (r.form >= 2) header.put(static_cast<u64>(r.width - 1), 3);
      hp_vb(header, n);
      ext_serialize(s, r.form, r.width, (*ext)[static_cast<u64>(r.coder)]);
      continue;
    }
    const u64 header_start = header.bits();
    const u64 raw_start = raw.bits();
    u64 symbol_cost = 0;
    int reuse = -1;
    if (n >= 1 && n <= kQuickReuse && !recent.empty()) {
      const auto [lo, hi] = std::minmax_element(s.begin(), s.end());
      reuse = quick_reuse(s, *lo, *hi, recent);
    }
    SPlan plan;
    int width = 0;
    if (reuse < 0) {
      best_plan(s.data(), n, plan, width);
      if (plan.mode >= 1 && plan.mode <= 4 && !recent.empty()) {
        const u64 hb = static_cast<u64>(hdr_bits(plan, width, false));
        const u64 cost = fresh_cost(s, plan, width, hb);
        if (cost < hb * 4 * kOneBitCost) reuse = reuse_search(s, plan, cost, recent);
      }
    }
    if (reuse >= 0) {
      std::shared_ptr<EncRec> e = recent[static_cast<u64>(reuse)];
      SPlan shared;
      shared.mode = 5;
      shared.count = n;
      shared.recent = reuse;
      shared.recent_mode = e->type;
      shared.same_count = n == e->count;
      hp_plan(header, shared, 0, false);
      e->count = n;
      recent.erase(recent.begin() + reuse);
      recent.insert(recent.begin(), e);
      if (e->type != 1) code_symbols(s, e, raw, coded, &symbol_cost);
    } else {
      hp_plan(header, plan, width, false);
      std::shared_ptr<EncRec> e;
      if (plan.mode >= 1 && plan.mode <= 3) {
        e = remember_plan(plan);
        if (plan.mode == 2) e->dict = std::move(plan.dict);
        recent.insert(recent.begin(), e);
        if (recent.size() > kRecentPlans) recent.pop_back();
      }
      if (plan.mode == 2 || plan.mode == 3) code_symbols(s, e, raw, coded, &symbol_cost);
      if (plan.mode == 4) {
        for (const i64 v : s) raw.put64(static_cast<u64>(v) - static_cast<u64>(plan.min), width);
      }
    }
    if (sizes != nullptr) {
      (*sizes)[m] = (header.bits() - header_start + raw.bits() - raw_start) * kOneBitCost + symbol_cost;
    }
  }
  header.finish();
  raw.finish();

  std::vector<RansStream> rans_streams;
  rans_streams.reserve(coded.size());
  for (const Coded& c : coded) {
    rans_streams.push_back({c.symbols.data(), c.symbols.size(), c.table->freq.data(),
                            c.table->cum.data(), c.table->recip.data(), c.table->scale});
  }
  std::vector<u8> rans;
  rans_encode(rans_streams, rans);

  mcvec<u8> out(kMagic, kMagic + 4);
  put_uv(out, raw_size);
  put_uv(out, program.size());
  out.insert(out.end(), program.begin(), program.end());
  put_uv(out, header_bytes.size());
  put_uv(out, rans.size());
  out.insert(out.end(), header_bytes.begin(), header_bytes.end());
  out.insert(out.end(), rans.begin(), rans.end());
  out.insert(out.end(), raw_bytes.begin(), raw_bytes.end());
  return out;
}

}  // namespace tv

namespace m2 {

mcvec<u8> pack2(const Prog& prog, const Streams& streams, const mcvec<tv::ExtRoute>* routes,
                tv::ExtBlocks* ext, mcvec<u64>* sizes) {
  u64 raw_size = 0;
  for (const Region& r : prog) raw_size += r.len;
  return tv::pack_vec(write_prog(prog), streams, raw_size, routes, ext, sizes);
}

}  // namespace m2
}  // namespace mc
