#include "core/compress/speculation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/common/crc32c.h"
#include "core/compress/block_jobs.h"
#include "core/compress/compress.h"
#include "core/compress/write_stage.h"
#include "core/container/archive_format.h"
#include "core/container/byte_adapters.h"
#include "core/container/decompress.h"
#include "core/container/memory_archive.h"
#include "core/container/tiers.h"
#include "core/filters/filter_ids.h"
#include "tests/support/files_reader.h"
#include "tests/support/memory_writer.h"
#include "tests/support/samples.h"
#include "tests/support/scoped_env.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using kavtest::Bytes;
using kavtest::ScopedEnv;
using Clock = std::chrono::steady_clock;

constexpr u64 KiB = 1024;
constexpr u64 MiB = 1048576;

Bytes Cut(const Bytes& sample, u64 from, u64 n) {
  Bytes out(n);
  for (u64 i = 0; i < n; ++i) out[i] = sample[(from + i) % sample.size()];
  return out;
}

// A codec that only describes itself, for the choice of trials.
class Described final : public Codec {
 public:
  Described(u8 id, u64 max_block = 1073741824, int threads = 1, double speed = 4.0)
      : id_(id), max_block_(max_block), threads_(threads), speed_(speed) {}
  u8 Id() const override { return id_; }
  const std::string& Name() const override { return name_; }
  bool Encode(const u8*, u64, const BlockHint&, std::vector<u8>&) const override { return false; }
  bool Decode(const u8*, u64, u8*, u64, Progress*) const override { return false; }
  u64 MaxBlock() const override { return max_block_; }
  int ThreadsFor(u64) const override { return threads_; }
  double Speed(bool) const override { return speed_; }

 private:
  u8 id_;
  u64 max_block_;
  int threads_;
  double speed_;
  std::string name_ = "described";
};

// A real codec seen through a wrapper that counts who codes with it: a
// background trial (whose progress record carries the trial's own cancel
// flag) or a block job. It can also hold a trial until the trial's flag is
// set, or throw from inside a trial.
struct Calls {
  std::atomic<int> trials{0};
  std::atomic<int> jobs{0};
  std::atomic<int> running{0};                    // trials inside a coding call now
  std::atomic<int> held{0};                       // trials that were held and let go
  std::atomic<int> gave_up{0};                    // held trials whose flag never came
  const std::atomic<bool>* job_cancel = nullptr;  // the settings' flag
  bool hold_trials = false;
  bool throw_in_trials = false;
};

class Counted final : public Codec {
 public:
  Counted(const Codec& inner, Calls& calls) : inner_(inner), calls_(calls) {}
  u8 Id() const override { return inner_.Id(); }
  const std::string& Name() const override { return inner_.Name(); }
  bool Encode(const u8* data, u64 size, const BlockHint& hint,
              std::vector<u8>& out) const override {
    Count(hint);
    return inner_.Encode(data, size, hint, out);
  }
  bool EncodeStream(ByteSource& in, u64 size, const BlockHint& hint, ByteSink& out) const override {
    Count(hint);
    return inner_.EncodeStream(in, size, hint, out);
  }
  bool Decode(const u8* data, u64 size, u8* dst, u64 dst_size, Progress* p) const override {
    return inner_.Decode(data, size, dst, dst_size, p);
  }
  u64 MaxBlock() const override { return inner_.MaxBlock(); }
  u64 EncodeMemory(u64 size) const override { return inner_.EncodeMemory(size); }
  int ThreadsFor(u64 size) const override { return inner_.ThreadsFor(size); }
  double Speed(bool text) const override { return inner_.Speed(text); }

 private:
  void Count(const BlockHint& hint) const {
    const bool trial = hint.progress != nullptr && hint.progress->cancel != calls_.job_cancel;
    if (!trial) {
      ++calls_.jobs;
      return;
    }
    ++calls_.trials;
    if (calls_.throw_in_trials) throw std::bad_alloc();
    if (!calls_.hold_trials) return;
    ++calls_.running;
    // Held until cancelled; gives up after a minute so that a fault fails
    // the test instead of hanging it.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!hint.progress->CancelRequested() && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!hint.progress->CancelRequested()) ++calls_.gave_up;
    // Lingers after the flag, so that a trial nobody waits for is seen
    // still running.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ++calls_.held;
    --calls_.running;
    hint.progress->ThrowIfCancelled();
  }

  const Codec& inner_;
  Calls& calls_;
};

// A plan of streams, one member file per stream, for SelectTrials and
// StartSpeculation.
struct Plan {
  struct Stream {
    u64 size = 0;
    const Codec* codec = nullptr;
    u8 filter = 0;
    bool probe = false;
    bool dotnet = false;
    u8 file_class = kClassBinary;
  };

  explicit Plan(const std::vector<Stream>& specs) {
    settings.codec = "zstd-3";  // named: streams are cut only at MaxBlock
    settings.cancel = &cancel;
    settings.progress = &progress;
    for (const Stream& spec : specs) {
      Entry e;
      e.name = "f" + std::to_string(entries.size());
      e.size = spec.size;
      StreamReport s;
      s.members = {static_cast<u32>(entries.size())};
      s.size = spec.size;
      s.filter = spec.filter;
      s.file_class = spec.file_class;
      entries.push_back(e);
      streams.push_back(s);
      StreamChoice c;
      c.codec = spec.codec;
      c.probe_candidate = spec.probe;
      c.dotnet_candidate = spec.dotnet;
      choices.push_back(std::move(c));
    }
  }
  SpeculationInputs Inputs(EntryReader& reader) {
    return SpeculationInputs{reader, entries, streams, choices, settings, workers, memory, members};
  }

  std::vector<Entry> entries;
  std::vector<StreamReport> streams;
  std::vector<StreamChoice> choices;
  Settings settings;
  std::atomic<bool> cancel{false};
  std::atomic<u64> progress{0};
  i32 workers = 8;
  u64 memory = 8192 * MiB;
  bool members = false;
};

TEST(SelectTrials, FollowProbesThreadsMemoryAndTheStreams) {
  const Described zstd(kCodecZstd);
  const Described slow(kCodecZstd, 1073741824, 1, 1.0);
  const Described store(kCodecStore);
  const Described small_blocks(kCodecZstd, 1 * MiB);
  const Described two_threads(kCodecZstd, 1073741824, 2);
  const Described unbounded(kCodecKavcm, kAllOnes);
  const Plan::Stream probe{1 * MiB, &zstd, 0, true};
  // EncodeMemory(n) + 2n = 6n + 64 MiB for the default estimate.
  const u64 l40 = 6 * 40 * MiB + 64 * MiB;
  struct Case {
    const char* what;
    i32 workers;
    u64 memory;
    std::vector<Plan::Stream> streams;
    std::vector<std::pair<u64, i32>> started;  // (stream, kind), in order
    bool cancel = false;
    bool members = false;
    bool switched_off = false;
    bool refuse_first = false;
  };
  const std::vector<Case> cases = {
      {"no probe candidate", 8, 8192 * MiB, {{1 * MiB, &zstd}, {2 * MiB, &zstd}}, {}},
      {"three workers, one probe: one trial, the costliest",
       3,
       8192 * MiB,
       {probe, {1 * MiB, &zstd}, {2 * MiB, &zstd}},
       {{2, 0}}},
      {"two workers, one probe: none", 2, 8192 * MiB, {probe, {1 * MiB, &zstd}}, {}},
      {"four workers, two probes: none", 4, 8192 * MiB, {probe, probe, {1 * MiB, &zstd}}, {}},
      {"five workers, two probes: one",
       5,
       8192 * MiB,
       {probe, probe, {1 * MiB, &zstd}, {2 * MiB, &zstd}},
       {{3, 0}}},
      {"costliest first",
       8,
       8192 * MiB,
       {probe, {1 * MiB, &zstd}, {2 * MiB, &zstd}, {1 * MiB, &slow}},
       {{3, 0}, {2, 0}, {1, 0}}},
      {"never tried: stored, empty, filters 2, 12 and 13, .NET, split",
       16,
       8192 * MiB,
       {probe,
        {1 * MiB, &store},
        {0, &zstd},
        {1 * MiB, &zstd, kFilterX64},
        {1 * MiB, &zstd, kFilterXlsx},
        {1 * MiB, &zstd, kFilterJpeg},
        {1 * MiB, &zstd, 0, false, true},
        {2 * MiB, &small_blocks},
        {2 * MiB, &zstd, kFilterX86},
        {1 * MiB, &zstd}},
       {{8, 0}, {9, 0}}},
      {"a codec of two threads needs two spare",
       3,
       8192 * MiB,
       {probe, {4 * MiB, &two_threads}, {1 * MiB, &zstd}},
       {{2, 0}}},
      // Half of 320 MiB: 88 + 82 MiB do not fit, 88 + 70 do.
      {"memory: the costlier starts, a smaller later one still fits",
       8,
       320 * MiB,
       {probe, {4 * MiB, &zstd}, {3 * MiB, &zstd}, {1 * MiB, &zstd}},
       {{1, 0}, {3, 0}}},
      {"above 32 MiB an unbounded codec streams within a quarter of memory",
       8,
       4 * l40,
       {probe, {40 * MiB, &unbounded}, {40 * MiB, &zstd}},
       {{1, 1}, {2, 0}}},
      {"above 32 MiB beyond a quarter of memory: skipped",
       8,
       4 * l40 - 1,
       {probe, {40 * MiB, &unbounded}},
       {}},
      {"cancelled", 8, 8192 * MiB, {probe, {1 * MiB, &zstd}}, {}, true},
      {"container members", 8, 8192 * MiB, {probe, {1 * MiB, &zstd}}, {}, false, true},
      {"MKAV_NO_SPECULATION", 8, 8192 * MiB, {probe, {1 * MiB, &zstd}}, {}, false, false, true},
      {"a trial that cannot start leaves its share to the next",
       3,
       8192 * MiB,
       {probe, {1 * MiB, &zstd}, {2 * MiB, &zstd}},
       {{1, 0}},
       false,
       false,
       false,
       true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ScopedEnv env("MKAV_NO_SPECULATION", k.switched_off ? kavtest::PresentValue() : nullptr);
    Plan plan(k.streams);
    plan.workers = k.workers;
    plan.memory = k.memory;
    plan.cancel = k.cancel;
    plan.members = k.members;
    kavtest::FilesReader reader({});
    std::vector<std::pair<u64, i32>> started;
    int calls = 0;
    SelectTrials(plan.Inputs(reader), [&](u64 s, i32 kind) {
      if (k.refuse_first && calls++ == 0) return false;
      started.emplace_back(s, kind);
      return true;
    });
    EXPECT_EQ(started, k.started);
  }
}

// Three streams behind a probe candidate, their files in a reader.
struct Trials {
  explicit Trials(std::vector<Bytes> contents, const Codec& codec) : reader(contents) {
    std::vector<Plan::Stream> specs{{contents[0].size(), &codec, 0, true}};
    for (std::size_t i = 1; i < contents.size(); ++i) {
      specs.push_back({contents[i].size(), &codec, 0, false, false, kClassText});
    }
    plan = std::make_unique<Plan>(specs);
    files = std::move(contents);
  }
  void Start() { StartSpeculation(plan->Inputs(reader), &list); }
  void AwaitAll() {
    for (auto& x : list) x->future.wait();
  }

  std::vector<Bytes> files;
  kavtest::FilesReader reader;
  std::unique_ptr<Plan> plan;
  SpeculationList list;
  Compress::WaitForSpeculation guard{list};
};

std::vector<Bytes> Texts(std::initializer_list<u64> sizes) {
  std::vector<Bytes> out;
  u64 from = 0;
  for (u64 n : sizes) {
    out.push_back(Cut(kavtest::SampleText(), from, n));
    from += 7919;
  }
  return out;
}

TEST(StartSpeculation, TrialsCodeTheirStreamAsTheBlockJobWould) {
  const std::unique_ptr<Codec> zstd = MakeCodec("zstd-3");
  struct Case {
    const char* what;
    bool unreadable;
    bool throws;
  };
  const Case cases[] = {
      {"completed", false, false},
      {"unreadable file", true, false},
      {"exception in the codec", false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Calls calls;
    const Counted codec(*zstd, calls);
    Trials t(Texts({64 * KiB, 300 * KiB, 200 * KiB}), codec);
    calls.job_cancel = &t.plan->cancel;
    calls.throw_in_trials = k.throws;
    if (k.unreadable) t.reader.fail_index = 1;
    t.Start();
    ASSERT_EQ(t.list.size(), 2u);
    t.AwaitAll();
    // Costliest first.
    EXPECT_EQ(t.list[0]->stream, 1u);
    EXPECT_EQ(t.list[1]->stream, 2u);
    u64 reported = 0;
    for (const auto& x : t.list) {
      SCOPED_TRACE(x->stream);
      const Bytes& file = t.files[x->stream];
      EXPECT_EQ(x->size, file.size());
      EXPECT_EQ(x->kind, kBlockEncode);
      EXPECT_EQ(x->codec, &codec);
      EXPECT_EQ(x->progress.cancel, &x->cancel);
      reported += x->progress.reported;
      const bool fails = k.throws || (k.unreadable && x->stream == 1);
      EXPECT_EQ(x->finished, !fails);
      if (fails) {
        EXPECT_TRUE(x->output.empty());
        if (k.unreadable) {
          EXPECT_EQ(x->seconds, 0.0);
        }
        continue;
      }
      EXPECT_TRUE(x->ok);
      EXPECT_EQ(x->crc, Crc32c(file.data(), file.size()));
      EXPECT_GT(x->seconds, 0.0);
      Progress quiet;
      std::vector<u8> expected;
      ASSERT_TRUE(zstd->Encode(file.data(), file.size(),
                               StreamHint(t.plan->streams[x->stream], &quiet), expected));
      EXPECT_EQ(x->output, expected);
    }
    EXPECT_EQ(t.plan->progress.load(), reported);
  }
}

TEST(StartSpeculation, LargeStreamsOfUnboundedCodecsAreCodedFromMemoryInOneCall) {
  // An unbounded codec that streams: its output is the bytes' CRC-32C.
  class Summing final : public Codec {
   public:
    u8 Id() const override { return kCodecKavcm; }
    const std::string& Name() const override { return name_; }
    bool Encode(const u8*, u64, const BlockHint&, std::vector<u8>&) const override { return false; }
    bool EncodeStream(ByteSource& in, u64 size, const BlockHint&, ByteSink& out) const override {
      Bytes all(size);
      if (in.Read(all.data(), size) != size) return false;
      const u32 crc = Crc32c(all.data(), size);
      return out.Write(reinterpret_cast<const u8*>(&crc), 4);
    }
    bool Decode(const u8*, u64, u8*, u64, Progress*) const override { return false; }
    u64 MaxBlock() const override { return kAllOnes; }

   private:
    std::string name_ = "summing";
  };
  const Summing codec;
  Bytes large(32 * MiB + 1, 'a');
  for (u64 i = 0; i < large.size(); i += 4099) large[i] = static_cast<u8>(i);
  Trials t({Bytes(100), large}, codec);
  t.Start();
  ASSERT_EQ(t.list.size(), 1u);
  t.AwaitAll();
  const Compress::Speculative& x = *t.list[0];
  EXPECT_EQ(x.kind, kBlockEncodeStream);
  EXPECT_TRUE(x.finished);
  EXPECT_TRUE(x.ok);
  const u32 crc = Crc32c(t.files[1].data(), t.files[1].size());
  EXPECT_EQ(x.crc, crc);
  ASSERT_EQ(x.output.size(), 4u);
  EXPECT_EQ(std::memcmp(x.output.data(), &crc, 4), 0);
}

// The guard sets every flag before it waits for the first trial: here the
// first trial ends only once the second one's flag is set too.
TEST(WaitForSpeculation, SetsEveryFlagBeforeTheFirstWait) {
  SpeculationList list;
  std::atomic<bool> gave_up{false};
  {
    Compress::WaitForSpeculation guard(list);
    for (int i = 0; i < 2; ++i) list.push_back(std::make_unique<Compress::Speculative>());
    Compress::Speculative* first = list[0].get();
    Compress::Speculative* second = list[1].get();
    first->future = std::async(std::launch::async, [&gave_up, first, second] {
      const auto deadline = Clock::now() + std::chrono::seconds(60);
      while (!(first->cancel.load() && second->cancel.load())) {
        if (Clock::now() > deadline) {
          gave_up = true;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    second->future = std::async(std::launch::async, [] {});
  }
  EXPECT_FALSE(gave_up.load());
  for (const auto& x : list) EXPECT_TRUE(x->cancel.load());
}

std::unique_ptr<Compress::Speculative> Record(u64 stream, u64 size, i32 kind, const Codec* codec,
                                              u8 filter, std::atomic<u64>* counter) {
  auto x = std::make_unique<Compress::Speculative>();
  x->stream = stream;
  x->size = size;
  x->kind = kind;
  x->codec = codec;
  x->filter = filter;
  x->progress.counter = counter;
  x->progress.cancel = &x->cancel;
  x->progress.Add(100);
  x->output = Bytes(10, 1);
  x->finished = true;
  x->ok = true;
  x->future = std::async(std::launch::async, [] {});
  return x;
}

TEST(AdoptSpeculations, OnlyTheSameWholeStreamBlockUnderTheSameCodingAdopts) {
  const Described codec(kCodecZstd);
  const Described other(kCodecZstd);
  struct Case {
    const char* what;
    u64 block_offset;  // the stream's first block
    u64 block_size;
    i32 block_kind;
    const Codec* codec;  // the stream's codec now
    u8 filter;           // the stream's filter now
    bool alternative;
    bool adopted;
  };
  const Case cases[] = {
      {"same", 0, 1000, kBlockEncode, &codec, 1, false, true},
      {"split into two blocks", 0, 600, kBlockEncode, &codec, 1, false, false},
      {"another kind", 0, 1000, kBlockEncodeStream, &codec, 1, false, false},
      {"another codec object", 0, 1000, kBlockEncode, &other, 1, false, false},
      {"another filter", 0, 1000, kBlockEncode, &codec, 0, false, false},
      {"taken over by the probe", 0, 1000, kBlockEncode, &codec, 1, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::atomic<u64> counter{1000};
    std::vector<StreamReport> streams(2);
    streams[0].size = 50;
    streams[1].size = 1000;
    streams[1].filter = k.filter;
    std::vector<StreamCoding> coding(2);
    coding[0].codec = &codec;
    coding[1].codec = k.codec;
    coding[1].alternative = k.alternative;
    BlockPlan blocks;
    blocks.blocks.push_back({0, 0, 50, kBlockEncode});
    blocks.blocks.push_back({1, k.block_offset, k.block_size, k.block_kind});
    if (k.block_size < 1000) {
      blocks.blocks.push_back({1, k.block_size, 1000 - k.block_size, k.block_kind});
    }
    blocks.costs.resize(blocks.blocks.size());
    SpeculationList list;
    list.push_back(Record(1, 1000, kBlockEncode, &codec, 1, &counter));
    EXPECT_EQ(counter.load(), 1100u);
    const std::vector<Compress::Speculative*> adopted =
        AdoptSpeculations(list, blocks, streams, coding);
    ASSERT_EQ(adopted.size(), blocks.blocks.size());
    EXPECT_EQ(adopted[0], nullptr);
    EXPECT_EQ(adopted[1] == list[0].get(), k.adopted);
    ASSERT_EQ(list.size(), 1u);
    const Compress::Speculative& x = *list[0];
    // Cancelled: flag set, output dropped, its progress taken back.
    EXPECT_EQ(x.cancel.load(), !k.adopted);
    EXPECT_EQ(x.output.empty(), !k.adopted);
    EXPECT_EQ(counter.load(), k.adopted ? 1100u : 1000u);
    EXPECT_EQ(x.progress.reported, k.adopted ? 100u : 0u);
  }
}

// The writing stage over a plan whose trials have finished.
struct Written {
  bool ok = false;
  std::string error;
  Bytes archive;
};

Written Write(Trials& t, const std::vector<StreamCoding>& coding, i32 workers = 4) {
  PartsReader reader(&t.reader);
  reader.entry_count = t.files.size();
  std::vector<Recipe> recipes;
  const WritePlan plan{
      t.plan->settings, kExplicitCodecTier, workers, t.plan->memory, reader, t.plan->entries,
      recipes,          t.plan->streams,    coding,  &t.list};
  MemoryArchive sink;
  WriteResults results;
  Written w;
  w.ok = WriteArchive(plan, sink, &results, &w.error);
  w.archive = sink.bytes();
  return w;
}

// The archive holds `files` under the names "f0", "f1", ... unless `names`
// gives them.
void ExpectExtracts(const Bytes& archive, const std::vector<Bytes>& files,
                    const std::vector<Entry>* names = nullptr) {
  MemoryArchive source(archive);
  kavtest::MemoryWriter writer;
  std::string error;
  ASSERT_TRUE(Decompress(source, 2, writer, nullptr, &error, nullptr, nullptr, 0)) << error;
  ASSERT_EQ(writer.files.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string name = names != nullptr ? (*names)[i].name : "f" + std::to_string(i);
    ASSERT_EQ(writer.files.count(name), 1u) << name;
    EXPECT_TRUE(writer.files.at(name) == files[i]) << name;
  }
}

// Trials for streams 1 to 3: stream 1 keeps its coding and is taken over;
// stream 2 gets another codec object and stream 3's file changes after its
// trial read it, so both are coded again by their block jobs. The archive
// holds the files as the block jobs read them, and the progress counter ends
// at the total.
TEST(WriteArchive, AdoptsMatchingTrialsAndCodesChangedOnesAgain) {
  const std::unique_ptr<Codec> zstd = MakeCodec("zstd-3");
  Calls calls;
  const Counted codec(*zstd, calls);
  const Counted replacement(*zstd, calls);
  Trials t(Texts({64 * KiB, 300 * KiB, 250 * KiB, 200 * KiB}), codec);
  calls.job_cancel = &t.plan->cancel;
  t.Start();
  ASSERT_EQ(t.list.size(), 3u);
  t.AwaitAll();
  EXPECT_EQ(calls.trials.load(), 3);

  Bytes changed = t.files[3];
  changed[777] ^= 0x20;
  t.reader.Replace(3, changed);
  t.files[3] = changed;
  std::vector<StreamCoding> coding(4);
  for (StreamCoding& c : coding) c.codec = &codec;
  coding[2].codec = &replacement;

  const Written w = Write(t, coding);
  ASSERT_TRUE(w.ok) << w.error;
  EXPECT_EQ(calls.jobs.load(), 3) << "the probe's stream, the recoded and the changed one";
  u64 total = 0;
  for (const Bytes& f : t.files) total += f.size();
  EXPECT_EQ(t.plan->progress.load(), total);
  for (const auto& x : t.list) {
    EXPECT_TRUE(x->output.empty());
    EXPECT_EQ(x->progress.reported, 0u);
  }
  ExpectExtracts(w.archive, t.files);
}

// Cancelling while a block job waits for its held trial reaches the trial
// through the trial's own flag. A cancel that lands before the block job has
// taken the trial ends the writing stage without it (the driver's guard then
// cancels it), so the attempt is made again with a later cancel until the job
// was waiting; every attempt must end "cancelled".
TEST(WriteArchive, CancelReachesAHeldTrial) {
  const std::unique_ptr<Codec> zstd = MakeCodec("zstd-3");
  bool reached = false;
  for (int delay_ms = 50; !reached && delay_ms <= 50 << 8; delay_ms *= 2) {
    Calls calls;
    calls.hold_trials = true;
    const Counted codec(*zstd, calls);
    Trials t(Texts({64 * KiB, 100 * KiB}), codec);
    calls.job_cancel = &t.plan->cancel;
    t.Start();
    ASSERT_EQ(t.list.size(), 1u);
    while (calls.running.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<StreamCoding> coding(2);
    for (StreamCoding& c : coding) c.codec = &codec;
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      t.plan->cancel = true;
    });
    const Written w = Write(t, coding);
    canceller.join();
    EXPECT_FALSE(w.ok);
    EXPECT_EQ(w.error, "cancelled");
    EXPECT_EQ(calls.gave_up.load(), 0) << "the trial was let go by its minute, not by the flag";
    // A job that waited for its trial returns after the trial let go.
    reached = calls.held.load() == 1;
    if (reached) {
      EXPECT_TRUE(t.list[0]->cancel.load());
      EXPECT_EQ(calls.running.load(), 0);
    }
  }
  EXPECT_TRUE(reached) << "the block job never waited for its trial";
}

// Files of several classes, so that several streams form; the one holding
// the image is flagged for the math probe, and every other coded stream's
// codec is counted (the text and the source: the executable's stream is under
// the x64 filter and the random one is stored, so neither is ever tried).
struct Flagged {
  Flagged() {
    Add("a.txt", Cut(kavtest::SampleText(), 0, 100 * KiB));
    Add("b.c", Cut(kavtest::SampleSource(), 0, 80 * KiB));
    Add("c.bmp", Cut(kavtest::SampleImage(), 0, 60 * KiB));
    Add("d.elf", Cut(kavtest::SampleElf(), 0, 64 * KiB));
    Add("e.bin", kavtest::SampleRandom(70 * KiB, 4));
    calls.job_cancel = &cancel;
    services.after_choice = [this](const StreamReport& s, StreamChoice* c) {
      const bool tried = c->codec->Id() != kCodecStore && c->dotnet_candidate == 0 &&
                         s.filter != kFilterX64 && s.filter != kFilterXlsx &&
                         s.filter != kFilterJpeg;
      // Part entries lie beyond the caller's list.
      const u32 first = s.members[0];
      if (first < entries.size() && entries[first].name == "c.bmp") {
        c->probe_candidate = 1;
      } else if (tried) {
        c->candidates.push_back(std::make_unique<Counted>(*c->codec, calls));
        c->codec = c->candidates.back().get();
        ++counted;
      }
    };
  }
  void Add(std::string name, Bytes bytes) {
    Entry e;
    e.name = std::move(name);
    e.size = bytes.size();
    entries.push_back(e);
    files.push_back(std::move(bytes));
  }
  u64 Total() const {
    u64 total = 0;
    for (const Bytes& f : files) total += f.size();
    return total;
  }
  Settings Of(int threads) {
    Settings settings;
    settings.tier = FindTier("fast");
    settings.threads = threads;
    settings.memory = memory;
    settings.cancel = &cancel;
    settings.progress = &progress;
    return settings;
  }
  // Compresses with fresh counts; true on success.
  bool Run(int threads, Bytes* archive, std::string* error) {
    calls.trials = 0;
    calls.jobs = 0;
    counted = 0;
    progress = 0;
    kavtest::FilesReader reader(files);
    std::vector<Entry> list = entries;
    MemoryArchive sink;
    const bool ok = CompressWithServices(list, reader, Of(threads), sink, nullptr, error, services);
    *archive = sink.bytes();
    return ok;
  }

  std::vector<Entry> entries;
  std::vector<Bytes> files;
  // The machine's budget (at least 256 MiB) holds every trial here; a limit
  // the user gives switches them off.
  u64 memory = 0;
  Calls calls;
  std::atomic<int> counted{0};
  std::atomic<bool> cancel{false};
  std::atomic<u64> progress{0};
  CompressServices services;
};

// Background codings are taken over by their blocks: every counted stream is
// coded once, by its trial when there are threads to spare, and the archive is
// the same with and without them, on one thread and on eight.
TEST(Compress, BackgroundCodingsLeaveTheArchiveAsItWouldBe) {
  Flagged f;
  Bytes first;
  for (int threads : {1, 8}) {
    for (bool off : {false, true}) {
      SCOPED_TRACE(std::to_string(threads) + (off ? " threads, switched off" : " threads"));
      ScopedEnv env("MKAV_NO_SPECULATION", off ? "1" : nullptr);
      Bytes archive;
      std::string error;
      ASSERT_TRUE(f.Run(threads, &archive, &error)) << error;
      ASSERT_GE(f.counted.load(), 2);
      EXPECT_EQ(f.calls.trials.load() + f.calls.jobs.load(), f.counted.load());
      if (threads == 8 && !off) {
        EXPECT_EQ(f.calls.trials.load(), f.counted.load());
      } else {
        EXPECT_EQ(f.calls.trials.load(), 0);
      }
      EXPECT_EQ(f.progress.load(), f.Total());
      if (first.empty()) {
        first = archive;
        ExpectExtracts(archive, f.files, &f.entries);
      } else {
        EXPECT_TRUE(archive == first);
      }
    }
  }
  // Trials would hold memory beside the probes and the blocks within a limit
  // the user gives: none starts under one.
  f.memory = 2048 * MiB;
  Bytes limited;
  std::string error;
  ASSERT_TRUE(f.Run(8, &limited, &error)) << error;
  EXPECT_EQ(f.calls.trials.load(), 0);
  EXPECT_EQ(f.calls.jobs.load(), f.counted.load());
}

// Container members found inside an expanded stream stop every trial: the
// members phase may still change the streams.
TEST(Compress, ContainerMembersStopTrials) {
  Flagged f;
  const Bytes file = kavtest::SampleRandom(3000, 6);
  f.Add("x.tgz", file);
  DeflateStream stream;
  stream.offset = 100;
  stream.length = 2000;
  stream.content = Cut(kavtest::SampleText(), 5000, 20 * KiB);
  stream.rebuilt = true;
  stream.record = {4, 1, 0, 0};
  stream.members = {{512, 1000, "m"}};
  StreamFinders& finders = f.services.finders;
  finders.find_deflate_streams = [](const u8*, u64, u64, std::vector<DeflateStream>*, bool,
                                    const std::atomic<bool>*) { return false; };
  finders.find_rebuild_streams = [&](const u8* bytes, u64 size, u64,
                                     std::vector<DeflateStream>* out, const std::atomic<bool>*) {
    if (size != file.size() || std::memcmp(bytes, file.data(), size) != 0) return false;
    *out = {stream};
    return true;
  };
  for (bool off : {false, true}) {
    SCOPED_TRACE(off ? "members phase switched off" : "members phase on");
    ScopedEnv env("MKAV_NO_MEMBER_DEDUP", off ? kavtest::PresentValue() : nullptr);
    Bytes archive;
    std::string error;
    ASSERT_TRUE(f.Run(8, &archive, &error)) << error;
    EXPECT_GE(f.counted.load(), 2);
    EXPECT_EQ(f.calls.trials.load(), 0);
  }
}

// Cancelling while trials run ends the compression with "cancelled" soon,
// and no trial is still coding when it returns.
TEST(Compress, CancelStopsRunningTrials) {
  Flagged f;
  f.calls.hold_trials = true;
  std::thread canceller([&] {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (f.calls.running.load() < 2 && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    f.cancel = true;
  });
  Bytes archive;
  std::string error;
  EXPECT_FALSE(f.Run(8, &archive, &error));
  canceller.join();
  EXPECT_EQ(error, "cancelled");
  EXPECT_EQ(f.calls.running.load(), 0);
  EXPECT_GE(f.calls.held.load(), 2);
  EXPECT_TRUE(archive.empty());
  EXPECT_EQ(f.calls.gave_up.load(), 0) << "a held trial was let go by its minute, not by the flag";
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
