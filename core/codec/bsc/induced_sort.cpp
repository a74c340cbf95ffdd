#include "core/codec/bsc/induced_sort.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "core/codec/bsc/cancel.h"

namespace mkav::bsc {

namespace {

// Suffix numbers in the work array. The sign marks a suffix whose left
// neighbour is to be placed by the other induction pass: a negative entry ~q
// in the L pass (its neighbour is S-type), a positive one in the S pass (its
// neighbour is L-type, so it is an LMS suffix). 0 is an empty slot or suffix
// 0, which places nothing.
using Index = i32;

// How far ahead the induction passes prefetch the text at the suffix they
// will meet: the text is read in suffix order, at random.
constexpr u32 kAhead = 32;

// The suffix number of an entry, whatever its mark.
inline u32 Suffix(Index v) { return static_cast<u32>(v < 0 ? ~v : v); }

template <class C>
void PrefetchBefore(const C* s, Index v) {
  const u32 q = Suffix(v);
  __builtin_prefetch(s + (q >= 2 ? q - 2 : 0));
}

// Bucket bounds of one level's alphabet, made from the symbol counts when
// those are kept (the text's always, a reduced string's when there is room)
// and from a new count of s otherwise.
template <class C>
struct Buckets {
  const C* s;
  u32 n;
  u32 k;
  u32* bound;
  const u32* counts;  // null: count again

  void Count() {
    if (counts != nullptr) {
      std::memcpy(bound, counts, sizeof(u32) * k);
      return;
    }
    std::fill(bound, bound + k, 0u);
    for (u32 i = 0; i < n; ++i) ++bound[s[i]];
  }
  // bound[c] = first slot of c's bucket.
  u32* Heads() {
    Count();
    u32 sum = 0;
    for (u32 c = 0; c < k; ++c) sum += std::exchange(bound[c], sum);
    return bound;
  }
  // bound[c] = one past the last slot of c's bucket.
  u32* Tails() {
    Count();
    u32 sum = 0;
    for (u32 c = 0; c < k; ++c) bound[c] = sum += bound[c];
    return bound;
  }
};

// Calls f(p) for every LMS position p (S-type, its left neighbour L-type),
// from the last to the first. Position n-1 is L-type: the end marker sorts
// below every symbol. The types follow no pattern a branch predictor could
// learn, so each batch of positions is classified without branches first.
template <class C, class F>
void ForEachLms(const C* s, u32 n, F&& f) {
  constexpr u32 kBatch = 1024;
  u32 found[kBatch];
  u32 next_s = 0;
  for (u32 end = n - 1; end > 0;) {
    const u32 begin = end > kBatch ? end - kBatch : 0;
    u32 k = 0;
    for (u32 i = end; i-- > begin;) {
      const u32 is_s = (s[i] < s[i + 1]) | ((s[i] == s[i + 1]) & next_s);
      found[k] = i + 1;
      k += next_s & (is_s ^ 1);
      next_s = is_s;
    }
    for (u32 j = 0; j < k; ++j) f(found[j]);
    end = begin;
  }
}

// The entry for suffix q placed by the L pass (q is L-type): negative when
// its left neighbour is S-type.
template <class C>
Index LEntry(const C* s, u32 q) {
  return q > 0 && s[q - 1] < s[q] ? ~static_cast<Index>(q) : static_cast<Index>(q);
}

// The entry for suffix q placed by the S pass (q is S-type): negative when
// its left neighbour is S-type too.
template <class C>
Index SEntry(const C* s, u32 q) {
  return q > 0 && s[q - 1] <= s[q] ? ~static_cast<Index>(q) : static_cast<Index>(q);
}

// Places the L-type suffixes, left to right, from the end marker's row and
// the positive entries. kClear empties each slot it induced from (for the
// LMS-substring sort, where only LMS entries are to remain).
template <bool kClear, class C>
void InduceL(const C* s, u32 n, Index* sa, u32* head) {
  sa[head[s[n - 1]]++] = LEntry(s, n - 1);
  for (u32 i = 0; i < n; ++i) {
    if (i + kAhead < n) PrefetchBefore(s, sa[i + kAhead]);
    const Index v = sa[i];
    if (v <= 0) continue;
    const u32 q = static_cast<u32>(v) - 1;
    sa[head[s[q]]++] = LEntry(s, q);
    if (kClear) sa[i] = 0;
  }
}

// Places the S-type suffixes, right to left, from the negative entries.
// kRestore leaves every slot holding its plain suffix number.
template <bool kRestore, class C>
void InduceS(const C* s, u32 n, Index* sa, u32* tail) {
  for (u32 i = n; i-- > 0;) {
    if (i >= kAhead) PrefetchBefore(s, sa[i - kAhead]);
    const Index v = sa[i];
    if (v >= 0) continue;
    const u32 q = static_cast<u32>(~v) - 1;
    sa[--tail[s[q]]] = SEntry(s, q);
    if (kRestore) sa[i] = static_cast<Index>(q + 1);
  }
}

// What the text level reports besides the column: the rows of the suffixes
// at multiples of `stretch`.
struct Column {
  u32 stretch;
  u32* rows;
};

// The text level's S pass, which also reads off the column: row r's byte
// goes to byte 3n + r - 1 of the work array, which lies in slot
// (3n + r - 1) / 4 >= r - 1, a slot the right-to-left pass has already read.
void InduceSColumn(const u8* t, u32 n, Index* sa, u32* tail, const Column& out) {
  u8* column = reinterpret_cast<u8*>(sa) + 3 * u64{n};
  // q is a multiple of the stretch exactly when q * m <= m - 1, all modulo
  // 2^64 (Lemire, Kaser and Kurz, "Faster remainder by direct computation",
  // 2019); a stretch of 1 gives m = 0 and every q.
  const u64 m = kAllOnes / out.stretch + 1;
  for (u32 i = n; i-- > 0;) {
    if (i >= kAhead) PrefetchBefore(t, sa[i - kAhead]);
    const Index v = sa[i];
    const u32 q = Suffix(v);
    if (v < 0) sa[--tail[t[q - 1]]] = SEntry(t, q - 1);
    if (u64{q} * m <= m - 1) out.rows[q / out.stretch] = i + 1;
    column[i] = t[q - (q > 0)];
  }
}

// Whether the LMS substrings at a and b (lengths la, lb, each including the
// next LMS symbol) are equal. The last one runs into the end marker and
// equals no other.
template <class C>
bool SameSubstring(const C* s, u32 n, u32 a, u32 la, u32 b, u32 lb) {
  if (la != lb || a + la > n || b + lb > n) return false;
  if constexpr (std::is_same_v<C, u8>) {
    // Eight bytes at a time while both loads stay inside the text.
    const u32 far = std::max(a, b);
    u32 i = 0;
    for (; far + i + 8 <= n; i += 8) {
      u64 x, y;
      std::memcpy(&x, s + a + i, 8);
      std::memcpy(&y, s + b + i, 8);
      const u32 left = la - i;
      if (left < 8) return ((x ^ y) << (64 - 8 * left)) == 0;
      if (x != y) return false;
      if (left == 8) return true;
    }
    return std::memcmp(s + a + i, s + b + i, la - i) == 0;
  } else {
    return std::equal(s + a, s + a + la, s + b);
  }
}

// Names the sorted LMS substrings in sa[0..n1) by rank (equal ones alike)
// and writes the reduced string, the names in text order, to sa[n-n1..n).
// Returns the number of names.
template <class C>
u32 NameLms(const C* s, u32 n, Index* sa, u32 n1) {
  // Each LMS substring's length at n1 + p/2: LMS positions are at least 2
  // apart and n1 <= (n-1)/2, so the slots are distinct and within sa.
  std::fill(sa + n1, sa + n, 0);
  u32 next = n;
  ForEachLms(s, n, [&](u32 p) {
    sa[n1 + p / 2] = static_cast<Index>(next - p + 1);
    next = p;
  });
  u32 names = 0, previous = 0, previous_length = 0;
  for (u32 i = 0; i < n1; ++i) {
    if (i + kAhead < n1) {
      const u32 ahead = static_cast<u32>(sa[i + kAhead]);
      __builtin_prefetch(sa + n1 + ahead / 2);
      __builtin_prefetch(s + ahead);
    }
    const u32 p = static_cast<u32>(sa[i]);
    const u32 length = static_cast<u32>(sa[n1 + p / 2]);
    if (i == 0 || !SameSubstring(s, n, previous, previous_length, p, length)) ++names;
    sa[n1 + p / 2] = static_cast<Index>(names);
    previous = p;
    previous_length = length;
  }
  // Compacted without branches (empty and named slots alternate at random):
  // a write into an empty slot's place is overwritten by the next name, and
  // the last one lands below the reduced string, in free space.
  u32 at = n;
  for (u32 i = n1 + (n - 1) / 2 + 1; i-- > n1;) {
    const Index v = sa[i];
    sa[at - 1] = v - 1;
    at -= v != 0;
  }
  return names;
}

template <class C>
bool SortLevel(const C* s, u32 n, Buckets<C> b, Index* sa, const Column* column,
               const std::atomic<bool>* cancel, ProgressShare* share);

// The parts of a level's sorting its five steps take, in tenths: the passes
// over the level and, third, the sort of its LMS suffixes, whose reduced
// level takes most of the time (measured on text).
constexpr u64 kStepTenths[] = {1, 1, 6, 1, 1};

// Sorts the LMS suffixes: their positions end up in sa[0..n1) in order,
// `share` (may be null) reported as the reduced level's passes end.
template <class C>
bool SortLms(const C* s, u32 n, Index* sa, u32 n1, const std::atomic<bool>* cancel,
             ProgressShare* share) {
  const u32 names = NameLms(s, n, sa, n1);
  Index* reduced = sa + n - n1;
  if (names < n1) {
    // The reduced level's buckets go between its array and its string when
    // they fit (nearly always: long LMS substrings leave room), with their
    // counts beside them when those fit too.
    std::unique_ptr<u32[]> own;
    u32* bound = reinterpret_cast<u32*>(sa + n1);
    const u64 room = n - 2 * n1;
    if (names > room) {
      own.reset(new (std::nothrow) u32[names]);
      if (!own) return false;
      bound = own.get();
    }
    Buckets<Index> rb{reduced, n1, names, bound, nullptr};
    if (2 * u64{names} <= room) {
      u32* counts = bound + names;
      std::fill(counts, counts + names, 0u);
      for (u32 i = 0; i < n1; ++i) ++counts[reduced[i]];
      rb.counts = counts;
    }
    if (!SortLevel(static_cast<const Index*>(reduced), n1, rb, sa, nullptr, cancel, share)) {
      return false;
    }
  } else {
    for (u32 i = 0; i < n1; ++i) sa[reduced[i]] = static_cast<Index>(i);
  }
  // The reduced string's suffix i starts at the i-th LMS position.
  u32 at = n;
  ForEachLms(s, n, [&](u32 p) { sa[--at] = static_cast<Index>(p); });
  for (u32 i = 0; i < n1; ++i) {
    if (i + kAhead < n1) __builtin_prefetch(reduced + sa[i + kAhead]);
    sa[i] = reduced[sa[i]];
  }
  return true;
}

// Sorts the suffixes of s[0..n) into sa (inner levels) or, for the text
// (column not null), emits the transform's column. The cancel flag is looked
// at between the passes over the level; false when it is set. `share` (may
// be null) is reported as the level's steps end, the reduced level's part
// by that level's own steps.
template <class C>
bool SortLevel(const C* s, u32 n, Buckets<C> b, Index* sa, const Column* column,
               const std::atomic<bool>* cancel, ProgressShare* share) {
  u64 tenths = 0;
  const auto passed = [&](int step) {
    tenths += kStepTenths[step - 1];
    if (share != nullptr) share->Reached(tenths, 10);
  };
  ProgressShare reduced;
  if (share != nullptr) reduced = {share->progress, share->bytes * kStepTenths[2] / 10};
  // Stage 1: sort the LMS substrings by inducing from the LMS positions.
  std::fill(sa, sa + n, 0);
  u32* tail = b.Tails();
  u32 n1 = 0;
  ForEachLms(s, n, [&](u32 p) {
    sa[--tail[s[p]]] = static_cast<Index>(p);
    ++n1;
  });
  InduceL<true>(s, n, sa, b.Heads());
  passed(1);
  if (CancelSet(cancel)) return false;
  InduceS<false>(s, n, sa, b.Tails());
  passed(2);
  if (CancelSet(cancel)) return false;
  for (u32 i = 0, k = 0; i < n; ++i) {
    const Index v = sa[i];
    sa[k] = v;
    k += v > 0;
  }
  // Stage 2: the sorted LMS suffixes, then all suffixes induced from them.
  ProgressShare* inner = share != nullptr ? &reduced : nullptr;
  if ((n1 > 0 && !SortLms(s, n, sa, n1, cancel, inner)) || CancelSet(cancel)) return false;
  if (share != nullptr) share->reported += reduced.reported;
  passed(3);
  std::fill(sa + n1, sa + n, 0);
  tail = b.Tails();
  for (u32 i = n1; i-- > 0;) {
    if (i >= kAhead) __builtin_prefetch(s + sa[i - kAhead]);
    const Index p = sa[i];
    sa[i] = 0;
    sa[--tail[s[p]]] = p;
  }
  InduceL<false>(s, n, sa, b.Heads());
  passed(4);
  if (CancelSet(cancel)) return false;
  if constexpr (std::is_same_v<C, u8>) {
    InduceSColumn(s, n, sa, b.Tails(), *column);
  } else {
    InduceS<true>(s, n, sa, b.Tails());
  }
  passed(5);
  return true;
}

}  // namespace

bool InducedBwt(u8* data, u32 n, u32 stretch, u32* rows, u32* work,
                const std::atomic<bool>* cancel, ProgressShare* share) {
  u32 counts[256] = {}, bound[256];
  for (u32 i = 0; i < n; ++i) ++counts[data[i]];
  Index* sa = reinterpret_cast<Index*>(work);
  const Column column{stretch, rows};
  const Buckets<u8> buckets{data, n, 256, bound, counts};
  if (!SortLevel<u8>(data, n, buckets, sa, &column, cancel, share)) {
    return false;
  }
  // Row 0 is the end marker's suffix, whose byte is the last; the primary
  // row (the whole block's suffix) stands for the end marker and is left out.
  const u8* col = reinterpret_cast<const u8*>(work) + 3 * u64{n};
  const u8 last = data[n - 1];
  const u32 primary = rows[0];
  std::memcpy(data + 1, col, primary - 1);
  std::memcpy(data + primary, col + primary, n - primary);
  data[0] = last;
  return true;
}

}  // namespace mkav::bsc
