// Whole archives of kavcm blocks through the engine's compression and
// extraction.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/compress/compress.h"
#include "core/container/decompress.h"
#include "core/container/memory_archive.h"
#include "core/container/tiers.h"
#include "tests/support/files_reader.h"
#include "tests/support/memory_writer.h"
#include "tests/support/samples.h"

namespace mkav {
namespace KAV_TEST_FILE_SCOPE {
namespace {

using kavtest::Bytes;

// Packs six small files into an archive in memory, unpacks it again and compares each file by name
// with its input. The round trip runs once per setting, either a codec named outright or a tier
// looked up by name. The inputs mix text, source, program and random data with an empty and a
// one-byte file, so the size limits are covered too.
Bytes Head(const Bytes& b, std::size_t n) {
  return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(n, b.size())));
}

struct Archive {
  std::vector<Entry> entries;
  std::vector<Bytes> files;
  // Keeps both lists in step, so index i means the same file in each. The size is taken before
  // data is moved away.
  void Add(const std::string& name, Bytes data) {
    Entry e;
    e.name = name;
    e.size = data.size();
    entries.push_back(e);
    files.push_back(std::move(data));
  }
};

// Whole archives through the engine with an explicit kavcm codec and the
// tiers that name kavcm codecs.
TEST(KavcmCodec, ArchivesThroughTheEngine) {
  Archive in;
  in.Add("notes.txt", Head(kavtest::SampleText(), 60000));
  in.Add("main.cc", Head(kavtest::SampleSource(), 60000));
  in.Add("tool", Head(kavtest::SampleElf(), 60000));
  in.Add("noise", kavtest::SampleRandom(20000, 4));
  in.Add("empty", {});
  in.Add("one", {42});
  for (const char* how :
       {"codec kavcm-max3", "codec kavcm-bal0", "tier balanced", "tier max", "tier supermax"}) {
    SCOPED_TRACE(how);
    const std::string what = how;
    Settings settings;
    settings.threads = 2;
    // The word in front picks the setting: "codec kavcm-max3" gives the codec name itself, "tier
    // max" is looked up as "max".
    if (what.rfind("codec ", 0) == 0) {
      settings.codec = what.substr(6);
    } else {
      settings.tier = FindTier(what.substr(5));
      ASSERT_NE(settings.tier, nullptr);
    }
    kavtest::FilesReader reader(in.files);
    MemoryArchive sink;
    // A new copy for each round keeps the names checked below independent of what compression does
    // with its list.
    std::vector<Entry> entries = in.entries;
    ArchiveInfo info;
    std::string error;
    ASSERT_TRUE(Compress(entries, reader, settings, sink, &info, &error)) << error;
    MemoryArchive source(sink.bytes());
    kavtest::MemoryWriter writer;
    ASSERT_TRUE(Decompress(source, 2, writer, nullptr, &error, nullptr, nullptr, 0)) << error;
    for (std::size_t i = 0; i < in.entries.size(); ++i) {
      // at() throws on a missing name, so presence is checked first.
      ASSERT_EQ(writer.files.count(in.entries[i].name), 1u) << in.entries[i].name;
      EXPECT_TRUE(writer.files.at(in.entries[i].name) == in.files[i]) << in.entries[i].name;
    }
  }
}

}  // namespace
}  // namespace KAV_TEST_FILE_SCOPE
}  // namespace mkav
