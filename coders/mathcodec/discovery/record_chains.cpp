// The record chain search of tuple discovery.
#include "coders/mathcodec/discovery/record_chains.h"

#include <vector>

namespace mc::m2 {

namespace {

constexpr u64 kMaxTestLength = 4096;
constexpr u64 kMaxHeaders = 6;

struct Layout {
  u64 h = 0;
  u64 w = 1;
  bool be = false;
  u64 a = 1;
};

// The length field of the record at r, which the caller has checked fits.
u64 length_at(const u8* data, u64 r, const Layout& l) {
  const u8* p = data + r + l.h;
  if (l.w == 1) return p[0];
  return l.be ? (u64{p[0]} << 8) | p[1] : (u64{p[1]} << 8) | p[0];
}

// The end of the record at r, or 0 when its length field does not fit, its
// length is 0 or it ends past n.
u64 record_end(const u8* data, u64 n, u64 r, const Layout& l, u64* length) {
  if (l.h + l.w > n - r) return 0;
  const u64 len = length_at(data, r, l);
  if (len == 0) return 0;
  const u64 size = (l.h + l.w + len + l.a - 1) / l.a * l.a;
  if (size > n - r) return 0;
  *length = len;
  return r + size;
}

u64 header_at(const u8* data, u64 r, u64 h) {
  u64 v = 0;
  for (u64 i = 0; i < h; ++i) v |= u64{data[r + i]} << (8 * i);
  return v;
}

// 48 records in a row from e with lengths 1..4096 and at most six headers.
bool start_passes(const u8* data, u64 n, u64 e, const Layout& l) {
  u64 headers[kMaxHeaders];
  u64 seen = 0;
  u64 r = e;
  for (u64 k = 0; k < kChainTestRecords; ++k) {
    u64 len = 0;
    const u64 next = record_end(data, n, r, l, &len);
    if (next == 0 || len > kMaxTestLength) return false;
    if (l.h > 0) {
      const u64 v = header_at(data, r, l.h);
      u64 i = 0;
      while (i < seen && headers[i] != v) ++i;
      if (i == seen) {
        if (seen == kMaxHeaders) return false;
        headers[seen++] = v;
      }
    }
    r = next;
  }
  return true;
}

// Chain walks of one layout. Walks from different starts often meet at a
// record boundary and go on alike from there, so every boundary passed keeps
// where its chain ends and how many records remain; the results are those
// of walking every start to its end.
class Walker {
 public:
  // Starts a layout's walks over a window of n bytes; the tables are made
  // on the first layout that has starts to follow.
  void next_layout(u64 n) {
    if (stamp_.size() != n) {
      stamp_.assign(n, 0);
      end_.assign(n, 0);
      count_.assign(n, 0);
    }
    ++gen_;
  }

  // The end of the chain from f and its record count.
  void walk(const u8* data, u64 n, u64 f, const Layout& l, u64& end, u64& count) {
    path_.clear();
    u64 r = f;
    end = f;
    count = 0;
    for (;;) {
      if (r < stamp_.size() && stamp_[r] == gen_) {
        end = end_[r];
        count = count_[r];
        break;
      }
      u64 len = 0;
      const u64 next = record_end(data, n, r, l, &len);
      if (next == 0) {
        end = r;
        break;
      }
      path_.push_back(r);
      r = next;
    }
    for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
      ++count;
      stamp_[*it] = gen_;
      end_[*it] = end;
      count_[*it] = count;
    }
  }

 private:
  std::vector<u32> stamp_;
  std::vector<u64> end_;
  std::vector<u64> count_;
  std::vector<u64> path_;
  u32 gen_ = 0;
};

}  // namespace

bool find_chain(const u8* data, u64 n, ChainInfo& info) {
  bool have = false;
  u64 best_len = 0;
  Walker walker;
  mcvec<u64> starts;
  for (u64 h = 0; h <= 8; ++h) {
    for (int form = 0; form < 3; ++form) {
      for (const u64 a : {u64{1}, u64{2}, u64{4}}) {
        const Layout l{h, form == 0 ? u64{1} : u64{2}, form == 2, a};
        starts.clear();
        for (u64 e = 0; e < kChainStarts && starts.size() <= kChainMaxStarts; ++e) {
          if (l.h + l.w > n || e > n - l.h - l.w) break;
          if (start_passes(data, n, e, l)) starts.push_back(e);
        }
        if (starts.size() > kChainMaxStarts) continue;
        walker.next_layout(n);
        for (const u64 f : starts) {
          u64 end = 0;
          u64 count = 0;
          walker.walk(data, n, f, l, end, count);
          const u64 len = end - f;
          const bool better = !have || len > best_len ||
                              (len == best_len && (static_cast<i32>(h) < info.hdr_width ||
                                                   (static_cast<i32>(h) == info.hdr_width && a < info.align)));
          if (!better) continue;
          have = true;
          best_len = len;
          info = {f, end, static_cast<i32>(h), static_cast<i32>(l.w), l.be ? 1 : 0, a, count};
        }
      }
    }
  }
  return have && n > 0 && static_cast<double>(best_len) / static_cast<double>(n) >= 0.9;
}

}  // namespace mc::m2
