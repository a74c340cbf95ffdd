/*
 * Pins down how codec names, ids and shared decoders map to one another, and the small contracts
 * beside them: the store codec's figures, chunked copying and weighted progress. The two id tests
 * sweep all 256 values against a short map, so an id outside the map must give the fallback
 * answer. The copy test runs on a source and a sink that only count, and its blocks share one
 * cancel flag and one counter, so their order matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "core/codec/codec.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

// Matching is exact in case and length. One leading zero passes for zstd ("zstd-05"), but
// "zstd-00" and "zstd-001" do not. "lz" and "tables" are refused here although CodecIdName has
// names for their ids.
TEST(MakeCodec, AcceptsExactlyTheRegisteredNames) {
  struct Case {
    const char* name;
    int id;  // -1: refused
  } cases[] = {
      {"store", 0},   {"bsc-e0", 1},  {"bsc-e1", 1},   {"bsc-e2", 1},     {"zstd-1", 8},
      {"zstd-05", 8}, {"zstd-19", 8}, {"lzma-0", 9},   {"lzma-9", 9},     {"", -1},
      {"store ", -1}, {"Store", -1},  {"tables", -1},  {"bsc-e3", -1},    {"bsc-e", -1},
      {"bsc-e22", -1}, {"zstd-0", -1}, {"zstd-20", -1}, {"zstd-1x", -1},  {"zstd-", -1},
      {"zstd-001", -1}, {"zstd-00", -1}, {"lzma-10", -1}, {"lzma-", -1},  {"lzma-x", -1},
      {"kavbin-x", -1}, {"kavcm-bal12", -1}, {"mathcodec-y", -1}, {"lz", -1}, {"bsc", -1},
      {"kavcm-super", 7}, {"kavcm-super8", 7}, {"kavbin-f", 5}, {"kavbin-b", 5}, {"kavbin-m", 5},
      {"kavbin-", -1}, {"kavbin-mm", -1}, {"mathcodec", 11}, {"mathcodec-b", 11},
      {"mathcodec-i", 11}, {"mathcodec-x", 11}, {"mathcodec-", -1}, {"mathcodecx", -1},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Codec> codec = MakeCodec(c.name);
    if (c.id < 0) {
      EXPECT_EQ(codec, nullptr) << c.name;
    } else {
      // ASSERT leaves the test on null, because the next lines dereference the pointer.
      ASSERT_NE(codec, nullptr) << c.name;
      EXPECT_EQ(codec->Id(), c.id) << c.name;
      EXPECT_EQ(codec->Name(), c.name);
    }
  }
}

TEST(CodecIdName, NamesEveryId) {
  const std::map<int, std::string> named = {{0, "store"}, {1, "bsc"},   {4, "lz"},
                                            {5, "kavbin"}, {7, "kavcm"}, {8, "zstd"},
                                            {9, "lzma"},  {10, "tables"}, {11, "mathcodec"}};
  // The counter is an int because a u8 would wrap from 255 to 0 and the loop would not end.
  for (int id = 0; id < 256; ++id) {
    auto it = named.find(id);
    EXPECT_STREQ(CodecIdName(static_cast<u8>(id)), it == named.end() ? "unknown" : it->second.c_str())
        << id;
  }
}

// Having a name does not imply having a decoder: id 4 is "lz" to CodecIdName but gives null here.
// The reverse gap is id 10, which has a decoder though MakeCodec refuses "tables".
TEST(DecoderFor, SharedDecodersByIdAndNullOtherwise) {
  const std::map<int, std::string> shared = {{0, "store"},   {1, "bsc-e2"}, {5, "kavbin-b"},
                                             {7, "kavcm-max"}, {8, "zstd-9"}, {9, "lzma-6"},
                                             {10, "tables"}, {11, "mathcodec"}};
  for (int id = 0; id < 256; ++id) {
    const Codec* d = DecoderFor(static_cast<u8>(id));
    auto it = shared.find(id);
    if (it == shared.end()) {
      EXPECT_EQ(d, nullptr) << id;
    } else {
      ASSERT_NE(d, nullptr) << id;
      EXPECT_EQ(d->Id(), id);
      EXPECT_EQ(d->Name(), it->second);
      EXPECT_EQ(DecoderFor(static_cast<u8>(id)), d) << "same object on every call";
    }
  }
}

// Listings name a block from its id and first bytes: as compressing named
// its codec where the block records the difference (the block-sorting
// coder's entropy stage), else by the family.
TEST(BlockCodecName, NamesTheCoderOfTheBlockWhereItIsRecorded) {
  std::vector<u8> data(4096);
  for (std::size_t i = 0; i < data.size(); ++i) {
    // Repeats eight letters and shifts them by one every 512 bytes: byte 0 is 'l', byte 512 is
    // 'm'. The largest shift is 7, so the values stay within a byte.
    data[i] = static_cast<u8>("listing "[i % 8] + i / 512);
  }
  struct Case {
    const char* codec;
    const char* listed;
  } cases[] = {
      {"bsc-e0", "bsc-e0"}, {"bsc-e1", "bsc-e1"}, {"bsc-e2", "bsc-e2"},
      {"zstd-3", "zstd"},   {"lzma-1", "lzma"},   {"store", "store"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec);
    const std::unique_ptr<Codec> codec = MakeCodec(c.codec);
    ASSERT_NE(codec, nullptr);
    std::vector<u8> block;
    ASSERT_TRUE(codec->Encode(data.data(), data.size(), BlockHint{}, block));
    // Capped at the block's own size, so that a block shorter than kBlockNameBytes is not read
    // past its end.
    const u64 head = std::min<u64>(block.size(), kBlockNameBytes);
    EXPECT_EQ(BlockCodecName(codec->Id(), block.data(), head), c.listed);
  }
  // A block-sorting block whose header does not check out keeps the family's
  // name: its first bytes are all a listing reads, unchecked otherwise.
  std::vector<u8> block;
  ASSERT_TRUE(MakeCodec("bsc-e1")->Encode(data.data(), data.size(), BlockHint{}, block));
  EXPECT_EQ(BlockCodecName(kCodecBsc, block.data(), 27), "bsc") << "cut inside the header";
  block[16] = 3;
  // The full length is given again, so only the changed byte can cause the fallback to "bsc".
  EXPECT_EQ(BlockCodecName(kCodecBsc, block.data(), kBlockNameBytes), "bsc") << "damaged stage";
  EXPECT_EQ(BlockCodecName(kCodecBsc, nullptr, 0), "bsc");
  EXPECT_EQ(BlockCodecName(200, nullptr, 0), "unknown");
}

TEST(StoreCodec, FiguresAndBlocks) {
  auto store = MakeStoreCodec();
  EXPECT_EQ(store->MaxBlock(), kAllOnes);
  EXPECT_EQ(store->EncodeMemory(1 << 30), 0u);
  EXPECT_EQ(store->DecodeMemory(nullptr, 0, 1 << 30), 0u);
  EXPECT_EQ(store->ThreadsFor(1 << 30), 1);
  EXPECT_EQ(store->Speed(true), 1000.0);

  // The byte already in the vector shows that Encode appends: it survives an empty input, and five
  // more bytes make six.
  std::vector<u8> out = {9};
  EXPECT_TRUE(store->Encode(nullptr, 0, BlockHint{}, out));
  EXPECT_EQ(out, std::vector<u8>{9});
  const u8 data[5] = {1, 2, 3, 4, 5};
  EXPECT_TRUE(store->Encode(data, 5, BlockHint{}, out));
  EXPECT_EQ(out.size(), 6u);

  u8 dst[6] = {};
  // Stored and raw size must be equal: 5 bytes do not decode as 6, even though dst has the room.
  EXPECT_FALSE(store->Decode(data, 5, dst, 6, nullptr));
  EXPECT_TRUE(store->Decode(data, 5, dst, 5, nullptr));
  EXPECT_EQ(0, std::memcmp(dst, data, 5));
}

// A source of a fixed length that counts its reads.
class CountingSource : public ByteSource {
 public:
  explicit CountingSource(u64 n) : left_(n) {}
  u64 Read(u8* buffer, u64 n) override {
    ++reads;
    // A request beyond the end gives a short count: with 100 bytes left, asking for 101 returns
    // 100.
    const u64 take = std::min(n, left_);
    std::memset(buffer, 0x5A, take);
    left_ -= take;
    return take;
  }
  int reads = 0;

 private:
  u64 left_;
};

class CountingSink : public ByteSink {
 public:
  // A failing write is still counted; only the result tells the caller.
  bool Write(const u8*, u64 n) override {
    ++writes;
    bytes += n;
    return !fail;
  }
  int writes = 0;
  u64 bytes = 0;
  bool fail = false;
};

TEST(Copy, ChunksProgressAndCancel) {
  // Starts out set for the first two blocks. The third passes no Progress and so cannot see it,
  // and the fourth clears it.
  std::atomic<bool> cancel{true};
  std::atomic<u64> counter{0};
  {
    CountingSource in(0);
    CountingSink out;
    Progress p{&counter, &cancel};
    EXPECT_TRUE(Copy(in, 0, out, &p)) << "nothing to copy: no cancel test";
    EXPECT_EQ(in.reads, 0);
  }
  {
    CountingSource in(3 << 20);
    CountingSink out;
    Progress p{&counter, &cancel};
    EXPECT_THROW(Copy(in, 3 << 20, out, &p), Cancelled);
    EXPECT_EQ(in.reads, 0);
  }
  {
    CountingSource in(3 << 20);
    CountingSink out;
    EXPECT_TRUE(Copy(in, 3 << 20, out, nullptr));
    // Three calls for 3 << 20 bytes: Copy moves 1 MiB at a time.
    EXPECT_EQ(in.reads, 3);
    EXPECT_EQ(out.writes, 3);
    EXPECT_EQ(out.bytes, 3u << 20);
  }
  {
    cancel = false;
    CountingSource in(3 << 20);
    CountingSink out;
    Progress p{&counter, &cancel, 0.5};
    EXPECT_TRUE(Copy(in, 3 << 20, out, &p));
    EXPECT_EQ(p.done, 3u << 20);
    // done holds unweighted bytes, the counter half of them: 3145728 gives 1572864. This is exact
    // only because the earlier blocks added nothing.
    EXPECT_EQ(counter.load(), (3u << 20) / 2);
  }
  {
    CountingSource in(100);
    CountingSink out;
    EXPECT_FALSE(Copy(in, 101, out, nullptr)) << "short source";
    CountingSource in2(100);
    out.fail = true;
    EXPECT_FALSE(Copy(in2, 100, out, nullptr)) << "failing sink";
  }
}

TEST(Progress, ReportsWeightedGrowthOnce) {
  std::atomic<u64> counter{10};
  Progress p{&counter, nullptr, 1.5};
  p.Add(3);  // 4.5 -> 4
  EXPECT_EQ(counter.load(), 14u);
  // The total is weighted and rounded, then only its growth is added: 6 * 1.5 = 9, less the 4
  // reported, gives 5. Rounding each call alone would lose a byte, 4 + 4 = 8.
  p.Add(3);  // 9
  EXPECT_EQ(counter.load(), 19u);
  EXPECT_EQ(p.reported, 9u);
  EXPECT_FALSE(p.CancelRequested());
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
