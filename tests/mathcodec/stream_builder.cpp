/*
 * Writes stream regions that tv::Src can read back, using the plan the caller picks. Each stream
 * call writes its plan to the header bits at once, and its raw bits or external bytes too, but
 * rANS symbols are only queued until finish() codes them together. Calls must therefore come in
 * the order the streams will be read, with finish() last. A list of recent plans, newest first,
 * lets a later stream name an earlier plan by index.
 */
#include "tests/mathcodec/stream_builder.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "coders/mathcodec/stream/external_forms.h"
#include "coders/mathcodec/stream/frequency_scaling.h"
#include "coders/mathcodec/stream/frequency_tables.h"
#include "coders/mathcodec/stream/plan_choice.h"

namespace mctest {

using mc::SPlan;

// A plan as a later stream may reuse it. Mode 1 needs only `value`; modes 2 and 3 share the
// frequency fields, and map a value to its symbol through `dict` or `lo`. `count` belongs to the
// latest stream that used the plan.
struct StreamBuilder::Entry {
  int mode = 0;
  i64 value = 0;
  u64 count = 0;
  // Bucket plans leave this at 12, so their frequencies sum to 4096.
  int scale = 12;
  int lo = 0;
  int hi = 0;
  mcvec<u32> freq;
  mcvec<u32> cum;
  mcvec<u64> recip;
  std::vector<i64> dict;  // ascending
};

void Container::pad() {
  buffer.clear();
  buffer.insert(buffer.end(), header.begin(), header.end());
  buffer.insert(buffer.end(), rans.begin(), rans.end());
  buffer.insert(buffer.end(), raw.begin(), raw.end());
  buffer.insert(buffer.end(), 64, 0);
}

// Hands out pointers into `buffer` and `ext`, so the container must stay alive and unchanged while
// the source is read. Offsets come from the current region sizes, which match the buffer only
// after pad().
mc::tv::Src Container::source(u64 raw_size) const {
  const u8* h = buffer.data();
  const u8* r = h + header.size();
  const u8* end = r + rans.size() + raw.size();
  return mc::tv::Src(h, header.size(), r, rans.size(), end, end + 64, raw_size,
                     {ext[0].data(), ext[0].size()}, {ext[1].data(), ext[1].size()});
}

// Both bit writers append to vectors inside `out_`, so `out_` must stay declared before them.
StreamBuilder::StreamBuilder() : hdr_(out_.header), raw_(out_.raw) {}

void StreamBuilder::remember(std::shared_ptr<Entry> e) {
  recent_.insert(recent_.begin(), std::move(e));
  if (recent_.size() > mc::kRecentPlans) recent_.pop_back();
}

void StreamBuilder::symbols(std::vector<u16> syms, const Entry& e) {
  if (syms.empty()) return;
  coded_.push_back({std::move(syms), std::make_shared<Entry>(e)});
}

void StreamBuilder::empty() { mc::tv::hp_plan(hdr_, SPlan(), 0, false); }

void StreamBuilder::constant(i64 value, u64 count) {
  SPlan plan;
  plan.mode = 1;
  plan.count = count;
  plan.value = value;
  mc::tv::hp_plan(hdr_, plan, 0, false);
  auto e = std::make_shared<Entry>();
  e->mode = 1;
  e->value = value;
  e->count = count;
  remember(std::move(e));
}

void StreamBuilder::dictionary(const mcvec<i64>& values, int scale) {
  SPlan plan;
  plan.mode = 2;
  plan.count = values.size();
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  if (!plan.dict.build(values.data(), values.size(), *lo, *hi) || plan.dict.values.size() < 2) {
    throw std::invalid_argument("no dictionary of 2 to 65536 values");
  }
  const u64 distinct = plan.dict.values.size();
  std::vector<int> scales;
  if (scale != 0) {
    scales = {scale};
  } else {
    // With 3000 distinct values s0 is 13 and s1 is 15. Below 36000 values only 13 is tried; from
    // there on 15 and 16 are tried as well. With 5000 distinct values only 14 is ever tried.
    const int s0 = distinct <= 2048 ? 12 : distinct <= 4096 ? 13 : distinct <= 8192 ? 14
                   : distinct <= 16384 ? 15 : 16;
    const int s1 = distinct <= 2048 ? 14 : distinct <= 4096 ? 15 : 16;
    for (int s : {s0, s1, 16}) {
      const bool admitted = s == s0 || (values.size() >= 12 * distinct && (s < 16 || s0 <= 13));
      if (admitted && (u64{1} << s) >= distinct &&
          std::find(scales.begin(), scales.end(), s) == scales.end()) {
        scales.push_back(s);
      }
    }
  }
  double best = 1e300;
  int best_scale = 0;
  mcvec<u32> table;
  for (int s : scales) {
    mcvec<u32> t;
    const double c = mc::tv::dict_scale_cost(plan, s, t);
    // Scales are tried in ascending order, so on equal cost the smaller one stays.
    if (c < best) {
      best = c;
      best_scale = s;
      table = t;
    }
  }
  plan.scale = best_scale;
  plan.freq = table;
  mc::tv::hp_plan(hdr_, plan, 0, false);
  auto e = std::make_shared<Entry>();
  e->mode = 2;
  e->count = values.size();
  e->scale = best_scale;
  e->freq = table;
  mc::make_cum(table, e->cum);
  mc::rans_recip(table, e->recip);
  e->dict.assign(plan.dict.values.begin(), plan.dict.values.end());
  std::vector<u16> syms(values.size());
  for (u64 i = 0; i < values.size(); ++i) syms[i] = static_cast<u16>(plan.dict.rank_of(values[i]));
  symbols(std::move(syms), *e);
  remember(std::move(e));
}

// Each value becomes a bucket symbol, counted from the plan's lowest bucket, plus raw bits for
// what the bucket leaves open. `values` must not be empty.
void StreamBuilder::buckets(const mcvec<i64>& values) {
  mc::BucketHist hist;
  for (const i64 v : values) hist.add(v);
  SPlan plan;
  double cost = 0;
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  mc::tv::bucket_plan_cost(hist, plan, cost, values.size(), *lo, *hi);
  mc::tv::hp_plan(hdr_, plan, 0, false);
  auto e = std::make_shared<Entry>();
  e->mode = 3;
  e->count = values.size();
  e->lo = plan.lo;
  e->hi = plan.hi;
  e->freq = plan.freq;
  mc::make_cum(plan.freq, e->cum);
  mc::rans_recip(plan.freq, e->recip);
  std::vector<u16> syms(values.size());
  for (u64 i = 0; i < values.size(); ++i) {
    const i64 v = values[i];
    syms[i] = static_cast<u16>(mc::bucket_of(v) - plan.lo);
    const u64 z = mc::ZigZag(v);
    // Below 16 the bucket alone fixes the value. Above, the bucket implies the top bit and the
    // rest goes out raw: 300 has zigzag 600, ten bits long, so the low nine bits (88) are written.
    if (z >= 16) raw_.put64(z & ((u64{1} << (mc::bitlen(z) - 1)) - 1), mc::bitlen(z) - 1);
  }
  symbols(std::move(syms), *e);
  remember(std::move(e));
}

void StreamBuilder::base_width(const mcvec<i64>& values) {
  SPlan plan;
  plan.mode = 4;
  plan.count = values.size();
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  plan.min = values.empty() ? 0 : *lo;
  // Unsigned subtraction keeps the span right even when it exceeds the i64 range. For -1 to 6 the
  // span is 7 and the width 3; equal values give width 0 and no raw bits.
  const int width = values.empty() ? 0 : mc::bitlen(static_cast<u64>(*hi) - static_cast<u64>(*lo));
  mc::tv::hp_plan(hdr_, plan, width, false);
  for (const i64 v : values) raw_.put64(static_cast<u64>(v) - static_cast<u64>(plan.min), width);
}

// Codes values with a remembered plan, checking that it can express each one. The header is
// written before the check, so after a throw the builder must be discarded.
void StreamBuilder::recent(const mcvec<i64>& values, int index) {
  std::shared_ptr<Entry> e = recent_.at(static_cast<u64>(index));
  SPlan plan;
  plan.mode = 5;
  plan.count = values.size();
  plan.recent = index;
  plan.same_count = values.size() == e->count;
  mc::tv::hp_plan(hdr_, plan, 0, false);
  std::vector<u16> syms(values.size());
  for (u64 i = 0; i < values.size(); ++i) {
    const i64 v = values[i];
    if (e->mode == 1 && v != e->value) throw std::invalid_argument("not the constant");
    if (e->mode == 2) {
      const auto at = std::lower_bound(e->dict.begin(), e->dict.end(), v);
      if (at == e->dict.end() || *at != v) throw std::invalid_argument("not in the dictionary");
      syms[i] = static_cast<u16>(at - e->dict.begin());
    }
    if (e->mode == 3) {
      const int b = mc::bucket_of(v);
      // A symbol of frequency 0 has no room in the rANS table and cannot be coded.
      if (b < e->lo || b > e->hi || e->freq[static_cast<u64>(b - e->lo)] == 0) {
        throw std::invalid_argument("bucket not in the table");
      }
      syms[i] = static_cast<u16>(b - e->lo);
      const u64 z = mc::ZigZag(v);
      if (z >= 16) raw_.put64(z & ((u64{1} << (mc::bitlen(z) - 1)) - 1), mc::bitlen(z) - 1);
    }
  }
  // The reused plan moves to the front with its new count: index 2 of a, b, c gives c, a, b. The
  // reader reorders likewise, so later indexes depend on this.
  recent_.erase(recent_.begin() + index);
  e->count = values.size();
  recent_.insert(recent_.begin(), e);
  if (e->mode != 1) symbols(std::move(syms), *e);
}

void StreamBuilder::external(const mcvec<i64>& values, int block, int form, int width) {
  hdr_.put(6, 3);
  hdr_.put(static_cast<u64>(block), 1);
  hdr_.put(static_cast<u64>(form), 3);
  // Three bits hold width - 1, so widths run from 1 to 8; forms 0 and 1 carry no width.
  if (form >= 2) hdr_.put(static_cast<u64>(width - 1), 3);
  mc::tv::hp_vb(hdr_, values.size());
  mc::tv::ext_serialize(values, form, width, out_.ext[block]);
}

void StreamBuilder::plain(const mcvec<i64>& values) {
  if (values.empty()) return empty();
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  if (*lo == *hi) return constant(*lo, values.size());
  mc::Dict probe;
  probe.limit = 4096;
  if (probe.build(values.data(), values.size(), *lo, *hi)) return dictionary(values);
  buckets(values);
}

Container StreamBuilder::finish() {
  hdr_.finish();
  raw_.finish();
  std::vector<mc::RansStream> streams;
  for (const Coded& c : coded_) {
    // These are pointers into `coded_`, which must not change until rans_encode returns.
    streams.push_back({c.syms.data(), c.syms.size(), c.table->freq.data(), c.table->cum.data(),
                       c.table->recip.data(), c.table->scale});
  }
  mc::rans_encode(streams, out_.rans);
  out_.pad();
  return out_;
}

}  // namespace mctest
