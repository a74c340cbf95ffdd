#include "core/filters/deflate_rebuild.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>

#include "tests/support/samples.h"

namespace mkav {
namespace {

using kavtest::Bytes;

// Inflates a whole stream with zlib; empty with ok false on any failure.
Bytes Inflate(const Bytes& stream, const DeflateParams& params, bool* ok) {
  z_stream z{};
  const int bits = params.zlib ? params.window_bits : -int{params.window_bits};
  *ok = inflateInit2(&z, bits) == Z_OK;
  Bytes out;
  if (!*ok) return out;
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  u8 buffer[16384];
  int result = Z_OK;
  while (result == Z_OK) {
    z.next_out = buffer;
    z.avail_out = sizeof buffer;
    result = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
  }
  *ok = result == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return out;
}

// Runs Deflate and collects its output; `largest` receives the longest chunk.
Bytes Collect(const Bytes& content, const DeflateParams& params, u64 chunk, bool* ok,
              u64* largest = nullptr) {
  Bytes out;
  u64 longest = 0;
  *ok = Deflate(content.data(), content.size(), params,
                [&](const u8* bytes, u64 n) {
                  out.insert(out.end(), bytes, bytes + n);
                  longest = std::max(longest, n);
                  return true;
                },
                chunk);
  if (largest != nullptr) *largest = longest;
  return out;
}

const DeflateParams kSettings[] = {
    {6, 8, 15, false}, {9, 9, 15, false}, {1, 8, 15, false}, {4, 9, 12, true},
    {9, 1, 9, false},  {3, 8, 10, true},  {7, 9, 15, true},
};

TEST(Redeflate, RoundTripsThroughInflateAtSeveralSettings) {
  for (const DeflateParams& params : kSettings) {
    for (const kavtest::Sample& sample : kavtest::AllSamples(300000)) {
      SCOPED_TRACE(sample.name + " level " + std::to_string(params.level) + " mem " +
                   std::to_string(params.mem_level) + " bits " +
                   std::to_string(params.window_bits) + (params.zlib ? " zlib" : " raw"));
      Bytes out;
      u64 largest = 0;
      ASSERT_TRUE(Redeflate(sample.data.data(), sample.data.size(), params,
                            [&](const u8* bytes, u64 n) {
                              out.insert(out.end(), bytes, bytes + n);
                              largest = std::max(largest, n);
                              return true;
                            }));
      EXPECT_LE(largest, 65536u);
      bool ok = false;
      EXPECT_EQ(Inflate(out, params, &ok), sample.data);
      EXPECT_TRUE(ok);
      if (params.zlib) {
        ASSERT_GE(out.size(), 2u);
        EXPECT_EQ(out[0] & 0x0F, 8) << "zlib header names deflate";
      }
    }
  }
}

// The search compares in 1 KiB chunks and the replay writes 64 KiB chunks:
// both must see the same bytes, whatever the output space per call.
TEST(Deflate, OutputDoesNotDependOnChunkSize) {
  const Bytes content(kavtest::SampleSource().begin(),
                      kavtest::SampleSource().begin() +
                          std::min<std::size_t>(kavtest::SampleSource().size(), 400000));
  for (const DeflateParams& params : kSettings) {
    bool ok = false;
    u64 largest = 0;
    const Bytes reference = Collect(content, params, 65536, &ok);
    ASSERT_TRUE(ok);
    for (u64 chunk : {u64{1024}, u64{7}, u64{1} << 20}) {
      const Bytes out = Collect(content, params, chunk, &ok, &largest);
      EXPECT_TRUE(ok);
      EXPECT_EQ(out, reference) << "chunk " << chunk;
      EXPECT_LE(largest, chunk);
    }
  }
}

TEST(Deflate, EmptyContentGivesAnEmptyStream) {
  bool ok = false;
  const Bytes raw = Collect({}, {6, 8, 15, false}, 1024, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(raw, (Bytes{0x03, 0x00}));
  const Bytes wrapped = Collect({}, {6, 8, 15, true}, 1024, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(Inflate(wrapped, {6, 8, 15, true}, &ok), Bytes{});
  EXPECT_TRUE(ok);
}

TEST(Deflate, RefusesSettingsZlibRefusesAndAZeroChunk) {
  const Bytes content = kavtest::SampleRandom(5000, 7);
  const DeflateParams bad[] = {
      {10, 8, 15, false}, {6, 0, 15, false}, {6, 10, 15, false}, {6, 8, 16, false},
      {6, 8, 7, true},
  };
  for (const DeflateParams& params : bad) {
    bool ok = true;
    Collect(content, params, 1024, &ok);
    EXPECT_FALSE(ok) << int{params.level} << " " << int{params.mem_level} << " "
                     << int{params.window_bits};
  }
  bool ok = true;
  Collect(content, {}, 0, &ok);
  EXPECT_FALSE(ok) << "a zero output space would never make progress";
}

TEST(Redeflate, StopsAsSoonAsTheSinkRefuses) {
  const Bytes content = kavtest::SampleRandom(400000, 3);  // several 64 KiB chunks
  int calls = 0;
  EXPECT_FALSE(Redeflate(content.data(), content.size(), {},
                         [&](const u8*, u64) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);
}

// A 1 GiB + 1 mapping that is never touched unless the size check fails: the
// pages are the shared zero page, so even a faulty check costs no memory.
TEST(Redeflate, RefusesContentOverOneGiB) {
  const u64 size = kMaxDeflateContent + 1;
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  const u8* zeros = static_cast<const u8*>(map);
  int calls = 0;
  const auto first_chunk_only = [&](const u8*, u64) { return ++calls > 1; };
  EXPECT_FALSE(Redeflate(zeros, size, {1, 8, 15, false}, first_chunk_only));
  EXPECT_EQ(calls, 0) << "refused before deflating";
  EXPECT_FALSE(Redeflate(zeros, size - 1, {1, 8, 15, false}, first_chunk_only));
  EXPECT_EQ(calls, 1) << "exactly 1 GiB is accepted (stopped by the sink)";
  munmap(map, size);
}

}  // namespace
}  // namespace mkav
