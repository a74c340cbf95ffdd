/*
 * Codes each byte as eight binary decisions, high bit first, with adaptive probabilities chosen by
 * the previous byte. Encoder and decoder each start a fresh model and must make the same lookups
 * and updates in the same order, or later bits decode wrongly. The payload holds no length, so the
 * caller supplies the byte count.
 */
#include "coders/kavbin/codec_o1.h"

#include <algorithm>
#include <memory>

#include "coders/kavcm/kav_arith.h"

namespace kavbin {

namespace {

using DecPort = kavarith::detail::DecPort<kavarith::MemorySource>;

// The probability table: one 16-bit probability of a 1 per previous byte and
// bit-tree node.
struct Order1 {
  std::unique_ptr<mkav::u16[]> p{new mkav::u16[65536]};

  Order1() { std::fill_n(p.get(), 65536, mkav::u16{32768}); }

  // The 14-bit coding probability of an entry, never 0.
  static u32 Coding(mkav::u16 f) { return f >= 4 ? f >> 2 : 1; }

  // Moves the estimate 1/32 of the way towards the coded bit: 32768 becomes 33791 after a 1 and
  // 31744 after a 0. The truncating shift stops it at 31 and 65504.
  static void Adapt(mkav::u16& f, int bit) {
    if (bit != 0) {
      f = static_cast<mkav::u16>(f + ((65535 - f) >> 5));
    } else {
      f = static_cast<mkav::u16>(f - (f >> 5));
    }
  }
};

}  // namespace

void kavbin_o1_compress(const u8* src, u64 n, const KavCodecOptions&, std::vector<u8>& out) {
  Order1 model;
  kavarith::ReservedSink sink(n / 2 + 128);
  kavarith::ArithEncoder<14, kavarith::BufferSink> arith(sink.port());
  u32 previous = 0;
  for (u64 i = 0; i < n; ++i) {
    mkav::u16* row = model.p.get() + (previous << 8);
    u32 node = 1;
    for (int k = 7; k >= 0; --k) {
      const int bit = src[i] >> k & 1;
      arith.encode(bit, Order1::Coding(row[node]));
      Order1::Adapt(row[node], bit);
      // The leading 1 keeps prefixes of different lengths apart: byte 0x41 visits nodes 1, 2, 5,
      // 10, 20, 40, 80 and 160.
      node = node * 2 + static_cast<u32>(bit);
    }
    previous = src[i];
  }
  arith.end_stream();
  out.insert(out.end(), sink.data(), sink.data() + sink.length());
}

void kavbin_o1_decompress(const u8* src, u64 src_len, u8* dst, u64 dst_len, const KavHooks*) {
  Order1 model;
  const std::unique_ptr<DecPort, decltype(&DecPort::destroy)> port(DecPort::create(src, src_len),
                                                                   &DecPort::destroy);
  kavarith::ArithDecoder<14, kavarith::MemorySource> arith(port.get());
  u32 previous = 0;
  for (u64 i = 0; i < dst_len; ++i) {
    mkav::u16* row = model.p.get() + (previous << 8);
    u32 node = 1;
    while (node < 256) {
      const int bit = static_cast<int>(arith.decode(Order1::Coding(row[node])));
      Order1::Adapt(row[node], bit);
      node = node * 2 + static_cast<u32>(bit);
    }
    // After eight bits the node is 256 plus the byte, such as 321 for 0x41.
    dst[i] = static_cast<u8>(node - 256);
    previous = dst[i];
  }
}

}  // namespace kavbin
