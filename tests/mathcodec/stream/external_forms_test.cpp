/*
 * Checks how streams are turned into bytes for an external codec and how the cheapest of several
 * byte forms is picked. TryForms serialises a sample in each form, encodes it and scales the coded
 * size up to the whole stream. A fake codec with a fixed ratio makes those sizes predictable, and
 * the shared real coders are tried at the end.
 */
#include "coders/mathcodec/stream/external_forms.h"

#include <gtest/gtest.h>

namespace mc {
namespace KAV_TEST_FILE_SCOPE {
namespace {

std::vector<u8> Serialized(const mcvec<i64>& v, int form, int width) {
  // The leading byte shows that the serializer appends to what is already there; it is removed
  // before the comparison.
  std::vector<u8> out = {0xEE};
  tv::ext_serialize(v, form, width, out);
  out.erase(out.begin());
  return out;
}

TEST(McExt, FormsAreByteExact) {
  const mcvec<i64> v = {1, -1, 300};
  // The zigzag values are 2, 1 and 600 = 0x0258. Form 2 writes each one low byte first, form 3
  // writes the low bytes of all values and then their high bytes, and form 4 writes each one high
  // byte first.
  EXPECT_EQ(Serialized(v, 2, 2), (std::vector<u8>{0x02, 0x00, 0x01, 0x00, 0x58, 0x02}));
  EXPECT_EQ(Serialized(v, 3, 2), (std::vector<u8>{0x02, 0x01, 0x58, 0x00, 0x00, 0x02}));
  EXPECT_EQ(Serialized(v, 4, 2), (std::vector<u8>{0x00, 0x02, 0x00, 0x01, 0x02, 0x58}));
  // Form 1 is a varint: -65 becomes 129, whose low seven bits are 1 with a continuation bit,
  // followed by another 1.
  EXPECT_EQ(Serialized({-65}, 1, 1), (std::vector<u8>{0x81, 0x01}));
  // Form 0 stores the value itself without zigzag, so 255 still fits in one byte.
  EXPECT_EQ(Serialized({0, 255}, 0, 1), (std::vector<u8>{0x00, 0xFF}));
  EXPECT_EQ(Serialized({std::numeric_limits<i64>::min()}, 4, 8), std::vector<u8>(8, 0xFF));
  EXPECT_TRUE(Serialized({}, 3, 4).empty());
}

// A codec that codes a block into `ratio` of its bytes (rounded down) and
// records what it was given; with ratio 0 it fails.
class FakeCodec final : public mkav::Codec {
 public:
  explicit FakeCodec(double ratio) : ratio_(ratio) {}
  mkav::u8 Id() const override { return 0; }
  const std::string& Name() const override { return name_; }
  bool Encode(const mkav::u8* data, mkav::u64 size, const mkav::BlockHint&,
              std::vector<mkav::u8>& out) const override {
    // Recorded before the failure check, so failed attempts can be inspected too.
    seen.emplace_back(data, data + size);
    if (ratio_ == 0) return false;
    // Just the length matters to the trial, so the contents stay zero.
    out.resize(static_cast<std::size_t>(static_cast<double>(size) * ratio_));
    return true;
  }
  bool Decode(const mkav::u8*, mkav::u64, mkav::u8*, mkav::u64, mkav::Progress*) const override {
    return false;
  }
  mutable std::vector<std::vector<mkav::u8>> seen;

 private:
  double ratio_;
  std::string name_ = "fake";
};

TEST(McExt, TryFormsSamplesAndScales) {
  mcvec<i64> v(5000);
  for (u64 i = 0; i < v.size(); ++i) v[i] = static_cast<i64>(i % 700);
  FakeCodec half(0.5);
  u64 work = 0;
  std::string log;
  const FormTrial t = TryForms(v, {{2, 8}, {0, 1}, {1, 1}}, 8192, &half, &work, &log);
  ASSERT_EQ(half.seen.size(), 3u);
  EXPECT_EQ(half.seen[0].size(), 1024u * 8);  // the first 1024 values
  EXPECT_EQ(half.seen[1].size(), 5000u);      // all of a byte form under the budget
  // Form 1: values are taken until their bytes reach the budget.
  u64 varint_bytes = 0, taken = 0;
  for (; taken < v.size() && varint_bytes < 8192; ++taken) {
    // Zigzag doubles the value: 63 becomes 126 and fits in seven bits, while 64 becomes 128 and
    // needs a second byte.
    varint_bytes += v[taken] < 64 ? 1 : 2;
  }
  EXPECT_EQ(half.seen[2].size(), varint_bytes);
  EXPECT_EQ(work, 8192u + 5000 + varint_bytes);
  // Form 0 halves 5000 bytes: 2500 x 2^19.
  EXPECT_EQ(t.form, 0);
  EXPECT_EQ(t.width, 1);
  // One byte costs 8 x 65536 = 2^19, so costs are in 1/65536 of a bit.
  EXPECT_EQ(t.cost, (u64{1} << 18) * 5000);
  // The sample's 8192 bytes are halved to 4096, and 4096 x 5000 / 1024 values gives 20000.
  EXPECT_EQ(log.substr(0, 12), " f2.8:20000 ");
  EXPECT_NE(log.find(" f0.1:2500"), std::string::npos);

  // Equal costs: the first listed wins. No gain: the sample plus 8 bytes.
  FakeCodec same(1.0);
  const FormTrial tie = TryForms(v, {{2, 2}, {4, 2}}, 100, &same, &work, nullptr);
  EXPECT_EQ(tie.form, 2);
  // The price of one byte is rounded down before it is multiplied by the stream's 10000 bytes, so
  // the order of the operations matters: 566231 x 10000.
  EXPECT_EQ(tie.cost, (108 * (u64{1} << 19) / 100) * 10000);
  FakeCodec failing(0);
  EXPECT_EQ(TryForms(v, {{0, 1}}, 10, &failing, &work, nullptr).cost,
            (18 * (u64{1} << 19) / 10) * 5000);
  // With no form to try the cost stays at the largest value, so any real offer would beat it; an
  // empty stream costs nothing.
  EXPECT_EQ(TryForms(v, {}, 10, &failing, &work, nullptr).cost, ~u64{0});
  EXPECT_EQ(TryForms({}, {{0, 1}}, 10, &failing, &work, nullptr).cost, 0u);
}

TEST(McExt, SharedCoders) {
  ASSERT_NE(BscCoder(), nullptr);
  ASSERT_NE(KavcmCoder(), nullptr);
  EXPECT_EQ(BscCoder(), BscCoder());
  EXPECT_EQ(BscCoder()->Name(), "bsc-e2");
  EXPECT_EQ(BscCoder()->Id(), mkav::kCodecBsc);
  EXPECT_EQ(KavcmCoder()->Name(), "kavcm-bal");
  EXPECT_EQ(KavcmCoder()->Id(), mkav::kCodecKavcm);
  mcvec<i64> v(20000);
  for (u64 i = 0; i < v.size(); ++i) v[i] = static_cast<i64>(i % 17);
  u64 work = 0;
  const FormTrial t = TryForms(v, {{0, 1}}, 32768, BscCoder(), &work, nullptr);
  // The budget covers all 20000 bytes, and a pattern that repeats after 17 values must come out
  // below 200 bytes.
  EXPECT_LT(t.cost, (u64{1} << 19) * 200);
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mc
