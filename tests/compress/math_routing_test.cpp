// The math probes inside a whole compression: a file of records is routed to
// the math codec and comes back exactly, whatever the thread count, and
// whatever happened to its file between the probe and its block.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "core/compress/compress.h"
#include "core/container/decompress.h"
#include "core/container/memory_archive.h"
#include "core/container/tiers.h"
#include "tests/support/files_reader.h"
#include "tests/support/memory_writer.h"
#include "tests/support/samples.h"
#include "tests/support/scoped_env.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using kavtest::Bytes;
using kavtest::ScopedEnv;

// Fixed-width records of readings: an index, a time, a drifting value, a
// measurement and a constant flag, 16 bytes each, little-endian.
Bytes Records(u64 count, u32 seed) {
  Bytes out;
  out.reserve(count * 16);
  u32 x = seed, time = 1700000000;
  i32 drift = 0;
  auto put = [&out](u32 v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<u8>(v >> (8 * i)));
  };
  for (u64 i = 0; i < count; ++i) {
    x = x * 1664525u + 1013904223u;
    time += 1 + (x >> 27);
    drift += static_cast<i32>((x >> 8) % 101) - 50;
    put(static_cast<u32>(i), 4);
    put(time, 4);
    put(static_cast<u32>(drift), 4);
    put((x >> 12) % 1001, 2);
    put(7, 2);
  }
  return out;
}

struct Outcome {
  bool ok = false;
  std::string error;
  Bytes archive;
  ArchiveInfo info;
};

// Compresses `files` ("records.bin", then "main.c") at the "balanced" tier.
Outcome CompressFiles(kavtest::FilesReader& reader, int threads, const std::string& codec = "",
                      const CompressServices& services = CompressServices()) {
  std::vector<Entry> entries = reader.Entries();
  entries[0].name = "records.bin";
  entries[1].name = "main.c";
  Settings settings;
  if (codec.empty()) {
    settings.tier = FindTier("balanced");
  } else {
    settings.codec = codec;
  }
  settings.threads = threads;
  settings.memory = 2048ull << 20;
  Outcome r;
  MemoryArchive sink;
  r.ok = CompressWithServices(entries, reader, settings, sink, &r.info, &r.error, services);
  r.archive = sink.bytes();
  return r;
}

bool UsesMathCodec(const Outcome& r) {
  for (const BlockReport& b : r.info.blocks) {
    if (b.codec_id == kCodecMathcodec) return true;
  }
  return false;
}

void ExpectExtracts(const Bytes& archive, const Bytes& table, const Bytes& notes) {
  MemoryArchive source(archive);
  kavtest::MemoryWriter writer;
  std::string error;
  ASSERT_TRUE(Decompress(source, 2, writer, nullptr, &error, nullptr, nullptr, 0)) << error;
  ASSERT_EQ(writer.files.count("records.bin"), 1u);
  EXPECT_TRUE(writer.files.at("records.bin") == table);
  EXPECT_TRUE(writer.files.at("main.c") == notes);
}

Bytes Head(const Bytes& b, u64 n) { return Bytes(b.begin(), b.begin() + std::min<u64>(n, b.size())); }

struct Files {
  Bytes table = Records(20000, 7);
  Bytes notes = Head(kavtest::SampleSource(), 20000);
};

TEST(MathRouting, RecordsGoToTheMathCodecAlike) {
  const Files f;
  kavtest::FilesReader one({f.table, f.notes});
  const Outcome a = CompressFiles(one, 1);
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_TRUE(UsesMathCodec(a));
  ExpectExtracts(a.archive, f.table, f.notes);
  kavtest::FilesReader eight({f.table, f.notes});
  const Outcome b = CompressFiles(eight, 8);
  ASSERT_TRUE(b.ok) << b.error;
  EXPECT_TRUE(a.archive == b.archive);
}

TEST(MathRouting, NoProbeWhenSwitchedOffOrCodecNamed) {
  const Files f;
  {
    const ScopedEnv off("MKAV_NO_MATHCODEC", "1");
    kavtest::FilesReader reader({f.table, f.notes});
    const Outcome r = CompressFiles(reader, 2);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_FALSE(UsesMathCodec(r));
  }
  kavtest::FilesReader reader({f.table, f.notes});
  const Outcome r = CompressFiles(reader, 2, "bsc-e2");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_FALSE(UsesMathCodec(r));
}

// The records change after their probe coded it: the block job's own read sees
// other bytes, so it codes them again instead of taking the probe's output.
TEST(MathRouting, FileChangedAfterItsProbe) {
  const Files f;
  Bytes changed = f.table;
  changed[changed.size() / 2] ^= 0x55;
  kavtest::FilesReader reader({f.table, f.notes});
  std::atomic<int> chosen{0};
  std::atomic<bool> replaced{false};
  CompressServices services;
  // With one thread the streams are chosen and probed in order; the table's
  // probe has run once a later stream is being chosen.
  u64 table_stream = kAllOnes;
  services.after_choice = [&](const StreamReport& s, StreamChoice*) {
    if (s.members[0] == 0) {
      table_stream = static_cast<u64>(chosen.load());
    } else if (table_stream != kAllOnes) {
      reader.Replace(0, changed);
      replaced = true;
    }
    ++chosen;
  };
  const Outcome r = CompressFiles(reader, 1, "", services);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_TRUE(replaced.load()) << "the table's stream came last";
  EXPECT_TRUE(UsesMathCodec(r));
  ExpectExtracts(r.archive, changed, f.notes);
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
