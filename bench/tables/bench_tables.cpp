// Table packing on a real tree: collects up to `files` small files (at most
// `max_size` bytes each, with the folders and links around them) under `root`,
// compresses them with the tier `tier` into memory with MKAV_PLAIN_TABLES set,
// then packs that archive's front tables and index body as the writing stage
// does and prints one line:
//   files, plain and packed front and index sizes with their codecs,
//   the compression's seconds, the packing's seconds and its share of a
//   compression that packs: packing / (compression - its "bsc-e2" trial of
//   the index, which packing skips for an index this large, + packing).
// Packing is timed once per process, since the tables codec's result cache
// would serve a second run: run the program several times and take medians
// (run_bench.sh does).
// Usage: bench_tables [root [files [max_size [tier]]]]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/codec/codec.h"
#include "core/codec/codec_tables.h"
#include "core/common/cores.h"
#include "core/common/leb128.h"
#include "core/compress/compress.h"
#include "core/compress/table_packing.h"
#include "core/container/member_names.h"
#include "core/container/memory_archive.h"
#include "core/container/tiers.h"
#include "core/files/disk_reader.h"
#include "core/files/input_collection.h"

namespace {

using mkav::u64;
using mkav::u8;
using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Keeps folders, links and the first `limit` files of at most `max_size`
// bytes, in collection order; names an archive cannot hold (such as those
// with a backslash) are left out.
void KeepSmallFiles(u64 limit, u64 max_size, std::vector<mkav::Entry>* entries,
                    mkav::PathList* paths) {
  std::vector<mkav::Entry> kept;
  mkav::PathList kept_paths;
  u64 files = 0;
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const mkav::Entry& e = (*entries)[i];
    const bool file = !e.is_dir && e.link.empty();
    if (!mkav::SafeArchiveName(e.name)) continue;
    if (file && (e.size > max_size || files == limit)) continue;
    files += file;
    kept.push_back(e);
    kept_paths.push_back((*paths)[i]);
  }
  entries->swap(kept);
  *paths = std::move(kept_paths);
}

u64 Le(const std::vector<u8>& b, u64 at, int n) {
  u64 v = 0;
  for (int i = 0; i < n; ++i) v |= u64{b[at + i]} << (8 * i);
  return v;
}

// The index body of an archive, decoded from its index record.
bool IndexBody(const std::vector<u8>& a, std::vector<u8>* body) {
  const u64 trailer = a.size() - 16;
  const u64 index = Le(a, trailer, 8);
  u64 pos = index + 1;
  u64 length = 0;
  if (!mkav::GetLeb128(a.data(), trailer, &pos, &length)) return false;
  const mkav::Codec* decoder = mkav::DecoderFor(a[index]);
  body->resize(length);
  return decoder != nullptr &&
         decoder->Decode(a.data() + pos, trailer - pos, body->data(), length, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string root = argc > 1 ? argv[1] : "/usr";
  const u64 limit = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100000;
  const u64 max_size = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 16384;
  const std::string tier = argc > 4 ? argv[4] : "fast";

  std::vector<mkav::Entry> entries;
  mkav::PathList paths;
  std::string error;
  if (!mkav::CollectInput(root, &entries, &paths, &error, nullptr)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  KeepSmallFiles(limit, max_size, &entries, &paths);
  u64 files = 0;
  for (const mkav::Entry& e : entries) files += !e.is_dir && e.link.empty();

  setenv("MKAV_PLAIN_TABLES", "", 1);
  mkav::Settings settings;
  settings.tier = mkav::FindTier(tier);
  settings.threads = mkav::UsableCores();
  mkav::DiskReader reader(paths);
  mkav::MemoryArchive sink;
  mkav::ArchiveInfo info;
  const Clock::time_point start = Clock::now();
  if (!mkav::Compress(entries, reader, settings, sink, &info, &error)) {
    std::fprintf(stderr, "compression failed: %s\n", error.c_str());
    return 1;
  }
  const double compress_seconds = Since(start);
  unsetenv("MKAV_PLAIN_TABLES");

  // The plain image is the index body up to the front's CRC.
  std::vector<u8> body;
  u64 tables_end = 0;
  if (!IndexBody(sink.bytes(), &body) ||
      !mkav::tables::CopyBodyEnd(body.data(), body.size(), &tables_end)) {
    std::fprintf(stderr, "cannot read the index back\n");
    return 1;
  }
  std::vector<u8> image(body.begin(), body.begin() + tables_end + 4);
  const u64 plain_front = image.size();
  const std::vector<u8> plain_body = body;

  const Clock::time_point pack = Clock::now();
  std::vector<u8> front;
  const bool packed = mkav::PackFront(image, &front);
  std::copy(image.begin(), image.end(), body.begin());
  std::vector<u8> packed_index;
  const u8 index_codec = mkav::PackIndex(body, &packed_index);
  const double pack_seconds = Since(pack);

  // What the plain-tables compression spent on its index.
  const Clock::time_point bsc_start = Clock::now();
  std::vector<u8> by_bsc;
  mkav::BlockHint text;
  text.text = 1;
  (void)mkav::MakeCodec("bsc-e2")->Encode(plain_body.data(), plain_body.size(), text, by_bsc);
  const double bsc_seconds = plain_body.size() > 65535 ? Since(bsc_start) : 0;

  const u64 front_size = packed ? front.size() : plain_front;
  const u64 index_size = index_codec == mkav::kCodecStore ? body.size() : packed_index.size();
  std::printf(
      "files %llu  front %llu -> %llu (%s, %.1f%%)  index %llu -> %llu (%s, %.1f%%)  "
      "compress %.2f s  packing %.3f s (%.1f%%)\n",
      static_cast<unsigned long long>(files), static_cast<unsigned long long>(plain_front),
      static_cast<unsigned long long>(front_size),
      packed ? mkav::CodecIdName(front[7]) : "plain", 100.0 * front_size / plain_front,
      static_cast<unsigned long long>(plain_body.size()),
      static_cast<unsigned long long>(index_size), mkav::CodecIdName(index_codec),
      100.0 * index_size / plain_body.size(), compress_seconds, pack_seconds,
      100.0 * pack_seconds / (compress_seconds - bsc_seconds + pack_seconds));
  return 0;
}
