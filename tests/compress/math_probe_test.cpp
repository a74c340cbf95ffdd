#include "core/compress/math_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/common/crc32c.h"
#include "core/common/parallel_for.h"
#include "tests/support/files_reader.h"
#include "tests/support/scoped_env.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using kavtest::Bytes;
using kavtest::ScopedEnv;

constexpr u64 KiB = 1024;
constexpr u64 MiB = 1048576;

// The output size of a stand-in codec for n input bytes; -1 refuses.
using SizeRule = std::function<i64(u64 n)>;

// Memory declared by the stand-ins coding at this moment, and its peak.
struct LiveMemory {
  std::atomic<u64> now{0};
  std::atomic<u64> peak{0};
};

struct Call {
  std::string codec;
  u64 n = 0;
  u8 first = 0;  // the first byte coded
  std::vector<u64> cuts;
};

struct Calls {
  std::mutex mutex;
  std::vector<Call> list;
  std::vector<u64> Sizes(const std::string& codec) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<u64> out;
    for (const Call& c : list) {
      if (c.codec == codec) out.push_back(c.n);
    }
    return out;
  }
};

// A codec whose output is `rule(n)` bytes of 'M', recording every call; with
// `live`, it declares `memory` bytes and holds them a moment while coding.
class StandIn final : public Codec {
 public:
  StandIn(std::string name, u8 id, SizeRule rule, Calls* calls, u64 memory = 0,
          LiveMemory* live = nullptr)
      : name_(std::move(name)), id_(id), rule_(std::move(rule)), calls_(calls), memory_(memory),
        live_(live) {}
  u8 Id() const override { return id_; }
  const std::string& Name() const override { return name_; }
  u64 EncodeMemory(u64) const override { return memory_; }
  bool Encode(const u8* data, u64 n, const BlockHint& hint, std::vector<u8>& out) const override {
    {
      std::lock_guard<std::mutex> lock(calls_->mutex);
      calls_->list.push_back({name_, n, n != 0 ? data[0] : u8{0}, hint.cuts});
    }
    if (live_ != nullptr) {
      const u64 now = live_->now.fetch_add(memory_) + memory_;
      u64 peak = live_->peak.load();
      while (now > peak && !live_->peak.compare_exchange_weak(peak, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      live_->now.fetch_sub(memory_);
    }
    const i64 size = rule_(n);
    if (size < 0) return false;
    out.insert(out.end(), static_cast<std::size_t>(size), u8{'M'});
    return true;
  }
  bool Decode(const u8*, u64, u8*, u64, Progress*) const override { return false; }

 private:
  std::string name_;
  u8 id_;
  SizeRule rule_;
  Calls* calls_;
  u64 memory_;
  LiveMemory* live_;
};

SizeRule Ratio(u64 num, u64 den) {
  return [=](u64 n) { return static_cast<i64>(n * num / den); };
}

// A rule with exact sizes for some input sizes and a ratio otherwise.
SizeRule Exact(std::map<u64, i64> sizes, u64 num = 1, u64 den = 2) {
  return [=](u64 n) {
    const auto it = sizes.find(n);
    return it != sizes.end() ? it->second : static_cast<i64>(n * num / den);
  };
}

// One stream of one or more files probed with stand-in codecs.
struct Bench {
  Bench(std::vector<Bytes> files, u8 file_class) : reader(files), entries(reader.Entries()) {
    stream.file_class = file_class;
    for (u32 i = 0; i < entries.size(); ++i) {
      stream.members.push_back(i);
      stream.size += entries[i].size;
    }
  }
  // The codec of each name the probe asks for; names without a rule make none.
  std::map<std::string, SizeRule> rules;
  u64 memory = 0;
  LiveMemory* live = nullptr;

  MathProbeResult Run(const Codec& chosen, const Codec* screen = nullptr,
                      TrialBudget* budget = nullptr) {
    MathProbeInputs in{reader, entries};
    in.budget = budget;
    in.screen = screen;
    in.make = [this](const std::string& name) -> std::unique_ptr<Codec> {
      const auto it = rules.find(name);
      if (it == rules.end()) return nullptr;
      return std::make_unique<StandIn>(name, name.rfind("mathcodec", 0) == 0 ? kCodecMathcodec
                                                                            : kCodecKavcm,
                                       it->second, &calls, memory, live);
    };
    MathProbeResult result;
    EXPECT_TRUE(ProbeMathCodec(in, 0, stream, chosen, &result));
    // Probes of several streams run at once: none may use the sequential
    // Read, which belongs to the block pipeline's one reading thread.
    EXPECT_EQ(reader.reads.load(), 0u);
    return result;
  }

  kavtest::FilesReader reader;
  std::vector<Entry> entries;
  StreamReport stream;
  Calls calls;
};

// Bytes whose value tells their position, so that the coded window shows.
Bytes Counting(u64 n) {
  Bytes b(n);
  for (u64 i = 0; i < n; ++i) b[i] = static_cast<u8>((i >> 12) * 7 + 1);
  return b;
}

// Text of `size` bytes with `lines` line feeds spread over its first 256 KiB.
Bytes TextWithLines(u64 size, u64 lines) {
  Bytes b(size, u8{'x'});
  for (u64 i = 0; i < lines; ++i) b[100 + i * 4000] = 10;
  return b;
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(MathProbe, StageOneRunsOnlyAboveTheScreenSize) {
  Calls none;
  for (u64 size : {u64{262144}, u64{262145}}) {
    SCOPED_TRACE(size);
    Bench b({Counting(size)}, kClassBinary);
    b.rules["mathcodec-b"] = Ratio(1, 4);
    StandIn chosen("bsc-e2", kCodecBsc, Ratio(1, 2), &b.calls);
    const MathProbeResult r = b.Run(chosen);
    const std::vector<u64> math = b.calls.Sizes("mathcodec-b");
    if (size == 262144) {
      EXPECT_EQ(math, (std::vector<u64>{262144}));
      EXPECT_EQ(r.note.rfind("probe 262144: ", 0), 0u) << r.note;
    } else {
      EXPECT_EQ(math, (std::vector<u64>{262144, 262145}));
      EXPECT_EQ(r.note, "stage 1: mathcodec 65536, bsc-e2 131072; probe 262145: mathcodec 65536, "
                        "bsc-e2 131072: routed");
    }
    EXPECT_TRUE(r.routed);
  }
}

TEST(MathProbe, TextWithFewLinesSkipsStageOne) {
  for (u64 lines : {u64{63}, u64{64}}) {
    SCOPED_TRACE(lines);
    Bench b({TextWithLines(300000, lines)}, kClassText);
    b.rules["mathcodec-b"] = Ratio(1, 4);
    StandIn chosen("bsc-e2", kCodecBsc, Ratio(1, 2), &b.calls);
    const MathProbeResult r = b.Run(chosen);
    EXPECT_EQ(Has(r.note, "stage 1"), lines == 64) << r.note;
    EXPECT_EQ(b.calls.Sizes("mathcodec-b").size(), lines == 64 ? 2u : 1u);
  }
}

TEST(MathProbe, StageOneLimits) {
  struct Case {
    u8 file_class;
    const char* chosen;
    u8 id;
    i64 m1;
    bool pass;
  };
  // Comparison size 100000 throughout: light text may be 2 % larger, light
  // binary 25 %, heavy text 2 % plus 1024 bytes.
  const Case cases[] = {
      {kClassText, "bsc-e2", kCodecBsc, 102000, true},
      {kClassText, "bsc-e2", kCodecBsc, 102001, false},
      {kClassBinary, "bsc-e2", kCodecBsc, 125000, true},
      {kClassBinary, "bsc-e2", kCodecBsc, 125001, false},
      {kClassText, "kavcm-max", kCodecKavcm, 103024, true},
      {kClassText, "kavcm-max", kCodecKavcm, 103025, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.chosen) + " " + std::to_string(c.m1));
    Bench b({TextWithLines(600000, 100)}, c.file_class);
    const bool heavy = c.id == kCodecKavcm;
    const std::string math = heavy ? "mathcodec-x" : "mathcodec-b";
    b.rules[math] = Exact({{262144, c.m1}}, 1, 10);
    const SizeRule compare = Exact({{262144, 100000}});
    if (heavy) b.rules["kavcm-max3"] = compare;
    StandIn chosen(c.chosen, c.id, compare, &b.calls);
    const MathProbeResult r = b.Run(chosen);
    const std::string compare_name = heavy ? "kavcm-max3" : "bsc-e2";
    EXPECT_EQ(r.note.rfind("stage 1: mathcodec " + std::to_string(c.m1) + ", " + compare_name +
                               " 100000; ",
                           0),
              0u)
        << r.note;
    EXPECT_EQ(Has(r.note, "probe "), c.pass) << r.note;
    EXPECT_EQ(b.calls.Sizes(math).size(), c.pass ? 2u : 1u);
  }
}

TEST(MathProbe, CandidateTestNeedsTwoPercent) {
  for (i64 m : {980, 981}) {
    Bench b({Counting(1000)}, kClassBinary);
    b.rules["mathcodec-b"] = Exact({{1000, m}});
    StandIn chosen("bsc-e1", kCodecBsc, Exact({{1000, 1000}}), &b.calls);
    const MathProbeResult r = b.Run(chosen);
    EXPECT_EQ(r.routed, m == 980);
    EXPECT_EQ(r.note, "probe 1000: mathcodec " + std::to_string(m) + ", bsc-e1 1000" +
                          (m == 980 ? ": routed" : ""));
    if (m == 980) {
      EXPECT_EQ(r.codec_name, "mathcodec-b");
      EXPECT_EQ(r.expected_per_mib, (u64{1000} << 20) / 1000);
      EXPECT_EQ(r.output.size(), 980u);
    }
  }
}

// A light kavcm stream is screened with "bsc-e2" and decided against its own
// codec; a whole-stream probe hands its output on with the CRC of its bytes.
TEST(MathProbe, LightKavcmStreamIsRoutedWithItsOutput) {
  Bench b({Counting(2 * MiB), Counting(MiB)}, kClassBinary);
  b.rules["mathcodec-b"] = Ratio(50, 100);
  Calls screen_calls;
  StandIn screen("bsc-e2", kCodecBsc, Ratio(60, 100), &screen_calls);
  StandIn chosen("kavcm-bal", kCodecKavcm, Ratio(55, 100), &b.calls);
  const MathProbeResult r = b.Run(chosen, &screen);
  ASSERT_TRUE(r.routed) << r.note;
  const u64 w = 3 * MiB;
  EXPECT_EQ(r.note, "stage 1: mathcodec 131072, bsc-e2 157286; probe 3145728: mathcodec 1572864, "
                    "bsc-e2 1887436, kavcm-bal 1730150: routed");
  EXPECT_EQ(r.output.size(), w / 2);
  Bytes whole = Counting(2 * MiB);
  const Bytes second = Counting(MiB);
  whole.insert(whole.end(), second.begin(), second.end());
  EXPECT_EQ(r.output_crc, Crc32c(whole.data(), whole.size()));
  EXPECT_EQ(r.expected_per_mib, (u64{1730150} << 20) / w);
  // The chosen codec saw the member start as a cut.
  const std::vector<u64> cuts = {2 * MiB};
  bool seen = false;
  for (const Call& c : b.calls.list) {
    if (c.codec == "kavcm-bal") seen = c.cuts == cuts;
  }
  EXPECT_TRUE(seen);
}

// The "bsc-e2" screen lets the math codec through, but the chosen kavcm codec
// itself is within 2 % of it: the stream keeps its codec.
TEST(MathProbe, ChosenKavcmCodecOverrulesTheScreen) {
  Bench b({Counting(100000)}, kClassBinary);
  b.rules["mathcodec-b"] = Exact({{100000, 50000}});
  Calls screen_calls;
  StandIn screen("bsc-e2", kCodecBsc, Exact({{100000, 60000}}), &screen_calls);
  StandIn chosen("kavcm-bal", kCodecKavcm, Exact({{100000, 51000}}), &b.calls);
  const MathProbeResult r = b.Run(chosen, &screen);
  EXPECT_FALSE(r.routed);
  EXPECT_EQ(r.note, "probe 100000: mathcodec 50000, bsc-e2 60000, kavcm-bal 51000");
  EXPECT_TRUE(r.output.empty());
}

TEST(MathProbe, LargeLightStreamNeedsFifteenPercent) {
  struct Case {
    u64 math_per_cent;
    bool routed;
  };
  for (const Case& c : {Case{90, false}, Case{85, true}}) {
    SCOPED_TRACE(c.math_per_cent);
    Bench b({Counting(8 * MiB)}, kClassBinary);
    b.rules["mathcodec-b"] = Ratio(c.math_per_cent, 200);
    StandIn chosen("bsc-e2", kCodecBsc, Ratio(1, 2), &b.calls);
    const MathProbeResult r = b.Run(chosen);
    EXPECT_EQ(r.routed, c.routed) << r.note;
    EXPECT_EQ(Has(r.note, ": a near miss, the class's codec"), !c.routed) << r.note;
    EXPECT_TRUE(r.output.empty());
    // The 1 MiB probe is the middle of the stream.
    const std::vector<u64> math = b.calls.Sizes("mathcodec-b");
    ASSERT_EQ(math, (std::vector<u64>{262144, MiB}));
    EXPECT_EQ(b.calls.list[2].first, Counting(8 * MiB)[(7 * MiB) / 2]);
    if (c.routed) {
      EXPECT_EQ(r.expected_per_mib, MiB / 2);
    }
  }
}

// The second test decides alone: the whole stream at 0.475 of its size
// against level 4 at 0.5 is routed, at 0.495 it is not (0.5 x 0.98 = 0.49).
TEST(MathProbe, HeavyNarrowLeadIsRetestedOnTheWholeStream) {
  for (const bool wins : {true, false}) {
    SCOPED_TRACE(wins);
    Bench b({Counting(3 * MiB)}, kClassBinary);
    const i64 m2 = wins ? 1494220 : 1557135;
    b.rules["mathcodec-x"] = Exact({{3 * MiB, m2}}, 95, 200);
    b.rules["kavcm-max3"] = Ratio(1, 2);
    b.rules["kavcm-max4"] = Ratio(1, 2);
    StandIn chosen("kavcm-max", kCodecKavcm, Ratio(1, 2), &b.calls);
    const MathProbeResult r = b.Run(chosen);
    EXPECT_EQ(r.routed, wins) << r.note;
    EXPECT_EQ(b.calls.Sizes("mathcodec-x"), (std::vector<u64>{262144, MiB, 3 * MiB}));
    EXPECT_EQ(b.calls.Sizes("kavcm-max4"), (std::vector<u64>{3 * MiB}));
    EXPECT_EQ(r.note,
              "stage 1: mathcodec 124518, kavcm-max3 131072; probe 1048576: mathcodec "
              "498073, kavcm-max3 524288; second test 3145728: mathcodec " +
                  std::to_string(m2) + ", kavcm-max4 1572864" + (wins ? ": routed" : ""));
    if (!wins) {
      EXPECT_TRUE(r.output.empty());
      continue;
    }
    EXPECT_EQ(r.output.size(), 1494220u);
    const Bytes whole = Counting(3 * MiB);
    EXPECT_EQ(r.output_crc, Crc32c(whole.data(), whole.size()));
    EXPECT_EQ(r.expected_per_mib, MiB / 2);
  }
}

// A larger text stream is tested on four windows cut to whole lines: the
// later windows start after their first line feed, every window ends after
// its last, and the second member's start inside window 1 becomes a cut.
TEST(MathProbe, HeavyTextWindowsEndOnLines) {
  auto lines = [](u64 size, u8 letter) {
    Bytes text(size, letter);
    for (u64 i = 99; i < size; i += 100) text[i] = 10;
    return text;
  };
  // Windows at 0, 2450474, 4900949 and 7351424 keep 1048500, 1048500,
  // 1048500 and 1048500 bytes; the member start 3000000 lies in the second.
  Bench b({lines(3000000, 'a'), lines(5400000, 'b')}, kClassText);
  b.rules["mathcodec-x"] = Ratio(95, 200);
  b.rules["kavcm-max3"] = Ratio(1, 2);
  b.rules["kavcm-max4"] = Ratio(1, 2);
  StandIn chosen("kavcm-max", kCodecKavcm, Ratio(1, 2), &b.calls);
  const MathProbeResult r = b.Run(chosen);
  const std::vector<u64> tested = b.calls.Sizes("kavcm-max4");
  ASSERT_EQ(tested, (std::vector<u64>{4194000})) << r.note;
  for (const Call& c : b.calls.list) {
    if (c.n == 4194000) {
      EXPECT_EQ(c.cuts, (std::vector<u64>{1598000})) << c.codec;
    }
  }
  EXPECT_TRUE(Has(r.note, "; second test 4194000: mathcodec 1992150, kavcm-max4 2097000: routed"))
      << r.note;
  EXPECT_TRUE(r.routed);
  EXPECT_TRUE(r.output.empty());
  EXPECT_EQ(r.expected_per_mib, MiB / 2);
}

TEST(MathProbe, PlainMathCodecUnderNoStreams) {
  const ScopedEnv env("MKAV_MATH_NO_STREAMS", "1");
  Bench b({Counting(1000)}, kClassBinary);
  b.rules["mathcodec"] = Ratio(1, 4);
  StandIn chosen("kavcm-max", kCodecKavcm, Ratio(1, 2), &b.calls);
  b.rules["kavcm-max3"] = Ratio(1, 2);
  const MathProbeResult r = b.Run(chosen);
  EXPECT_TRUE(r.routed) << r.note;
  EXPECT_EQ(r.codec_name, "mathcodec");
}

TEST(MathProbe, RefusedTrialKeepsTheCodec) {
  Bench b({Counting(1000)}, kClassBinary);
  b.rules["mathcodec-b"] = [](u64) { return i64{-1}; };
  StandIn chosen("bsc-e1", kCodecBsc, Ratio(1, 2), &b.calls);
  const MathProbeResult r = b.Run(chosen);
  EXPECT_FALSE(r.routed);
  EXPECT_EQ(r.note, "probe 1000: mathcodec refused, bsc-e1 1000");
  // A binary stream's comparison codes only after the math codec succeeded.
  EXPECT_TRUE(b.calls.Sizes("bsc-e1").empty());
}

TEST(MathProbe, FailedReadAndCancel) {
  Bench b({Counting(1000), Counting(1000)}, kClassText);
  b.rules["mathcodec-b"] = Ratio(1, 4);
  StandIn chosen("bsc-e1", kCodecBsc, Ratio(1, 2), &b.calls);
  b.reader.fail_index = 1;
  MathProbeResult r = b.Run(chosen);
  EXPECT_EQ(r.error, "cannot read f1");
  EXPECT_TRUE(r.note.empty());
  EXPECT_FALSE(r.routed);

  std::atomic<bool> cancel{true};
  MathProbeInputs in{b.reader, b.entries, &cancel};
  EXPECT_FALSE(ProbeMathCodec(in, 0, b.stream, chosen, &r));
}

// Trials of probes on many workers share one memory budget; a trial that
// could never fit is skipped and its stream keeps its codec.
TEST(MathProbe, TrialsStayWithinTheMemoryBudget) {
  LiveMemory live;
  constexpr int kStreams = 8;
  std::vector<std::unique_ptr<Bench>> benches;
  for (int i = 0; i < kStreams; ++i) {
    benches.push_back(std::make_unique<Bench>(std::vector<Bytes>{Counting(4000)}, kClassText));
    benches.back()->rules["mathcodec-b"] = Ratio(1, 4);
    benches.back()->memory = 300;
    benches.back()->live = &live;
  }
  Calls calls;
  StandIn chosen("bsc-e1", kCodecBsc, Ratio(1, 2), &calls, 300, &live);
  TrialBudget budget(1000);  // room for one trial of two codings at 300
  std::vector<MathProbeResult> results(kStreams);
  ASSERT_TRUE(ParallelFor(kStreams, kStreams, [&](u64 i) {
    results[i] = benches[i]->Run(chosen, nullptr, &budget);
    return true;
  }));
  EXPECT_LE(live.peak.load(), 1000u);
  EXPECT_GT(live.peak.load(), 0u);
  for (const MathProbeResult& r : results) EXPECT_TRUE(r.routed) << r.note;

  TrialBudget small(500);
  const MathProbeResult r = benches[0]->Run(chosen, nullptr, &small);
  EXPECT_FALSE(r.routed);
  EXPECT_EQ(r.note, "trial of 4000 bytes over the memory budget");
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
