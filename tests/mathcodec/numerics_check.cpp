/*
 * Draws random operands and decimal texts from a seeded generator, runs the soft float and
 * conversion functions on them, and compares the outcome with SSE instructions or the standard
 * library. Operands supplies the binary64 patterns, the Hw functions give the processor's answers,
 * and Mismatches gathers the disagreements that a Compare function returns as text. Results are
 * compared as bit patterns or exact characters, so a different NaN payload or sign of zero counts
 * as a mismatch. In one build, the same seed and count repeat the same run.
 */
#include "tests/mathcodec/numerics_check.h"

#include <bit>
#include <charconv>
#include <cstdio>
#include <random>

#include "coders/mathcodec/numerics/decimal_conversion.h"
#include "coders/mathcodec/numerics/soft_float.h"

namespace mctest {

namespace {

using mkav::u32;
using mkav::u64;

// The processor's own results. The operand order is fixed in assembly: with
// two NaN operands x86 returns the first, and a compiler may swap the
// operands of a + b.
u64 HwAdd(u64 a, u64 b) {
  double x = std::bit_cast<double>(a);
  const double y = std::bit_cast<double>(b);
  // "+x" makes x both the first operand and the destination, so when a and b are both NaNs the
  // result carries a's payload.
  asm("addsd %1, %0" : "+x"(x) : "x"(y));
  return std::bit_cast<u64>(x);
}

u64 HwMul(u64 a, u64 b) {
  double x = std::bit_cast<double>(a);
  const double y = std::bit_cast<double>(b);
  asm("mulsd %1, %0" : "+x"(x) : "x"(y));
  return std::bit_cast<u64>(x);
}

u64 HwDiv(u64 a, u64 b) {
  double x = std::bit_cast<double>(a);
  const double y = std::bit_cast<double>(b);
  asm("divsd %1, %0" : "+x"(x) : "x"(y));
  return std::bit_cast<u64>(x);
}

u64 HwSqrt(u64 a) {
  double x = std::bit_cast<double>(a);
  asm("sqrtsd %0, %0" : "+x"(x));
  return std::bit_cast<u64>(x);
}

u32 HwToF32(u64 a) {
  const double x = std::bit_cast<double>(a);
  float f;
  // Rounds in the thread's current SSE mode, which is nearest-even by default, so the comparison
  // assumes nothing has changed that mode.
  asm("cvtsd2ss %1, %0" : "=x"(f) : "x"(x));
  return std::bit_cast<u32>(f);
}

u64 HwFromF32(u32 a) {
  const float f = std::bit_cast<float>(a);
  double x;
  asm("cvtss2sd %1, %0" : "=x"(x) : "x"(f));
  return std::bit_cast<u64>(x);
}

// binary64 patterns from every class: random bits, subnormals, values near
// the binary32 range's edges, NaNs with payloads, infinities, zeros, and
// values close to the other operand (cancellation, equal exponents).
class Operands {
 public:
  explicit Operands(u64 seed) : rng_(seed) {}

  u64 next() {
    const u64 bits = rng_();
    const u64 sign = rng_() & mc::mcf::kSign;
    // Cases 8 and 9 share the default branch, so ordinary values with exponents 1023 to 1030 come
    // up twice as often as each other class.
    switch (rng_() % 10) {
      case 0: return bits;
      case 1: return sign | (bits & mc::mcf::kFraction);  // subnormal
      // Biased exponents 1 to 3 are the smallest normals, where a result can drop into the
      // subnormals.
      case 2: return sign | (bits & mc::mcf::kFraction) | (u64{1 + rng_() % 3} << 52);
      // A zero fraction under the all-ones exponent is infinity; a nonzero one is a NaN with that
      // payload.
      case 3: return sign | mc::mcf::kExponent | (rng_() % 4 == 0 ? 0 : bits & mc::mcf::kFraction);
      // Mostly signed zeros, otherwise a pattern of 0 to 3, the tiniest subnormals.
      case 4: return sign | (rng_() % 3 == 0 ? u64{rng_() % 4} : 0);
      // Exponents 860 to 919 straddle binary32's lower end: its smallest subnormal, 2^-149, has
      // the biased exponent 874 here and its smallest normal, 2^-126, has 897.
      case 5: return sign | (u64{860 + rng_() % 60} << 52) | (bits & mc::mcf::kFraction);
      // 2046 is the largest finite exponent, so sums and products of these values can overflow to
      // infinity.
      case 6: return sign | (u64{2040 + rng_() % 7} << 52) | (bits & mc::mcf::kFraction);
      // The mask keeps the top 20 fraction bits, so a value has at most 21 significant bits and
      // the product of two such values is exact.
      case 7: return sign | (u64{1013 + rng_() % 20} << 52) | (bits & 0xFFFFF00000000);
      default: return sign | (u64{1023 + rng_() % 8} << 52) | (bits & mc::mcf::kFraction);
    }
  }

  // A second operand: often close to the first.
  u64 near(u64 a) {
    switch (rng_() % 4) {
      case 0: return a ^ mc::mcf::kSign;
      // Moves the pattern by -2 to +2 units in the last place, with or without a flipped sign. The
      // arithmetic is unsigned, so going below pattern 0 wraps round to a NaN.
      case 1: return (a ^ (rng_() % 2 == 0 ? mc::mcf::kSign : 0)) + rng_() % 5 - 2;
      // Raises the exponent field by 0 to 63, enough to shift the smaller operand of a sum wholly
      // past the 53-bit significand. A carry may run into the sign bit.
      case 2: return a + ((rng_() % 64) << 52);
      default: return next();
    }
  }

  u64 raw() { return rng_(); }

 private:
  std::mt19937_64 rng_;
};

class Mismatches {
 public:
  template <class... Args>
  void add(const char* format, Args... args) {
    // Only the first eight lines are kept, but counting goes on, so result() reports the full
    // total.
    if (++count_ > 8) return;
    char line[256];
    std::snprintf(line, sizeof line, format, args...);
    text_ += line;
    text_ += '\n';
  }
  std::string result() const {
    return count_ == 0 ? "" : text_ + std::to_string(count_) + " mismatches\n";
  }

 private:
  std::string text_;
  u64 count_ = 0;
};

// The one-operand functions share the pair: sqrt and to_f32 take a, and from_f32 takes the low 32
// bits of b as a binary32 pattern.
void CheckPair(u64 a, u64 b, Mismatches& m) {
  const struct {
    const char* name;
    u64 soft, hard;
  } results[] = {{"add", mc::mcf::add(a, b), HwAdd(a, b)},
                 {"mul", mc::mcf::mul(a, b), HwMul(a, b)},
                 {"div", mc::mcf::div(a, b), HwDiv(a, b)},
                 {"sqrt", mc::mcf::sqrt(a), HwSqrt(a)},
                 {"to_f32", mc::mcf::to_f32(a), HwToF32(a)},
                 {"from_f32", mc::mcf::from_f32(static_cast<u32>(b)), HwFromF32(static_cast<u32>(b))}};
  for (const auto& r : results) {
    if (r.soft != r.hard) {
      m.add("%s(%016llx, %016llx): %016llx, processor %016llx", r.name,
            static_cast<unsigned long long>(a), static_cast<unsigned long long>(b),
            static_cast<unsigned long long>(r.soft), static_cast<unsigned long long>(r.hard));
    }
  }
}

std::string Text(const char* first, const char* last) { return std::string(first, last); }

}  // namespace

std::string CompareArithmetic(u64 count, u64 seed) {
  Operands ops(seed);
  Mismatches m;
  for (u64 i = 0; i < count; ++i) {
    const u64 a = ops.next();
    CheckPair(a, ops.near(a), m);
  }
  return m.result();
}

std::string CompareShortest(u64 count, u64 seed) {
  Operands ops(seed);
  Mismatches m;
  for (u64 i = 0; i < count; ++i) {
    const u64 v = i % 3 == 0 ? ops.raw() : ops.next();
    char mine[32], lib[64];
    const char* end = mc::mcf::to_chars64(mine, v);
    // Without a format argument std::to_chars writes the shortest text that reads back to the same
    // value. Neither text is null-terminated, hence the end pointers.
    const char* lib_end = std::to_chars(lib, lib + sizeof lib, std::bit_cast<double>(v)).ptr;
    if (Text(mine, end) != Text(lib, lib_end)) {
      m.add("to_chars64(%016llx): %s, library %s", static_cast<unsigned long long>(v),
            Text(mine, end).c_str(), Text(lib, lib_end).c_str());
    }
    // NaNs are left out because their text does not carry the payload; infinities and signed zeros
    // must come back bit for bit.
    u64 back = 0;
    if (!mc::mcf::is_nan(v) &&
        (mc::mcf::from_chars_impl<false>(mine, end, back).ec != 0 || back != v)) {
      m.add("binary64 %016llx does not parse back", static_cast<unsigned long long>(v));
    }
    // Flipping the last bit at random reaches neighbours of the rounded value. On infinity,
    // 0x7F800000, the flip gives the NaN 0x7F800001.
    const u32 f = static_cast<u32>(i % 3 == 0 ? ops.raw() : mc::mcf::to_f32(v) ^ (ops.raw() & 1));
    end = mc::mcf::to_chars32(mine, f);
    lib_end = std::to_chars(lib, lib + sizeof lib, std::bit_cast<float>(f)).ptr;
    if (Text(mine, end) != Text(lib, lib_end)) {
      m.add("to_chars32(%08x): %s, library %s", f, Text(mine, end).c_str(),
            Text(lib, lib_end).c_str());
    }
    // With the sign masked off, patterns above 0x7F800000 are NaNs; infinity equals it and is
    // still parsed back.
    const bool nan32 = (f & 0x7FFFFFFF) > 0x7F800000;
    if (!nan32 && (mc::mcf::from_chars_impl<true>(mine, end, back).ec != 0 || back != f)) {
      m.add("binary32 %08x does not parse back", f);
    }
  }
  return m.result();
}

std::string CompareGeneral(u64 count, u64 seed) {
  Operands ops(seed);
  Mismatches m;
  for (u64 i = 0; i < count; ++i) {
    const u64 v = i % 2 == 0 ? ops.raw() : ops.next();
    // Runs through 1 to 17. As 17 is odd, each precision meets both raw and shaped values once
    // count reaches 34.
    const int precision = 1 + static_cast<int>(i % 17);
    char mine[32], lib[400];
    const char* end = mc::mcf::to_chars64_general(mine, v, precision);
    const char* lib_end = std::to_chars(lib, lib + sizeof lib, std::bit_cast<double>(v),
                                        std::chars_format::general, precision)
                              .ptr;
    if (Text(mine, end) != Text(lib, lib_end)) {
      m.add("general(%016llx, %d): %s, library %s", static_cast<unsigned long long>(v),
            precision, Text(mine, end).c_str(), Text(lib, lib_end).c_str());
    }
  }
  return m.result();
}

std::string CompareParsing(u64 count, u64 seed) {
  std::mt19937_64 rng(seed);
  Mismatches m;
  std::string text;
  for (u64 i = 0; i < count; ++i) {
    text.clear();
    if (rng() % 2 == 0) text += '-';
    const int digits = static_cast<int>(rng() % 41);
    // -1 means no point. A point equal to digits is added after the loop, so texts such as "12."
    // and a lone "." occur too.
    const int point = rng() % 3 == 0 ? -1 : static_cast<int>(rng() % (digits + 1));
    // Runs of zeros and nines put values next to rounding boundaries.
    const int style = static_cast<int>(rng() % 4);
    for (int d = 0; d < digits; ++d) {
      if (d == point) text += '.';
      // Styles 1 and 2 keep three random digits and then repeat: 4, 0, 7 becomes 407000... or
      // 407999...
      const int digit = style == 1 && d > 2 ? 0 : style == 2 && d > 2 ? 9 : static_cast<int>(rng() % 10);
      text += static_cast<char>('0' + digit);
    }
    if (point == digits) text += '.';
    if (rng() % 4 != 0) {
      text += rng() % 2 == 0 ? 'e' : 'E';
      const int sign = static_cast<int>(rng() % 3);
      if (sign != 0) text += sign == 1 ? '+' : '-';
      // One exponent in sixteen has no digits, as in "5e+"; the number then ends before the "e".
      // Values up to 400 pass both ends of the binary64 range.
      if (rng() % 16 != 0) text += std::to_string(rng() % 401);
    }
    // A tail that is no part of a number checks where the parser stops.
    if (rng() % 4 == 0) text += "x1";
    const char* first = text.data();
    const char* last = first + text.size();
    // Both outputs start from the same pattern, so the value comparison also shows whether a
    // failed parse left its output alone, as std::from_chars does.
    const u64 kUntouched = 0x5555555555555555;
    u64 mine64 = kUntouched;
    const mc::mcf::FcResult r64 = mc::mcf::from_chars_impl<false>(first, last, mine64);
    double lib64 = std::bit_cast<double>(kUntouched);
    const std::from_chars_result l64 = std::from_chars(first, last, lib64);
    if (r64.ptr != l64.ptr || r64.ec != static_cast<int>(l64.ec) ||
        mine64 != std::bit_cast<u64>(lib64)) {
      m.add("from_chars<double>(\"%s\"): %016llx ec %d at %d, library %016llx ec %d at %d",
            text.c_str(), static_cast<unsigned long long>(mine64), r64.ec,
            static_cast<int>(r64.ptr - first), static_cast<unsigned long long>(std::bit_cast<u64>(lib64)),
            static_cast<int>(l64.ec), static_cast<int>(l64.ptr - first));
    }
    // Held in 64 bits and compared with a widened u32, so stray bits in the upper half count as a
    // mismatch.
    u64 mine32 = 0x55555555;
    const mc::mcf::FcResult r32 = mc::mcf::from_chars_impl<true>(first, last, mine32);
    float lib32 = std::bit_cast<float>(u32{0x55555555});
    const std::from_chars_result l32 = std::from_chars(first, last, lib32);
    if (r32.ptr != l32.ptr || r32.ec != static_cast<int>(l32.ec) ||
        mine32 != std::bit_cast<u32>(lib32)) {
      m.add("from_chars<float>(\"%s\"): %08llx ec %d, library %08x ec %d", text.c_str(),
            static_cast<unsigned long long>(mine32), r32.ec, std::bit_cast<u32>(lib32),
            static_cast<int>(l32.ec));
    }
  }
  return m.result();
}

}  // namespace mctest
