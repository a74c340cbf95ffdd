#include "core/container/reed_solomon.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/common/parallel_for.h"

// The code: for data_count k and parity_count p, let M be the power of two
// >= p, C = ceil(k / M) and N the power of two >= (C + 1) x M. Position u of
// the transform is the field point w(u) = the sum of the Cantor basis
// elements v_i for the set bits of u (so w(u ^ v) = w(u) + w(v)). Parity
// occupies positions 0 .. M - 1 (only the first p are kept), data shard d
// position M + d, and every other position below N holds zero. The codeword
// is the evaluation of one polynomial of degree < N - M at all N positions:
// encoding sums the novel-basis coefficients of each M-sized data coset
// (their sum is the polynomial's top M coefficients, which must vanish) and
// evaluates that sum on the parity coset. Decoding multiplies the known
// values by the erasure locator L(x), transforms, takes the formal
// derivative and evaluates: at an erased point e, (F L)'(e) = F(e) L'(e).

namespace mkav::rs {

namespace {

constexpr u32 kPoly = 0x1002D;  // x^16 + x^5 + x^3 + x^2 + 1, primitive
constexpr u32 kOrder = 65535;
constexpr u64 kMaxPoints = 65536;

struct Field {
  u16 exp[2 * kOrder + 1];
  u16 log[65536];
  u16 omega[65536];      // w(u)
  u16 log_omega[65536];  // log w(u); 0 for u = 0 (gives L'(e) in the locator)
  // Per constant t: for each nibble position q of an element, the product
  // t x (nibble << 4q), low bytes then high bytes: 8 tables of 16.
  alignas(64) u8 nibble[65536][128];
};

Field* g_field = nullptr;
std::atomic<bool> g_ready{false};

u16 Mul(const Field& f, u16 a, u16 b) {
  if (a == 0 || b == 0) return 0;
  return f.exp[f.log[a] + f.log[b]];
}

bool BuildField(Field& f) {
  u32 x = 1;
  for (u32 i = 0; i < kOrder; ++i) {
    f.exp[i] = static_cast<u16>(x);
    f.exp[i + kOrder] = static_cast<u16>(x);
    f.log[x] = static_cast<u16>(i);
    x <<= 1;
    if (x & 0x10000) x ^= kPoly;
  }
  f.exp[2 * kOrder] = f.exp[0];
  f.log[0] = 0;
  // Cantor basis: v0 = 1, v(i)^2 + v(i) = v(i-1).
  u16 basis[16] = {1};
  for (int i = 1; i < 16; ++i) {
    bool found = false;
    for (u32 c = 2; c < 65536 && !found; ++c) {
      const u16 e = static_cast<u16>(c);
      if ((Mul(f, e, e) ^ e) == basis[i - 1]) {
        basis[i] = e;
        found = true;
      }
    }
    if (!found) return false;
  }
  for (u32 u = 0; u < 65536; ++u) {
    u16 w = 0;
    for (int i = 0; i < 16; ++i) {
      if (u >> i & 1) w ^= basis[i];
    }
    f.omega[u] = w;
    f.log_omega[u] = u == 0 ? 0 : f.log[w];
  }
  for (u32 t = 0; t < 65536; ++t) {
    for (int q = 0; q < 4; ++q) {
      for (u32 n = 0; n < 16; ++n) {
        const u16 p = Mul(f, static_cast<u16>(t), static_cast<u16>(n << (4 * q)));
        f.nibble[t][q * 16 + n] = static_cast<u8>(p);
        f.nibble[t][64 + q * 16 + n] = static_cast<u8>(p >> 8);
      }
    }
  }
  return true;
}

// t x the 32 elements in (lo, hi), by nibble lookups.
struct MulTable {
  __m256i lo[4], hi[4];
  explicit MulTable(u16 t) {
    const u8* table = g_field->nibble[t];
    for (int q = 0; q < 4; ++q) {
      lo[q] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table + 16 * q)));
      hi[q] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table + 64 + 16 * q)));
    }
  }
  void Times(__m256i lo_in, __m256i hi_in, __m256i* lo_out, __m256i* hi_out) const {
    const __m256i mask = _mm256_set1_epi8(0x0f);
    const __m256i n0 = _mm256_and_si256(lo_in, mask);
    const __m256i n1 = _mm256_and_si256(_mm256_srli_epi64(lo_in, 4), mask);
    const __m256i n2 = _mm256_and_si256(hi_in, mask);
    const __m256i n3 = _mm256_and_si256(_mm256_srli_epi64(hi_in, 4), mask);
    *lo_out = _mm256_xor_si256(_mm256_xor_si256(_mm256_shuffle_epi8(lo[0], n0), _mm256_shuffle_epi8(lo[1], n1)),
                               _mm256_xor_si256(_mm256_shuffle_epi8(lo[2], n2), _mm256_shuffle_epi8(lo[3], n3)));
    *hi_out = _mm256_xor_si256(_mm256_xor_si256(_mm256_shuffle_epi8(hi[0], n0), _mm256_shuffle_epi8(hi[1], n1)),
                               _mm256_xor_si256(_mm256_shuffle_epi8(hi[2], n2), _mm256_shuffle_epi8(hi[3], n3)));
  }
};

inline __m256i Load(const u8* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void Store(u8* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// dst = t x src over `bytes` (a multiple of 64).
void MulShard(u8* dst, const u8* src, u16 t, u64 bytes) {
  const MulTable m(t);
  for (u64 i = 0; i < bytes; i += 64) {
    __m256i lo, hi;
    m.Times(Load(src + i), Load(src + i + 32), &lo, &hi);
    Store(dst + i, lo);
    Store(dst + i + 32, hi);
  }
}

void XorShard(u8* dst, const u8* src, u64 bytes) {
  for (u64 i = 0; i < bytes; i += 32) Store(dst + i, _mm256_xor_si256(Load(dst + i), Load(src + i)));
}

// Forward butterfly: a += t b; b += a.
void FftButterfly(u8* a, u8* b, u16 t, u64 bytes) {
  if (t == 0) {
    XorShard(b, a, bytes);
    return;
  }
  const MulTable m(t);
  for (u64 i = 0; i < bytes; i += 64) {
    const __m256i blo = Load(b + i), bhi = Load(b + i + 32);
    __m256i plo, phi;
    m.Times(blo, bhi, &plo, &phi);
    const __m256i alo = _mm256_xor_si256(Load(a + i), plo);
    const __m256i ahi = _mm256_xor_si256(Load(a + i + 32), phi);
    Store(a + i, alo);
    Store(a + i + 32, ahi);
    Store(b + i, _mm256_xor_si256(blo, alo));
    Store(b + i + 32, _mm256_xor_si256(bhi, ahi));
  }
}

// Inverse butterfly: b += a; a += t b.
void IfftButterfly(u8* a, u8* b, u16 t, u64 bytes) {
  XorShard(b, a, bytes);
  if (t == 0) return;
  const MulTable m(t);
  for (u64 i = 0; i < bytes; i += 64) {
    __m256i plo, phi;
    m.Times(Load(b + i), Load(b + i + 32), &plo, &phi);
    Store(a + i, _mm256_xor_si256(Load(a + i), plo));
    Store(a + i + 32, _mm256_xor_si256(Load(a + i + 32), phi));
  }
}

int Log2(u64 n) { return 63 - __builtin_clzll(n); }
u64 NextPow2(u64 n) { return n <= 1 ? 1 : u64{1} << (64 - __builtin_clzll(n - 1)); }

// One column slice of the shards of one transform: bytes [at, at + bytes)
// of every shard. Columns never mix, so the slices of a shard set can be
// coded apart.
struct Slice {
  u8* const* s;
  u64 bytes;
  u64 at = 0;
  u8* operator[](u64 i) const { return s[i] + at; }
};

// `live[j]` counts the positions below j that matter (nonzero inputs for the
// inverse transform, wanted outputs for the forward one): blocks without
// any are skipped.
bool Any(const std::vector<u32>& live, u64 from, u64 to) { return live[to] != live[from]; }

// Coefficients -> values at w(beta + u) for u in [j, j + size); `live`
// marks wanted outputs. Depth first, so that once a block fits in cache all
// its lower layers run there.
void Fft(const Slice& x, u64 j, u64 size, u64 beta, const std::vector<u32>& live) {
  if (size < 2 || !Any(live, j, j + size)) return;
  const u64 half = size / 2;
  const u16 t = g_field->omega[(j + beta) >> Log2(half)];
  for (u64 k = 0; k < half; ++k) FftButterfly(x[j + k], x[j + half + k], t, x.bytes);
  Fft(x, j, half, beta, live);
  Fft(x, j + half, half, beta, live);
}

// Values at w(beta + u) for u in [j, j + size) -> coefficients; `live`
// marks nonzero inputs. Positions without live inputs below them are never
// read (their memory may hold anything): a butterfly with one dead half
// takes the shortcut for a zero there.
void Ifft(const Slice& x, u64 j, u64 size, u64 beta, const std::vector<u32>& live) {
  if (size < 2) return;
  const u64 half = size / 2;
  const bool low = Any(live, j, j + half), high = Any(live, j + half, j + size);
  if (!low && !high) return;
  Ifft(x, j, half, beta, live);
  Ifft(x, j + half, half, beta, live);
  const u16 t = g_field->omega[(j + beta) >> Log2(half)];
  for (u64 k = 0; k < half; ++k) {
    u8* a = x[j + k];
    u8* b = x[j + half + k];
    if (low && high) {
      IfftButterfly(a, b, t, x.bytes);
    } else if (low) {  // b = 0: b' = a, a' = (1 + t) a
      std::memcpy(b, a, x.bytes);
      MulShard(a, a, t ^ 1, x.bytes);
    } else {  // a = 0: b' = b, a' = t b
      MulShard(a, b, t, x.bytes);
    }
  }
}

// Formal derivative in the novel basis over a Cantor basis: every basis
// polynomial's derivative is 1, so coefficient i gathers i + 2^l for each
// clear bit l of i. Grouped by runs: for each i with lowest set bit w, the
// w coefficients below i gather the w from i up. In ascending i every run is
// read before it is replaced, and the order is depth first, so that short
// runs work in cache.
void Derivative(const Slice& x, u64 n) {
  for (u64 i = 1; i < n; ++i) {
    const u64 w = i & (~i + 1);
    for (u64 k = 0; k < w; ++k) XorShard(x[i - w + k], x[i + k], x.bytes);
  }
}

std::vector<u32> Prefix(const std::vector<u8>& marks) {
  std::vector<u32> live(marks.size() + 1, 0);
  for (size_t i = 0; i < marks.size(); ++i) live[i + 1] = live[i] + marks[i];
  return live;
}

struct Shape {
  u64 m = 0;  // parity coset size
  u64 c = 0;  // data cosets
  u64 n = 0;  // transform points
};

bool MakeShape(u64 data_count, u64 parity_count, Shape* shape) {
  if (data_count == 0 || parity_count == 0 || parity_count > data_count) return false;
  shape->m = NextPow2(parity_count);
  shape->c = (data_count + shape->m - 1) / shape->m;
  shape->n = NextPow2((shape->c + 1) * shape->m);
  return shape->n <= kMaxPoints;
}

// The erasure locator over all n points, as logarithms: at a point not in
// `erased`, log L(w(u)); at an erased point, log L'(w(u)). L(w(u)) is the
// product of w(u ^ e) over erased e, an XOR convolution of the erasure
// indicator with log w, done with the Walsh-Hadamard transform mod 65535.
std::vector<u32> LocatorLogs(const std::vector<u8>& erased) {
  const u64 n = erased.size();
  std::vector<u32> a(n), b(n);
  for (u64 u = 0; u < n; ++u) {
    a[u] = erased[u];
    b[u] = g_field->log_omega[u];
  }
  auto wht = [n](std::vector<u32>& v) {
    for (u64 half = 1; half < n; half <<= 1) {
      for (u64 j = 0; j < n; j += 2 * half) {
        for (u64 k = j; k < j + half; ++k) {
          const u32 x = v[k], y = v[k + half];
          v[k] = (x + y) % kOrder;
          v[k + half] = (x + kOrder - y) % kOrder;
        }
      }
    }
  };
  wht(a);
  wht(b);
  for (u64 u = 0; u < n; ++u) a[u] = static_cast<u32>(u64{a[u]} * b[u] % kOrder);
  wht(a);
  // Divide by n = 2^r: 2^16 = 1 mod 65535, so 1/2^r = 2^(16 - r).
  const u64 inverse = (u64{1} << (16 - Log2(n))) % kOrder;
  for (u64 u = 0; u < n; ++u) a[u] = static_cast<u32>(a[u] * inverse % kOrder);
  return a;
}

// Runs body(at, bytes) over column slices that cover [0, shard_bytes) on up
// to `threads` threads. A slice is at least 256 bytes, so that a butterfly's
// table setup stays small beside its work, and there are up to twice as many
// slices as threads, so that a thread the system holds back leaves its
// share to the others.
void InColumns(u64 shard_bytes, int threads, const std::function<void(u64, u64)>& body) {
  const u64 columns = shard_bytes / 64;
  const u64 wanted = threads <= 1 ? 1 : 2 * static_cast<u64>(threads);
  const u64 slices = std::clamp<u64>(columns / 4, 1, wanted);
  const u64 per_slice = (columns + slices - 1) / slices;
  const u64 count = (columns + per_slice - 1) / per_slice;
  ParallelFor(count, threads, [&](u64 i) {
    const u64 first = i * per_slice;
    body(64 * first, 64 * (std::min(columns, first + per_slice) - first));
    return true;
  });
}

}  // namespace

bool Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!__builtin_cpu_supports("avx2")) return;
    auto field = std::make_unique<Field>();
    if (!BuildField(*field)) return;
    g_field = field.release();  // lives for the process
    g_ready = true;
  });
  return g_ready.load();
}

u64 EncodeWorkCount(u64 data_count, u64 parity_count) {
  Shape shape;
  if (!MakeShape(data_count, parity_count, &shape)) return 0;
  return shape.c > 1 ? 2 * shape.m : shape.m;
}

u64 DecodeWorkCount(u64 data_count, u64 parity_count) {
  Shape shape;
  if (!MakeShape(data_count, parity_count, &shape)) return 0;
  return shape.n;
}

Result Encode(u64 shard_bytes, u64 data_count, u64 parity_count, u64 work_count, const void* const* data,
              void* const* work, int threads) {
  if (!g_ready) return kNotInitialised;
  if (shard_bytes == 0 || shard_bytes % 64 != 0) return kInvalidSize;
  Shape shape;
  if (!MakeShape(data_count, parity_count, &shape) || work_count < EncodeWorkCount(data_count, parity_count)) {
    return kInvalidCounts;
  }
  if (data == nullptr || work == nullptr) return kInvalidInput;
  for (u64 i = 0; i < data_count; ++i) {
    if (data[i] == nullptr) return kInvalidInput;
  }
  for (u64 i = 0; i < work_count; ++i) {
    if (work[i] == nullptr) return kInvalidInput;
  }
  const u64 m = shape.m;
  auto shards = reinterpret_cast<u8* const*>(work);
  std::vector<u8> wanted(m, 0);
  std::fill(wanted.begin(), wanted.begin() + static_cast<std::ptrdiff_t>(parity_count), 1);
  const std::vector<u32> wanted_live = Prefix(wanted);
  // Which positions of a data coset hold a shard: all of them but in the
  // last coset.
  const u64 last_count = data_count - (shape.c - 1) * m;
  std::vector<u8> present(m, 1);
  const std::vector<u32> full_live = Prefix(present);
  std::fill(present.begin() + static_cast<std::ptrdiff_t>(last_count), present.end(), 0);
  const std::vector<u32> last_live = Prefix(present);
  InColumns(shard_bytes, threads, [&](u64 at, u64 bytes) {
    const Slice sum{shards, bytes, at};
    const Slice temp{shards + m, bytes, at};
    for (u64 c = 0; c < shape.c; ++c) {
      const Slice& x = c == 0 ? sum : temp;
      const u64 first = c * m;
      const u64 count = std::min(m, data_count - first);
      for (u64 i = 0; i < count; ++i) std::memcpy(x[i], static_cast<const u8*>(data[first + i]) + at, bytes);
      Ifft(x, 0, m, (c + 1) * m, c + 1 < shape.c ? full_live : last_live);
      if (c > 0) {
        for (u64 i = 0; i < m; ++i) XorShard(sum[i], temp[i], bytes);
      }
    }
    Fft(sum, 0, m, 0, wanted_live);
  });
  return kSuccess;
}

Result Decode(u64 shard_bytes, u64 data_count, u64 parity_count, u64 work_count, const void* const* data,
              const void* const* parity, void* const* work, int threads) {
  if (!g_ready) return kNotInitialised;
  if (shard_bytes == 0 || shard_bytes % 64 != 0) return kInvalidSize;
  Shape shape;
  if (!MakeShape(data_count, parity_count, &shape) || work_count < shape.n) return kInvalidCounts;
  if (data == nullptr || parity == nullptr || work == nullptr) return kInvalidInput;
  for (u64 i = 0; i < work_count; ++i) {
    if (work[i] == nullptr) return kInvalidInput;
  }
  u64 lost_data = 0, kept_parity = 0;
  for (u64 i = 0; i < data_count; ++i) lost_data += data[i] == nullptr;
  for (u64 i = 0; i < parity_count; ++i) kept_parity += parity[i] != nullptr;
  if (lost_data == 0) return kSuccess;
  if (lost_data > kept_parity) return kNeedMoreData;

  const u64 m = shape.m, n = shape.n;
  std::vector<u8> erased(n, 0), known(n, 0), wanted(n, 0);
  for (u64 u = 0; u < m; ++u) {
    erased[u] = u >= parity_count || parity[u] == nullptr;
    known[u] = !erased[u];
  }
  for (u64 d = 0; d < data_count; ++d) {
    erased[m + d] = data[d] == nullptr;
    known[m + d] = !erased[m + d];
    wanted[m + d] = erased[m + d];
  }
  const std::vector<u32> logs = LocatorLogs(erased);
  const std::vector<u32> known_live = Prefix(known);
  const std::vector<u32> wanted_live = Prefix(wanted);
  auto source = [&](u64 u) -> const u8* {
    return static_cast<const u8*>(u < m ? parity[u] : data[u - m]);
  };

  InColumns(shard_bytes, threads, [&](u64 at, u64 bytes) {
    const Slice x{reinterpret_cast<u8* const*>(work), bytes, at};
    for (u64 u = 0; u < n; ++u) {
      if (known[u]) MulShard(x[u], source(u) + at, g_field->exp[logs[u]], bytes);
    }
    Ifft(x, 0, n, 0, known_live);
    Derivative(x, n);
    Fft(x, 0, n, 0, wanted_live);
    // F(e) = (F L)'(e) / L'(e); data shard d moves from position m + d to
    // work buffer d, ascending, so no position is overwritten before use.
    for (u64 d = 0; d < data_count; ++d) {
      if (wanted[m + d]) MulShard(x[d], x[m + d], g_field->exp[kOrder - logs[m + d]], bytes);
    }
  });
  return kSuccess;
}

}  // namespace mkav::rs
