// Writes starting corpora for the fuzz targets: real blocks of each codec,
// prefixed with their raw size as the block-decoder targets expect, small
// sound archives for the archive target and small archives of the foreign
// formats (written by libarchive, or byte-built where no writer exists) for
// the foreign-archive target, files holding deflate streams for the stream
// finders and rebuild records for the rebuilder.
// Usage: make_seeds DIR   (creates DIR/fuzz_<target>/seed_<n>)
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

#include <random>
#include <zlib.h>

#include "coders/kavbin/codec_o1.h"
#include "coders/kavbin/kavbinary.h"
#include "coders/mathcodec/discovery/tuples.h"
#include "coders/mathcodec/mathcodec.h"
#include "coders/mathcodec/model/frame.h"
#include "coders/mathcodec/numerics/thread_state.h"
#include "coders/mathcodec/regions/fields_program.h"
#include "core/codec/codec.h"
#include "core/codec/codec_tables.h"
#include "core/common/leb128.h"
#include "core/compress/compress.h"
#include "core/container/memory_archive.h"
#include "core/filters/filter_unwind.h"
#include "core/filters/jpeg_filter.h"
#include "core/filters/rebuild_streams.h"
#include "core/filters/reflate/deflate_format.h"
#include "core/filters/reflate/preflate.h"
#include "core/filters/reflate/zlib_model.h"
#include "core/filters/sheets_filter.h"
#include "core/filters/stream_rebuild.h"
#include "core/filters/zstd_frames.h"
#include "tests/codec/tables_fixture.h"
#include "tests/filters/first_version_data.h"
#include "tests/filters/second_version_data.h"
#include "tests/filters/third_version_data.h"
#include "tests/foreign/fixtures.h"
#include "tests/fuzz/fuzz_mathcodec_src.h"
#include "tests/mathcodec/fields_builder.h"
#include "tests/mathcodec/payload_builder.h"
#include "tests/mathcodec/stream_builder.h"
#include "tests/mathcodec/table_builder.h"
#include "tests/mathcodec/text_builder.h"
#include "tests/mathcodec/tuple_builder.h"
#include "tests/support/archive_builder.h"
#include "tests/support/cab_fixture.h"
#include "tests/support/compound_fixture.h"
#include "tests/support/deflate_fixture.h"
#include "tests/support/delimited_sample.h"
#include "tests/support/dotnet_builder.h"
#include "tests/support/files_reader.h"
#include "tests/support/pe_builder.h"
#include "tests/support/records_sample.h"
#include "tests/support/samples.h"
#include "tests/support/tar_fixture.h"
#include "tests/support/zstd_fixture.h"

namespace {

std::vector<mkav::u8> Sample(std::size_t n, int kind) {
  std::vector<mkav::u8> out(n);
  const std::string words = "the quick brown fox jumps over the lazy dog 0123456789 ";
  mkav::u32 x = 12345;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1103515245 + 12345;
    out[i] = kind == 0 ? static_cast<mkav::u8>(words[i % words.size()])
                       : kind == 1 ? static_cast<mkav::u8>(x >> 24)
                                   : static_cast<mkav::u8>((i / 7) & 3);
  }
  return out;
}

void WriteSeed(const std::filesystem::path& path, const std::vector<mkav::u8>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// Program pieces and field texts, one selector byte first, written by the
// text frame's writers.
void WriteMathcodecProgSeeds(const std::filesystem::path& dir) {
  namespace tv = mc::tv;
  std::filesystem::create_directories(dir);
  tv::TStage expr;
  expr.type = 17;
  expr.expr = {{0, -1, -1, 0, 1, 0, 0}, {6, 0, -1, 0, 0, 3, -2}, {0, -1, -1, 0, 2, 0, 0},
               {5, 1, 2, 0, 0, 0, 0}};
  expr.leaves = {{3, 1, 2, 3, 4, 1, 9}, {0, 5, 6, 0, 0, 0, 1}};
  expr.keys = {{7, 1, 2, 3, 4}};
  tv::TStage radix;
  radix.type = 27;
  radix.a = 10;
  radix.b = 3;
  tv::TStage grid;
  grid.type = 23;
  grid.rec = {3, 1, 0x3FD0000000000000, 0, 7, 1};
  tv::TStage rank;
  rank.type = 28;
  rank.byte4 = 1;
  rank.num = 9;
  rank.keys = {{0, 1, 2, 0, 0}, {5, 4, 0, 0, 0}};
  tv::Slot number;
  number.fmt.type = 5;
  number.fmt.decimals = 3;
  number.fmt.ext = 1;
  number.fmt.mode_count = 2;
  number.fmt.mode_kind[1] = 4;
  number.fmt.mode_prec[1] = 6;
  number.stages = {expr, radix};
  number.stages2 = {grid, rank};
  tv::Slot token;
  token.fmt.type = 2;
  token.tok_mode = 3;
  token.tok_flags = 1;
  token.tok_ctx = 3;
  token.ctx_map.assign(257, 0);
  token.ctx_map[32] = 2;
  token.stages = {radix};
  const auto slot_bytes = [](mkav::u8 selector, const tv::Slot& slot, const std::string& tail = "") {
    std::vector<mkav::u8> out = {selector};
    mc::m2::dtx::wr_tslot(out, slot);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  std::vector<mkav::u8> stages = {0};
  mc::put_uv(stages, 4);
  for (const tv::TStage* s : {&expr, &radix, &grid, &rank}) mc::m2::dtx::wr_tstage(stages, *s);
  // A text frame of a template class (a literal, the numeric slot, the
  // token slot), the catch-all class, skeletons and links.
  tv::Frame frame;
  frame.delim = ',' + 1;
  frame.rec_cls = 0;
  frame.ncls = 2;
  frame.nnamed = 1;
  frame.classes.resize(2);
  tv::Cls& lines = frame.classes[0];
  lines.named = true;
  lines.runs = true;
  lines.parts.resize(3);
  lines.parts[0].text = "id=";
  lines.parts[1].lit = false;
  lines.parts[1].slot = number;
  lines.parts[2].lit = false;
  lines.parts[2].slot = token;
  lines.lat_kinds = {2, 1};
  lines.lat_args = {{0, 3, 1}, {0, 0, 0}};
  lines.steps = {{1, 0}, {0, 0}, {1, 1}};
  frame.skels = {{{0, 2, 0}, {1, 1, 4}}, {{1, 3, 0}}};
  frame.links = {{1, 0, 0}};
  frame.rels = {{0, 1, 2, 3}};
  frame.order = {0, 1};
  std::vector<mkav::u8> frame_bytes = {6};
  const mc::mcvec<mkav::u8> body = mc::m2::dtx::wr_text_body(frame);
  frame_bytes.insert(frame_bytes.end(), body.begin(), body.end());
  // A table program of one column.
  std::vector<mkav::u8> table_bytes = {8, 0, ',', '"', 0, 2, 1};
  {
    tv::Frame t;
    t.ncls = t.nnamed = 4;
    t.classes.resize(4);
    tv::Part number;
    number.lit = false;
    tv::Part token = number;
    token.slot.fmt.type = 2;
    const std::vector<std::vector<tv::Part>> parts = {{number, number}, {number}, {token}, {number}};
    for (int c = 0; c < 4; ++c) {
      t.classes[c].named = true;
      for (const tv::Part& p : parts[c]) t.classes[c].parts.push_back(p);
      t.order.push_back(c);
    }
    const mc::mcvec<mkav::u8> tb = mc::m2::dtx::wr_text_body(t);
    table_bytes.insert(table_bytes.end(), tb.begin(), tb.end());
  }
  // Fields programs over a frame of the template id (and the gaps) and one
  // column class of the numeric and token slots: inline after the version
  // byte 0, and as two streams of equal length (the reader splits them in
  // half; what a program leaves unread is ignored).
  mc::m2::FF fields;
  fields.nrec = 2;
  fields.sep = "\n";
  fields.wraps = {{0, "row", ""}, {1, "<r>", "</r>"}};
  fields.fields = {{0, "a", "", false, "", 1, 0},
                   {1, "b=\"", "\"", false, "", 1, 1},
                   {0, "c", "", true, "7", 0, 0}};
  fields.tpls = {{0, "row", {0, 1, 2}}, {1, "r", {1}}};
  fields.frame.ncls = fields.frame.nnamed = 2;
  fields.frame.classes.resize(2);
  for (tv::Cls& c : fields.frame.classes) c.named = true;
  fields.frame.classes[0].parts.resize(1);
  fields.frame.classes[0].parts[0].lit = false;
  fields.frame.classes[0].steps = {{1, 0}};
  fields.frame.classes[1].parts = {lines.parts[1], lines.parts[2]};
  fields.frame.classes[1].steps = {{1, 0}, {1, 1}};
  fields.frame.order = {0, 1};
  std::vector<mkav::u8> fields_inline = {10, 0};
  {
    mc::mcvec<mkav::u8> out;
    mc::m2::W2 w{out, out};
    mc::m2::write_fields_prog(w, fields, mc::m2::dtx::wr_text_body(fields.frame));
    fields_inline.insert(fields_inline.end(), out.begin(), out.end());
  }
  fields.flags = 2;
  fields.frame.classes[0].parts = {lines.parts[1], lines.parts[2]};
  fields.frame.classes[0].steps = {{1, 1}, {1, 0}};
  std::vector<mkav::u8> fields_streams = {11};
  {
    mc::mcvec<mkav::u8> b, s;
    mc::m2::W2 w{b, s};
    mc::m2::write_fields_prog(w, fields, mc::m2::dtx::wr_text_body(fields.frame));
    const size_t half = std::max(b.size(), s.size());
    b.resize(half);
    s.resize(half);
    fields_streams.insert(fields_streams.end(), b.begin(), b.end());
    fields_streams.insert(fields_streams.end(), s.begin(), s.end());
  }
  tv::Slot date;
  date.fmt.type = 7;
  date.fmt.style = 3;
  tv::Slot fixed;
  fixed.fmt.type = 1;
  fixed.fmt.decimals = 2;
  fixed.fmt.width = 9;
  const std::vector<mkav::u8> seeds[] = {
      stages,
      frame_bytes,
      slot_bytes(1, number),
      slot_bytes(1, token),
      {2, 5, 6, 3, 5, 0, 1, 2, 4, 200, 9, 0, 4},
      {3, 2, 7, 1, 2, 3, 4, 5, 1},
      {4, 2, 1, 0, 'a', 'b', 'c'},
      slot_bytes(5, date, "2024-01-31 23:59:58"),
      slot_bytes(5, fixed, "   -12.50"),
      {6, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {7, '|', 1, 20, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      table_bytes,
      {9, 2, 2, 1, 4, 1, 7, 0, 1, 1, 3, 0, 0, 1, 2, 0, 12, 2, 0, 1, 0, 0, 4, 4, 1, 1, 3},
      fields_inline,
      fields_streams,
  };
  int counter = 0;
  for (const std::vector<mkav::u8>& seed : seeds) WriteSeed(dir / ("seed_" + std::to_string(counter++)), seed);
}

// Command lines of the graphical program, with and without a list file.
void WriteGuiListSeeds(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  using namespace std::string_literals;  // the seeds hold NUL bytes
  const std::string seeds[] = {
      "--task\ntest\na.kav\nb.kav"s,
      "--task\nextract-to\n--list\n@\0/data/a.kav\r\n\r\n/data/b.zip"s,
      "--compress\n--list\n@\0one\ntwo\n"s,
      "--task\nrepair\n--list\n@\nmore\0\n\n\n"s,
  };
  int counter = 0;
  for (const std::string& seed : seeds) {
    WriteSeed(dir / ("seed_" + std::to_string(counter++)), std::vector<mkav::u8>(seed.begin(), seed.end()));
  }
}

// Archives with plain and packed tables, stored and coded blocks, entries of
// every kind the tables can hold without recipes, and blocks out of place.
void WriteArchiveSeeds(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  kavtest::ArchivePlan plain = kavtest::SimpleArchive(
      {{"a.txt", Sample(300, 0)}, {"d/b.bin", Sample(200, 1)}, {"empty", {}}}, "store", 256);
  WriteSeed(dir / "seed_plain", kavtest::BuildArchive(plain).bytes);

  kavtest::ArchivePlan packed = kavtest::SimpleArchive(
      {{"x/one", Sample(2000, 0)}, {"x/two", Sample(1000, 2)}}, "zstd-3", 1024);
  mkav::Entry folder;
  folder.name = "x";
  folder.is_dir = true;
  folder.permissions = 0755;
  mkav::Entry link;
  link.name = "x/link";
  link.link = "one";
  mkav::Entry dup = packed.entries[0];
  dup.name = "x/three";
  dup.duplicate_of = 0;
  packed.entries.insert(packed.entries.end(), {folder, link, dup});
  packed.tier = 1;
  packed.tables_codec = "bsc-e2";
  packed.index_codec = "bsc-e2";
  WriteSeed(dir / "seed_packed", kavtest::BuildArchive(packed).bytes);

  // Block records of different sizes exchanged whole: each passes its own
  // checks, and only the index at the end tells them out of place.
  const kavtest::Bytes three = kavtest::BuildArchive(kavtest::SimpleArchive(
      {{"t.txt", Sample(2500, 0)}}, "zstd-3", 1000)).bytes;
  WriteSeed(dir / "seed_swapped_blocks", kavtest::SwapBlockRecords(three, 0, 2));

  // Streams under the unwind filter and a streaming filter, as Compress
  // writes them.
  kavtest::FilesReader reader({kavtest::FramePeImage(12), Sample(3000, 0)});
  for (const mkav::i32 filter : {14, 8}) {
    std::vector<mkav::Entry> entries = reader.Entries();
    mkav::Settings settings;
    settings.codec = "zstd-3";
    settings.filter = filter;
    mkav::MemoryArchive archive;
    std::string error;
    if (mkav::Compress(entries, reader, settings, archive, nullptr, &error)) {
      WriteSeed(dir / ("seed_filter_" + std::to_string(filter)), archive.bytes());
    }
  }
}

// `block` after the raw size of `raw`, as the block-decoder targets take it.
void WriteBlockSeed(const std::filesystem::path& path, const std::vector<mkav::u8>& raw,
                    const std::vector<mkav::u8>& block) {
  std::vector<mkav::u8> seed(4);
  for (int i = 0; i < 4; ++i) seed[i] = static_cast<mkav::u8>(raw.size() >> (8 * i));
  seed.insert(seed.end(), block.begin(), block.end());
  WriteSeed(path, seed);
}

// KBIN streams beyond the profiles' own: a "store" stream of two blocks, and a
// cm block whose eight kinds and largest table and match-table bits ask for
// more memory than its decoder may take, which must be refused.
void WriteKavbinSeeds(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const std::vector<mkav::u8> data = Sample(3000, 0);
  kavbin::KavBinConfig store;
  store.method = 0;
  store.blocks = 2;
  kavbin::KavBinMetrics metrics;
  WriteBlockSeed(dir / "seed_store", data, kavbin::kavbin_compress(data, metrics, store));
  const mkav::u64 raw = 16000;
  const std::vector<mkav::u8> cm = {8, 24, 20, 7, 26, 48, 3, 4, 5, 6, 7, 8, 102, 103, 0, 0, 0, 0};
  std::vector<mkav::u8> stream = {'K', 'B', 'I', 'N', kavbin::kVersion, 0, 2, 0};
  for (mkav::u64 v : {raw, raw, mkav::u64{1}, raw, static_cast<mkav::u64>(cm.size())}) {
    kavbin::put_varint(stream, v);
  }
  stream.insert(stream.end(), cm.begin(), cm.end());
  WriteBlockSeed(dir / "seed_oversized_model", std::vector<mkav::u8>(raw), stream);
}

// The kavbin filters' target: an id byte, four position bytes, the buffer.
// Both .NET assemblies (and one marked) for the .NET scanner, an executable
// for the code filters.
void WriteKavbinFilterSeeds(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const auto seed = [&](const std::string& name, mkav::u8 id, const std::vector<mkav::u8>& buf) {
    std::vector<mkav::u8> s = {id, 0, 0x10, 0, 0};
    s.insert(s.end(), buf.begin(), buf.end());
    WriteSeed(dir / ("seed_" + name), s);
  };
  seed("dotnet_x86", 3, kavtest::BuildDotnetImage(false).bytes);
  seed("dotnet_x64", 3, kavtest::BuildDotnetImage(true).bytes);
  kavtest::DotnetImage marked = kavtest::BuildDotnetImage(true);
  marked.bytes[marked.cli + 19] |= 0x80;
  seed("dotnet_marked", 3, marked.bytes);
  const std::vector<mkav::u8>& elf = kavtest::SampleElf();
  const std::vector<mkav::u8> code(elf.begin(), elf.begin() + std::min<std::size_t>(elf.size(), 8192));
  for (mkav::u8 id : {1, 2, 4, 5, 6, 7, 8, 9, 10, 11}) seed("code_" + std::to_string(id), id, code);
}

// "o1" payloads after the two bytes of their decoded length.
void WriteKavbinO1Seeds(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  int n = 0;
  for (const std::vector<mkav::u8>& raw : {Sample(3000, 0), Sample(2000, 1), std::vector<mkav::u8>(500, 0)}) {
    std::vector<mkav::u8> seed = {static_cast<mkav::u8>(raw.size()), static_cast<mkav::u8>(raw.size() >> 8)};
    kavbin::KavCodecOptions options;
    kavbin::kavbin_o1_compress(raw.data(), raw.size(), options, seed);
    WriteSeed(dir / ("seed_" + std::to_string(n++)), seed);
  }
}

// Front tables and index bodies of small trees, packed by the tables codec.
void WriteTablesSeeds(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  int n = 0;
  for (const auto& [folders, files] : {std::pair{2, 3}, std::pair{5, 8}}) {
    const kavtest::TablesFixture t = kavtest::MakeTablesFixture(folders, files);
    for (const bool index : {false, true}) {
      const std::vector<mkav::u8> raw = index ? kavtest::IndexBody(t) : kavtest::FrontBody(t);
      std::vector<mkav::u8> packed;
      if (mkav::tables::Encode(raw.data(), raw.size(), index, false, packed, nullptr)) {
        WriteBlockSeed(dir / ("seed_" + std::to_string(n++)), raw, packed);
      }
    }
  }
}

// One small archive of libarchive's `format` (with `filter`, and with
// `options` such as encryption) holding a folder, two files and a link.
std::vector<mkav::u8> ForeignArchive(int format, int filter, const char* options) {
  std::vector<mkav::u8> out(1 << 16);
  std::size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format(a, format);
  archive_write_add_filter(a, filter);
  if (options != nullptr) {
    archive_write_set_options(a, options);
    archive_write_set_passphrase(a, "secret");
  }
  archive_write_open_memory(a, out.data(), out.size(), &used);
  const auto add = [a](const char* name, mode_t type, const std::vector<mkav::u8>& data,
                       const char* link) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name);
    archive_entry_set_filetype(e, type);
    archive_entry_set_perm(e, type == AE_IFDIR ? 0755 : 0644);
    archive_entry_set_mtime(e, 1700000000, 0);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    if (link != nullptr) archive_entry_set_symlink(e, link);
    archive_write_header(a, e);
    if (!data.empty()) archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  };
  add("d", AE_IFDIR, {}, nullptr);
  add("d/a.txt", AE_IFREG, Sample(700, 0), nullptr);
  add("d/b.bin", AE_IFREG, Sample(300, 1), nullptr);
  if (format != ARCHIVE_FORMAT_ZIP || options == nullptr) add("d/link", AE_IFLNK, {}, "a.txt");
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

// `data` compressed by libarchive's `filter`, as a single file of the raw
// format.
std::vector<mkav::u8> Filtered(const std::vector<mkav::u8>& data, int filter) {
  std::vector<mkav::u8> out(data.size() * 2 + 4096);
  std::size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_raw(a);
  archive_write_add_filter(a, filter);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  archive_entry* e = archive_entry_new();
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_pathname(e, "data");
  archive_write_header(a, e);
  archive_write_data(a, data.data(), data.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

void WriteForeignSeeds(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const struct {
    const char* name;
    int format;
    int filter;
    const char* options;
  } kinds[] = {
      {"ustar", ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_NONE, nullptr},
      {"pax_gz", ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, ARCHIVE_FILTER_GZIP, nullptr},
      {"gnutar_xz", ARCHIVE_FORMAT_TAR_GNUTAR, ARCHIVE_FILTER_XZ, nullptr},
      {"ustar_zst", ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_ZSTD, nullptr},
      {"ustar_lz", ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_LZIP, nullptr},
      {"ustar_bz2", ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_BZIP2, nullptr},
      {"ustar_lzma", ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_LZMA, nullptr},
      {"ustar_z", ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_COMPRESS, nullptr},
      {"cpio", ARCHIVE_FORMAT_CPIO_SVR4_NOCRC, ARCHIVE_FILTER_NONE, nullptr},
      {"zip", ARCHIVE_FORMAT_ZIP, ARCHIVE_FILTER_NONE, nullptr},
      {"zip_crypt", ARCHIVE_FORMAT_ZIP, ARCHIVE_FILTER_NONE, "zip:encryption=traditional"},
      {"7z", ARCHIVE_FORMAT_7ZIP, ARCHIVE_FILTER_NONE, nullptr},
  };
  for (const auto& k : kinds) {
    const std::vector<mkav::u8> bytes = ForeignArchive(k.format, k.filter, k.options);
    if (!bytes.empty()) WriteSeed(dir / (std::string("seed_") + k.name), bytes);
  }
  // A tar in two gzip members, then bytes that are no member.
  const std::vector<mkav::u8> tar = ForeignArchive(ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_NONE,
                                                   nullptr);
  const size_t half = tar.size() / 2;
  std::vector<mkav::u8> members_gz = kavtest::GzipMember({tar.begin(), tar.begin() + half});
  const std::vector<mkav::u8> rest = kavtest::GzipMember({tar.begin() + half, tar.end()});
  members_gz.insert(members_gz.end(), rest.begin(), rest.end());
  members_gz.insert(members_gz.end(), {0, 0, 't', 'a', 'i', 'l'});
  WriteSeed(dir / "seed_gzip_members", members_gz);
  // Layers inside layers, each read by a reader of its own: an lzip tar in
  // gzip, two lzip tars in a row with padding in xz, a zstd tar in bzip2.
  const std::vector<mkav::u8> lz = ForeignArchive(ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_LZIP,
                                                  nullptr);
  WriteSeed(dir / "seed_lz_in_gzip", kavtest::GzipMember(lz));
  std::vector<mkav::u8> lz_twice = lz;
  lz_twice.insert(lz_twice.end(), lz.begin(), lz.end());
  lz_twice.insert(lz_twice.end(), 8, 0);
  WriteSeed(dir / "seed_lz_members", lz_twice);
  WriteSeed(dir / "seed_zst_in_bz2",
            Filtered(ForeignArchive(ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_FILTER_ZSTD, nullptr),
                     ARCHIVE_FILTER_BZIP2));
  WriteSeed(dir / "seed_lz_in_xz", Filtered(lz_twice, ARCHIVE_FILTER_XZ));
  // No Debian tool writes these formats; the tests build them byte by byte.
  const std::vector<kavtest::Member> members = {
      {"d/a.txt", Sample(700, 0)}, {"d/b.bin", Sample(300, 1)}, {"c.txt", {}}};
  std::vector<kavtest::Member> sealed = members;
  sealed[0].encrypted = true;
  WriteSeed(dir / "seed_lha", kavtest::BuildLha(members));
  WriteSeed(dir / "seed_rar4", kavtest::BuildRar4(members));
  WriteSeed(dir / "seed_rar5", kavtest::BuildRar5(members));
  WriteSeed(dir / "seed_rar5_crypt", kavtest::BuildRar5(sealed));
  // Names whose headers give their length, one of each holding a NUL; a
  // zstd frame without its checksum.
  const std::string cut("a\0b.txt", 7);
  const std::vector<mkav::u8> one = Sample(300, 2);
  const std::vector<mkav::u8> unicode_path = kavtest::ZipUnicodePath("c.txt", cut);
  WriteSeed(dir / "seed_zip_names",
            kavtest::BuildZip({{cut, one}, {"c.txt", one, false, unicode_path}, {"d.txt", one}}));
  WriteSeed(dir / "seed_pax_names",
            kavtest::GzipMember(kavtest::Tar()
                                    .File("././@PaxHeader", kavtest::PaxRecord("path", cut), 'x')
                                    .LongName(cut)
                                    .File("x", one)
                                    .File("y", one)
                                    .End()));
  WriteSeed(dir / "seed_cpio_names", kavtest::BuildCpio({{cut, one}, {"d.txt", one}}));
  WriteSeed(dir / "seed_odc_names", kavtest::BuildCpio({{cut, one}, {"d.txt", one}}, true));
  kavtest::ZstdSettings no_checksum;
  no_checksum.checksum = false;
  WriteSeed(dir / "seed_zstd_unchecked", kavtest::ZstdFrame(one, no_checksum));
}

// Stream regions of every plan mode, with plan reuse and both external
// blocks, written by the tests' stream builder.
void WriteMathcodecSrcSeeds(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  std::mt19937_64 rng(17);
  for (int seed = 0; seed < 12; ++seed) {
    mctest::StreamBuilder b;
    mc::mcvec<mc::i64> last;  // the values of the latest remembered plan
    for (int s = 0; s < 2 + seed; ++s) {
      mc::mcvec<mc::i64> v(1 + rng() % (seed < 6 ? 20 : 400));
      for (mc::i64& x : v) x = static_cast<mc::i64>(rng() % (1 + (mkav::u64{1} << (rng() % 40))));
      switch ((s + seed) % 7) {
        case 0: b.empty(); break;
        case 1: b.constant(v[0], v.size()); last.assign(v.size(), v[0]); break;
        case 2: v.push_back(v[0] + 1); b.dictionary(v); last = v; break;
        case 3: b.buckets(v); last = v; break;
        case 4: b.base_width(v); break;
        case 5: b.external(v, s % 2, 1 + s % 4, 8); break;
        default:
          if (last.empty()) b.empty(); else b.recent(last, 0);
          break;
      }
    }
    const mctest::Container c = b.finish();
    kavfuzz::SrcRegions r{static_cast<mkav::u8>(rng()), 4096, c.header, c.rans, c.ext[0],
                          c.ext[1], c.raw};
    WriteSeed(dir / ("seed_" + std::to_string(seed)), kavfuzz::EncodeSrcInput(r));
  }
}

// Bytes for every filter id (a byte-built x64 image among them), and x64
// images plain and filtered for the unwind filter's decoder and encoder.
void WriteFilterSeeds(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const std::vector<mkav::u8> image = kavtest::FramePeImage(12);
  std::vector<mkav::u8> encoded = image;
  mkav::UnwindEncodeChecked(encoded.data(), encoded.size());
  int n = 0;
  const auto seed = [&](mkav::u8 selector, const std::vector<mkav::u8>& bytes) {
    std::vector<mkav::u8> s = {selector, 3};
    s.insert(s.end(), bytes.begin(), bytes.end());
    WriteSeed(dir / ("seed_" + std::to_string(n++)), s);
  };
  for (mkav::u8 id = 0; id < 16; ++id) seed(id, id % 2 == 0 ? Sample(5000, id % 3) : image);
  seed(16, image);
  seed(16, encoded);
}

// A small JPEG made by cjpeg (libjpeg-turbo-progs) from a 48x32 picture,
// progressive when asked; empty when cjpeg is not there.
std::vector<mkav::u8> SmallJpeg(const std::filesystem::path& dir, bool progressive) {
  const std::filesystem::path ppm = dir / "picture.ppm";
  std::string picture = "P6\n48 32\n255\n";
  for (int i = 0; i < 48 * 32; ++i) {
    picture.push_back(static_cast<char>(i % 48 * 5));
    picture.push_back(static_cast<char>(i / 48 * 7));
    picture.push_back(static_cast<char>(i * 13));
  }
  std::ofstream(ppm, std::ios::binary) << picture;
  const std::string command = std::string("cjpeg -quality 80 ") + (progressive ? "-progressive " : "") +
                              "'" + ppm.string() + "' 2>/dev/null";
  std::vector<mkav::u8> jpeg;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    int c;
    while ((c = std::fgetc(pipe)) != EOF) jpeg.push_back(static_cast<mkav::u8>(c));
    if (pclose(pipe) != 0) jpeg.clear();
  }
  std::filesystem::remove(ppm);
  return jpeg;
}

// Stored forms of the whole-file filters with their sizes: a small worksheet
// and two small JPEGs, in both modes.
void WriteWholeFilterSeeds(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  std::string sheet = "<worksheet><sheetData>";
  for (int r = 1; r <= 20; ++r) {
    const std::string n = std::to_string(r);
    sheet += "<row r=\"" + n + "\"><c r=\"A" + n + "\" s=\"1\"><v>" + std::to_string(r * 3) +
             "</v></c><c r=\"B" + n + "\" t=\"s\"><v>" + std::to_string(r % 4) + "</v></c></row>";
  }
  sheet += "</sheetData></worksheet>";
  const std::vector<mkav::u8> bytes(sheet.begin(), sheet.end());
  std::vector<mkav::u8> filtered;
  mkav::XlsxFilterFile(bytes.data(), bytes.size(), &filtered);
  std::vector<mkav::u8> plain{0};
  plain.insert(plain.end(), bytes.begin(), bytes.end());
  int n = 0;
  const auto seed = [&](mkav::u8 selector, mkav::u64 size, const std::vector<mkav::u8>& form) {
    std::vector<mkav::u8> s = {selector, static_cast<mkav::u8>(size), static_cast<mkav::u8>(size >> 8),
                               static_cast<mkav::u8>(size >> 16)};
    s.insert(s.end(), form.begin(), form.end());
    WriteSeed(dir / ("seed_" + std::to_string(n++)), s);
  };
  for (const auto* form : {&filtered, &plain}) seed(0, bytes.size(), *form);
  for (bool progressive : {false, true}) {
    const std::vector<mkav::u8> jpeg = SmallJpeg(dir, progressive);
    if (jpeg.empty()) continue;
    std::vector<mkav::u8> recoded;
    mkav::JpegFilterFile(jpeg.data(), jpeg.size(), &recoded);
    std::vector<mkav::u8> kept{0};
    kept.insert(kept.end(), jpeg.begin(), jpeg.end());
    seed(1, jpeg.size(), recoded);
    seed(1, jpeg.size(), kept);
  }
}

// Files holding deflate streams, small enough to mutate quickly.
void WriteFinderSeeds(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const std::vector<mkav::u8> text = Sample(3000, 0);
  const std::vector<mkav::u8> binary = Sample(600, 1);
  const mkav::DeflateParams wrapped{6, 8, 15, true};
  WriteSeed(dir / "seed_zip", kavtest::Zip({{"a.txt", text},
                                            {"b.bin", binary, true},
                                            {"c.bin", binary, false, false, true}}));
  kavtest::Tar tar;
  tar.File("d/a.txt", text).LongName(std::string(110, 'n')).File("b.bin", binary);
  std::vector<mkav::u8> gzip = kavtest::GzipMember(tar.End(), "t.tar");
  const std::vector<mkav::u8> second = kavtest::GzipMember(binary);
  gzip.insert(gzip.end(), second.begin(), second.end());
  WriteSeed(dir / "seed_gzip", gzip);
  WriteSeed(dir / "seed_png", kavtest::Png(kavtest::Deflated(text, wrapped), 3));
  WriteSeed(dir / "seed_pdf",
            kavtest::Pdf({kavtest::Deflated(text, wrapped), kavtest::Deflated(binary, wrapped)},
                         "\r\n"));
  WriteSeed(dir / "seed_pack", kavtest::Pack({{3, text}, {1, binary}}));
  WriteSeed(dir / "seed_loose", kavtest::LooseObject("blob", text));
}

// One rebuild seed: the result's size, the record's length, the record, then
// the content.
void WriteRebuildSeed(const std::filesystem::path& path, mkav::u64 size,
                      const std::vector<mkav::u8>& record, const std::vector<mkav::u8>& content) {
  std::vector<mkav::u8> seed(4);
  for (int i = 0; i < 4; ++i) seed[i] = static_cast<mkav::u8>(size >> (8 * i));
  seed.push_back(static_cast<mkav::u8>(record.size()));
  seed.push_back(static_cast<mkav::u8>(record.size() >> 8));
  seed.insert(seed.end(), record.begin(), record.end());
  seed.insert(seed.end(), content.begin(), content.end());
  WriteSeed(path, seed);
}

// Rebuild records after the result's size and the record's length, then the
// content: zlib settings with and without a prefix, pieces, reconstruction
// data and a cabinet folder.
void WriteRebuildSeeds(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const std::vector<mkav::u8> content = Sample(2000, 0);
  const mkav::DeflateParams settings{6, 8, 15, false};
  const std::vector<mkav::u8> stored = kavtest::Deflated(content, settings);
  const std::vector<mkav::u8> prefix = {'b', 'l', 'o', 'b', ' ', '9', 0};
  std::vector<mkav::u8> headed = prefix;
  headed.insert(headed.end(), content.begin(), content.end());
  const std::vector<mkav::u8> plain = mkav::DeflateRebuildRecord(&settings, {}, nullptr, 0);
  std::vector<mkav::u8> pieces = {3, 1, static_cast<mkav::u8>(plain.size())};
  pieces.insert(pieces.end(), plain.begin(), plain.end());
  pieces.insert(pieces.end(), {2, 0, 10, 10});
  mkav::PutLeb128(pieces, stored.size() - 10);
  const struct {
    const char* name;
    std::vector<mkav::u8> record;
    mkav::u64 size;
  } records[] = {
      {"settings", plain, stored.size()},
      {"prefix", mkav::DeflateRebuildRecord(&settings, {}, prefix.data(), prefix.size()),
       kavtest::Deflated(headed, settings).size()},
      {"pieces", pieces, stored.size()},
      {"reconstruction", mkav::DeflateRebuildRecord(nullptr, stored, nullptr, 0), stored.size()},
      {"cabinet", {1, 1, 1, 0xD0, 0x0F, 0xC8, 0x01, 0, 2, 1, 2}, 200},
  };
  for (const auto& r : records) {
    WriteRebuildSeed(dir / (std::string("seed_") + r.name), r.size, r.record, content);
  }
}

// Cabinets and compound documents holding them, for the rebuildable stream
// search, and the records it writes for them (cabinet folders, and pieces of
// a cabinet in a compound document) for the rebuilder.
void WriteCabinetSeeds(const std::filesystem::path& finder_dir,
                       const std::filesystem::path& rebuild_dir) {
  std::filesystem::create_directories(finder_dir);
  const std::vector<mkav::u8> text(kavtest::SampleText().begin(),
                                   kavtest::SampleText().begin() + 8000);
  const std::vector<mkav::u8> cab = kavtest::Cabinet({{text, 1, false, 6, 3000}, {text, 0}});
  const std::vector<mkav::u8> doc = kavtest::Compound({cab, Sample(5000, 1)},
                                                      {3, kavtest::SectorOrder::kReversed});
  WriteSeed(finder_dir / "seed_cabinet", cab);
  WriteSeed(finder_dir / "seed_compound", doc);
  int n = 0;
  for (const std::vector<mkav::u8>* file : {&cab, &doc}) {
    std::vector<mkav::DeflateStream> streams;
    mkav::FindRebuildStreams(file->data(), file->size(), 16, &streams, nullptr);
    for (const mkav::DeflateStream& s : streams) {
      WriteRebuildSeed(rebuild_dir / ("seed_cabinet_" + std::to_string(n++)), s.length, s.record,
                       s.content);
    }
  }
}

// zstd frames (one block; several, some reusing the Huffman table before
// them; streamed without a content size; two back to back; mostly literals,
// which the scan takes) for the rebuildable stream search, and their
// records for the rebuilder.
void WriteZstdSeeds(const std::filesystem::path& finder_dir,
                    const std::filesystem::path& rebuild_dir) {
  const std::vector<mkav::u8> text(kavtest::SampleText().begin(),
                                   kavtest::SampleText().begin() + 100000);
  const std::vector<mkav::u8> source(kavtest::SampleSource().begin(),
                                     kavtest::SampleSource().begin() + 300000);
  const std::vector<mkav::u8> small(text.begin(), text.begin() + 6000);
  const std::vector<mkav::u8> skewed = kavtest::Skewed(20000, 1);
  const struct {
    const std::vector<mkav::u8>* data;
    kavtest::ZstdSettings settings;
  } frames[] = {{&small, {3}}, {&source, {19}}, {&small, {19, true, 0, true}},
                {&skewed, {1, false}}, {&skewed, {19}}};
  std::vector<mkav::u8> twice;
  for (std::size_t n = 0; n < std::size(frames); ++n) {
    const std::vector<mkav::u8> frame = kavtest::ZstdFrame(*frames[n].data, frames[n].settings);
    if (n >= 3) twice.insert(twice.end(), frame.begin(), frame.end());
    WriteSeed(finder_dir / ("seed_zstd_" + std::to_string(n)), frame);
    mkav::ZstdFrameHeader h;
    if (!mkav::ReadZstdFrameHeader(frame.data(), frame.size(), &h)) continue;
    const std::vector<mkav::u8> record =
        mkav::ZstdFrameRecord(frame.data(), frame.size(), h, nullptr);
    if (record.size() <= 0xFFFF) {
      WriteRebuildSeed(rebuild_dir / ("seed_zstd_" + std::to_string(n)), frame.size(), record,
                       *frames[n].data);
    }
  }
  WriteSeed(finder_dir / "seed_zstd_twice", twice);
}

// Payloads of raw, record, image and image2 regions, some with streams
// routed to stored, block-sorting and context-mixing external blocks,
// written by the tests' payload builder after the block size.
// Texts for the transform and the lexer: a log, pretty-printed JSON and
// markup, lone-CR lines and a delimited table.
void WriteMathcodecTextSeeds(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  std::string json = "[\n";
  std::string xml = "<list>\n";
  std::string cr;
  std::string csv;
  for (int i = 0; i < 80; ++i) {
    json += "  {\n    \"id\": " + std::to_string(i) + ",\n    \"v\": " + std::to_string(i * 0.25) + "\n  },\n";
    xml += "  <row n=\"" + std::to_string(i) + "\">\n    <a>x" + std::to_string(i) + "</a>\n  </row>\n";
    cr += "line " + std::to_string(i) + (i % 9 == 0 ? "\r\n" : "\r");
    csv += std::to_string(i) + ",2024-01-" + std::to_string(10 + i % 20) + " 12:00,," + std::to_string(i * 3) +
           ".50,deadbeef\r\n";
  }
  json += "]\n";
  xml += "</list>\n";
  std::string log = mctest::Log(0, false).text;
  // Segments of 16 KiB and less stay raw: these two are long enough for
  // the discoveries (table, then text) to run on them.
  kavtest::DelimitedShape shape;
  shape.crlf = true;
  std::string table = kavtest::DelimitedTable(shape);
  table.resize(17000);
  std::string long_log;
  while (long_log.size() < 17000) long_log += mctest::Log(static_cast<int>(long_log.size() % 4), false).text;
  int n = 0;
  for (const std::string* text : {&json, &xml, &cr, &csv, &log, &table, &long_log}) {
    for (const char lead : {'\x80', '\x00', '\x01'}) {
      std::vector<mkav::u8> seed = {static_cast<mkav::u8>(lead)};
      seed.insert(seed.end(), text->begin(), text->end());
      WriteSeed(dir / ("seed_" + std::to_string(n++)), seed);
    }
  }
}

// Text and nlmap regions: the log sample in every token mode, and
// pretty-printed JSON and lone-CR text through the markup transform.
void WriteTextSeeds(const std::filesystem::path& dir, int& counter) {
  std::vector<mctest::TextRegionSet> sets;
  std::vector<std::string> texts;
  for (int mode = 0; mode <= 3; ++mode) {
    const mctest::LogCase lc = mctest::Log(mode, mode % 2 == 1);
    sets.push_back(mctest::TextRegion(lc));
    texts.push_back(lc.text);
  }
  std::string json = "[\n";
  for (int i = 0; i < 120; ++i) {
    json += "  {\n    \"id\": " + std::to_string(i) + ",\n    \"name\": \"entry " + std::to_string(i * 7) +
            "\"\n  }" + (i < 119 ? ",\n" : "\n");
  }
  json += "]\n";
  std::string cr;
  for (int i = 0; i < 300; ++i) cr += "classic line " + std::to_string(i) + (i % 40 == 3 ? "\r\n" : "\r");
  for (const std::string& text : {json, cr}) {
    sets.push_back(mctest::NlmapRegion(text));
    texts.push_back(text);
  }
  for (std::size_t i = 0; i < sets.size(); ++i) {
    std::vector<mkav::u8> seed(4);
    const mkav::u32 raw = static_cast<mkav::u32>(texts[i].size());
    std::memcpy(seed.data(), &raw, 4);
    const std::vector<mkav::u8> payload = mctest::BuildPayload({sets[i].region}, sets[i].streams);
    seed.insert(seed.end(), payload.begin(), payload.end());
    WriteSeed(dir / ("seed_" + std::to_string(counter++)), seed);
  }
}

// Tuple regions of the sample in every token mode the kind writes, and
// with stage lists that read other slots through keys.
void WriteTupleSeeds(const std::filesystem::path& dir, int& counter) {
  const std::vector<mkav::u8> region = mctest::TupleSample();
  for (const auto& [what, layout] : mctest::TuplePrograms()) {
    const mc::m2::Prog prog = layout.prog(region.size());
    std::vector<mkav::u8> seed(4);
    const mkav::u32 raw = static_cast<mkav::u32>(region.size());
    std::memcpy(seed.data(), &raw, 4);
    const std::vector<mkav::u8> payload = mctest::EncodeRegions(prog, region);
    seed.insert(seed.end(), payload.begin(), payload.end());
    WriteSeed(dir / ("seed_" + std::to_string(counter++)), seed);
  }
}

// Fields regions of every record form, one in gaps mode, and the first
// sample's streams under a program that declares 2^40 records.
void WriteFieldsSeeds(const std::filesystem::path& dir, int& counter) {
  const std::vector<mctest::FieldsCase> cases = mctest::FieldsSamples();
  std::vector<std::pair<mctest::TextRegionSet, mkav::u32>> sets;
  for (const mctest::FieldsCase& c : cases) sets.emplace_back(mctest::FieldsRegion(c), static_cast<mkav::u32>(c.text.size()));
  mc::m2::FF huge = cases.front().ff;
  huge.nrec = mkav::u64{1} << 40;
  huge = mctest::FieldsProgram(huge, {huge.frame.classes[1], huge.frame.classes[2]});
  sets.push_back(sets.front());
  sets.back().first.streams[0].assign(huge.b.begin(), huge.b.end());
  sets.back().first.streams[1].assign(huge.s.begin(), huge.s.end());
  for (const auto& [set, raw] : sets) {
    std::vector<mkav::u8> seed(4);
    std::memcpy(seed.data(), &raw, 4);
    const std::vector<mkav::u8> payload = mctest::BuildPayload({set.region}, set.streams);
    seed.insert(seed.end(), payload.begin(), payload.end());
    WriteSeed(dir / ("seed_" + std::to_string(counter++)), seed);
  }
}

// Table regions of the CSV sample: LF and CR LF rows, with and without a
// final line end, the program inline and in its stream, and a table region
// after a raw header region.
void WriteTableSeeds(const std::filesystem::path& dir, int& counter) {
  const std::string head = "a header line\n";
  for (int variant = 0; variant < 5; ++variant) {
    mctest::TableCase tc = mctest::CsvSample(variant % 2 == 1, variant >= 2);
    tc.layout.version = variant == 3 ? 0 : 1;
    const mctest::TableRegionSet set = mctest::TableRegion(tc.layout, tc.text);
    mc::m2::Prog prog;
    mc::m2::Streams streams;
    std::string text;
    if (variant == 4) {
      prog.push_back(mctest::RawRegion(head.size()));
      streams = mc::m2::forward_all(prog, reinterpret_cast<const mkav::u8*>(head.data()), head.size());
      text = head;
    }
    prog.push_back(set.region);
    text += tc.text;
    for (const auto& s : set.streams) streams.push_back(s);
    std::vector<mkav::u8> seed(4);
    const mkav::u32 raw = static_cast<mkav::u32>(text.size());
    std::memcpy(seed.data(), &raw, 4);
    const std::vector<mkav::u8> payload = mctest::BuildPayload(prog, streams);
    seed.insert(seed.end(), payload.begin(), payload.end());
    WriteSeed(dir / ("seed_" + std::to_string(counter++)), seed);
  }
}

// A block the encoder codes from `text` cut to the fuzzer's block size
// (the last line without its end), prefixed with its raw size, when its
// region kinds name `kind`.
void WriteCodedSeed(const std::filesystem::path& dir, int& counter, std::string text, const char* kind) {
  text.resize(1 << 14);
  std::vector<mkav::u8> payload;
  mkav::mathcodec::EncodeReport report;
  if (!mkav::mathcodec::Encode(reinterpret_cast<const mkav::u8*>(text.data()), text.size(), {}, payload, &report,
                               {}) ||
      report.kinds.find(kind) == std::string::npos) {
    std::fprintf(stderr, "make_seeds: a generated block did not code as %s (%s)\n", kind, report.kinds.c_str());
    return;
  }
  std::vector<mkav::u8> seed(4);
  const mkav::u32 raw = static_cast<mkav::u32>(text.size());
  std::memcpy(seed.data(), &raw, 4);
  seed.insert(seed.end(), payload.begin(), payload.end());
  WriteSeed(dir / ("seed_" + std::to_string(counter++)), seed);
}

// Blocks of generated delimited tables as the encoder codes them, a raw
// header and a table region each: the four delimiters, quoted cells (so
// that no trial against text discovery takes the block), with and without
// rows of the wrong width, LF and CR LF lines.
void WriteTableDiscoverySeeds(const std::filesystem::path& dir, int& counter) {
  const struct {
    char delim;
    bool crlf;
    bool odd_rows;
  } shapes[] = {{',', false, true}, {'\t', true, true}, {';', false, false}, {'|', true, false}};
  for (const auto& shape : shapes) {
    kavtest::DelimitedShape ds;
    ds.delim = shape.delim;
    ds.crlf = shape.crlf;
    ds.odd_rows = shape.odd_rows;
    WriteCodedSeed(dir, counter, kavtest::DelimitedTable(ds), "raw+table");
  }
}

// Blocks of generated records as the encoder codes them, fields regions
// with their raw neighbours: JSON lines, child elements with text around
// them, self-closing elements with attributes, and records with comments
// between them (gaps).
void WriteFieldsDiscoverySeeds(const std::filesystem::path& dir, int& counter) {
  const struct {
    kavtest::RecordForm form;
    const char* head;
    bool comments;
  } shapes[] = {{kavtest::RecordForm::kJson, "", false},
                {kavtest::RecordForm::kChildren, "<rows>\n", false},
                {kavtest::RecordForm::kAttributes, "", false},
                {kavtest::RecordForm::kJson, "", true}};
  for (const auto& shape : shapes) {
    kavtest::RecordShape rs;
    rs.form = shape.form;
    rs.head = shape.head;
    rs.comments = shape.comments;
    WriteCodedSeed(dir, counter, kavtest::RecordRun(rs), "fields");
  }
}

// The fields samples' texts, and near-records that fail only late.
void WriteFieldsRecordSeeds(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  std::vector<std::string> texts;
  for (const mctest::FieldsCase& c : mctest::FieldsSamples()) texts.push_back(c.text);
  texts.push_back("{}{\"k\":1,\"k\":a{\"k\":1,\"k\":a{\"k\":1,\"k\":a {\"z\": 1}");
  texts.push_back("<r a=\"1\" b=\"x>y\"/><r><a>1</a><b></b></r><r><a>1</a>{\"k\":<r><a>");
  for (std::size_t i = 0; i < texts.size(); ++i) {
    WriteSeed(dir / ("seed_" + std::to_string(i)), std::vector<mkav::u8>(texts[i].begin(), texts[i].end()));
  }
}

// Payloads of tuple programs that discovery writes for record streams shaped
// like the tuple benchmark sets (a package list; table rows of integers,
// decimals and texts), cut to the fuzzer's block size.
void WriteTupleDiscoverySeeds(const std::filesystem::path& dir, int& counter) {
  namespace m2 = mc::m2;
  const auto put = [](std::vector<mkav::u8>& out, const void* p, std::size_t n) {
    const auto* b = static_cast<const mkav::u8*>(p);
    out.insert(out.end(), b, b + n);
  };
  const auto text = [&](std::vector<mkav::u8>& out, const std::string& t) {
    out.push_back(static_cast<mkav::u8>(t.size()));
    put(out, t.data(), t.size());
  };
  std::vector<mkav::u8> sets[2];
  for (mkav::u32 k = 0; k < 3000; ++k) {
    std::vector<mkav::u8> pkg;
    const mkav::u32 size = 40 + k * 37 % 9000;
    put(pkg, &size, 4);
    pkg.push_back(static_cast<mkav::u8>(k % 7 == 0 ? 1 : 3));
    text(pkg, "lib" + std::to_string(k * 13 % 997) + "-dev");
    text(pkg, std::to_string(k % 5) + "." + std::to_string(k % 17) + "-" + std::to_string(k % 3 + 1));
    text(pkg, k % 9 == 0 ? "all" : "amd64");
    std::vector<mkav::u8> row;
    const mkav::i32 id = static_cast<mkav::i32>(k);
    const double value = 12.5 + static_cast<double>(k % 40) * 0.125;
    put(row, &id, 4);
    put(row, &value, 8);
    text(row, k % 3 == 0 ? "setosa" : "virginica");
    for (int s = 0; s < 2; ++s) {
      const std::vector<mkav::u8>& payload = s == 0 ? pkg : row;
      sets[s].push_back(static_cast<mkav::u8>(s + 1));
      const mkav::u16 len = static_cast<mkav::u16>(payload.size());
      put(sets[s], &len, 2);
      sets[s].insert(sets[s].end(), payload.begin(), payload.end());
    }
  }
  for (const std::vector<mkav::u8>& data : sets) {
    m2::Prog prog;
    double ratio = 1;
    if (!m2::discover_tuple(data.data(), data.size(), prog, ratio, false)) continue;
    const mkav::u64 t = prog[0].kind == 9 ? 0 : prog[0].len;
    const m2::Region& tuple = prog[t > 0 ? 1 : 0];
    mc::mcvec<m2::KindTuple::Rec> recs;
    mkav::u64 end = 0;
    m2::KindTuple::records(dynamic_cast<const m2::FTu&>(*tuple.prog), data.data() + t, data.size() - t, recs, end);
    mkav::u64 v = 0;
    for (const m2::KindTuple::Rec& r : recs) {
      if (t + r.end > 16000) break;
      v = r.end;
    }
    if (v == 0) continue;
    const std::vector<mkav::u8> prefix(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(t + v));
    std::vector<mkav::u8> seed(4);
    const mkav::u32 raw = static_cast<mkav::u32>(prefix.size());
    std::memcpy(seed.data(), &raw, 4);
    const std::vector<mkav::u8> payload = mctest::EncodeRegions(m2::make_tuple_prog(tuple.body, t, v, t + v), prefix);
    seed.insert(seed.end(), payload.begin(), payload.end());
    WriteSeed(dir / ("seed_" + std::to_string(counter++)), seed);
  }
  mc::ResetState();
}

void WriteMathcodecSeeds(const std::filesystem::path& dir) {
  namespace m2 = mc::m2;
  std::filesystem::create_directories(dir);
  m2::Stage grid;
  grid.type = m2::Stage::kGrid;
  grid.width = 4;
  grid.step = 0x3FD0000000000000;  // 0.25
  m2::Stage pool;
  pool.type = m2::Stage::kPool;
  m2::Stage delta;
  delta.type = m2::Stage::kDelta;
  m2::Stage intgrid;
  intgrid.type = m2::Stage::kIntGrid;
  intgrid.int_step = -3;
  const std::vector<m2::Slot> slots = {mctest::MakeSlot(0, 4, 2, 0, {grid, delta}),
                                       mctest::MakeSlot(4, 2, 1, 1, {intgrid, pool}),
                                       mctest::MakeSlot(8, 1, 0, 0, {delta})};
  m2::FI2 raster;
  raster.width = 24;
  raster.predictor = 4;
  raster.edges = {0, 4, 30, 200};
  raster.flags = 2;
  const std::vector<mkav::u8> records = mctest::SampleRecords(150, 12, 7);
  const std::vector<mkav::u8> text = Sample(1500, 0);
  const std::vector<mkav::u8> noise = Sample(960, 1);
  const struct {
    m2::Prog prog;
    const std::vector<mkav::u8>* data;
  } sets[] = {{{mctest::RawRegion(text.size())}, &text},
              {{mctest::RecordRegion(records.size(), 12, slots)}, &records},
              {{mctest::RawRegion(100), mctest::RecordRegion(records.size() - 100, 12, slots)}, &records},
              {{mctest::ImageRegion(noise.size(), 20, 2, 3, 1, 1)}, &noise},
              {{mctest::Image2Region(records.size(), raster)}, &records}};
  int counter = 0;
  WriteTextSeeds(dir, counter);
  WriteTupleSeeds(dir, counter);
  WriteFieldsSeeds(dir, counter);
  WriteTableSeeds(dir, counter);
  WriteTupleDiscoverySeeds(dir, counter);
  WriteTableDiscoverySeeds(dir, counter);
  WriteFieldsDiscoverySeeds(dir, counter);
  for (const auto& set : sets) {
    const m2::Streams streams = m2::forward_all(set.prog, set.data->data(), set.data->size());
    for (int routing = 0; routing < 3; ++routing) {
      mc::mcvec<mc::tv::ExtRoute> routes(streams.size());
      for (std::size_t i = 0; i < routes.size(); ++i) {
        if (routing != 0 && i % 2 == 0) routes[i] = {static_cast<int>(i / 2 % 2), 1 + routing, 8};
      }
      const std::array<mkav::u8, 2> codecs =
          routing == 1 ? std::array<mkav::u8, 2>{1, 7} : std::array<mkav::u8, 2>{0, 0};
      std::vector<mkav::u8> seed(4);
      const mkav::u32 raw = static_cast<mkav::u32>(set.data->size());
      std::memcpy(seed.data(), &raw, 4);
      const std::vector<mkav::u8> payload =
          mctest::BuildPayload(set.prog, streams, routing != 0 ? &routes : nullptr, codecs);
      seed.insert(seed.end(), payload.begin(), payload.end());
      WriteSeed(dir / ("seed_" + std::to_string(counter++)), seed);
    }
  }
}

// Raw deflate streams of zlib at several levels and strategies, each as a
// stream to rebuild and as content with its reconstruction data.
// A stream zlib would not write: `stored` with every third match cut one
// byte short and followed by a literal, its headers rebuilt for the tokens.
std::vector<mkav::u8> Reparsed(const std::vector<mkav::u8>& stored) {
  namespace rf = mkav::reflate;
  rf::ParsedStream p;
  if (!rf::ParseDeflate(stored.data(), stored.size(), 1 << 20, &p)) return {};
  std::vector<rf::Token> tokens;
  mkav::u64 at = 0, pos = 0;
  int matches = 0;
  for (rf::Block& b : p.blocks) {
    if (b.type == rf::kStored) {
      pos += b.stored_len;
      continue;
    }
    const mkav::u64 first = tokens.size(), start = pos;
    for (mkav::u64 i = 0; i < b.token_count; ++i) {
      rf::Token t = p.tokens[at++];
      pos += t.len ? t.len : 1;
      if (t.len > rf::kMinMatch && ++matches % 3 == 0) {
        t.len = static_cast<mkav::u16>(t.len - 1);
        tokens.push_back(t);
        t = rf::Token{};
      }
      tokens.push_back(t);
    }
    b.token_count = tokens.size() - first;
    if (b.type == rf::kDynamic)
      rf::PredictHeader(p.content.data() + start, tokens.data() + first, b.token_count, &b.header);
  }
  std::vector<mkav::u8> out;
  if (!rf::WriteDeflate(p.blocks, tokens, p.content, 0, 1 << 20, &out)) return {};
  return out;
}

void WritePreflateSeeds(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  int n = 0;
  auto write_make = [&](const std::vector<mkav::u8>& content, size_t stored_size,
                        const std::vector<mkav::u8>& record) {
    std::vector<mkav::u8> seed = {0, static_cast<mkav::u8>(content.size()),
                                  static_cast<mkav::u8>(content.size() >> 8),
                                  static_cast<mkav::u8>(stored_size),
                                  static_cast<mkav::u8>(stored_size >> 8)};
    seed.insert(seed.end(), content.begin(), content.end());
    seed.insert(seed.end(), record.begin(), record.end());
    WriteSeed(dir / ("seed_" + std::to_string(n++)), seed);
  };
  auto write = [&](const std::vector<mkav::u8>& content, const std::vector<mkav::u8>& stored) {
    std::vector<mkav::u8> seed = {1};
    seed.insert(seed.end(), stored.begin(), stored.end());
    WriteSeed(dir / ("seed_" + std::to_string(n++)), seed);
    std::vector<mkav::u8> record;
    if (mkav::ReconstructionData(stored.data(), stored.size(), content, &record))
      write_make(content, stored.size(), record);
  };
  for (int kind = 0; kind < 3; ++kind) {
    const std::vector<mkav::u8> content = Sample(3000, kind);
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED}) {
      for (int level : {1, 6, 9}) {
        z_stream z{};
        if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy) != Z_OK) continue;
        std::vector<mkav::u8> stored(deflateBound(&z, content.size()));
        z.next_in = const_cast<mkav::u8*>(content.data());
        z.avail_in = static_cast<uInt>(content.size());
        z.next_out = stored.data();
        z.avail_out = static_cast<uInt>(stored.size());
        deflate(&z, Z_FINISH);
        stored.resize(z.total_out);
        deflateEnd(&z);
        write(content, stored);
        // Corrections that version-2 data codes adaptively.
        const std::vector<mkav::u8> reparsed = Reparsed(stored);
        if (!reparsed.empty()) write(content, reparsed);
      }
    }
  }
  // An optimal parser's stream, whose data are of the latest version, and the
  // data of versions 2 and 3 the builds before wrote for it.
  const std::vector<mkav::u8> lines = kavtest::FixtureLines();
  const std::vector<mkav::u8> zopfli(std::begin(kavtest::kFirstVersionStream),
                                     std::end(kavtest::kFirstVersionStream));
  write(lines, zopfli);
  write_make(lines, zopfli.size(),
             std::vector<mkav::u8>(std::begin(kavtest::kSecondVersionData),
                                   std::end(kavtest::kSecondVersionData)));
  write_make(lines, zopfli.size(),
             std::vector<mkav::u8>(std::begin(kavtest::kThirdVersionData),
                                   std::end(kavtest::kThirdVersionData)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds DIR\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const char* families[][2] = {{"fuzz_store", "store"}, {"fuzz_bsc", "bsc-e0"},
                               {"fuzz_bsc", "bsc-e1"},   {"fuzz_bsc", "bsc-e2"},
                               {"fuzz_zstd", "zstd-3"},  {"fuzz_lzma", "lzma-6"},
                               {"fuzz_kavcm", "kavcm-bal0"}, {"fuzz_kavcm", "kavcm-max0"},
                               {"fuzz_kavbin", "kavbin-f"},  {"fuzz_kavbin", "kavbin-b"},
                               {"fuzz_kavbin", "kavbin-m"}};
  int counter = 0;
  for (const auto& [target, name] : families) {
    const auto codec = mkav::MakeCodec(name);
    if (!codec) continue;
    std::filesystem::create_directories(dir / target);
    for (std::size_t n : {1, 100, 5000}) {
      for (int kind = 0; kind < 3; ++kind) {
        const std::vector<mkav::u8> data = Sample(n, kind);
        std::vector<mkav::u8> block;
        if (codec->Encode(data.data(), n, mkav::BlockHint{}, block)) {
          WriteBlockSeed(dir / target / ("seed_" + std::to_string(counter++)), data, block);
        }
      }
    }
  }
  WriteArchiveSeeds(dir / "fuzz_archive");
  WriteTablesSeeds(dir / "fuzz_tables");
  WriteKavbinSeeds(dir / "fuzz_kavbin");
  WriteKavbinFilterSeeds(dir / "fuzz_kavbin_filters");
  WriteKavbinO1Seeds(dir / "fuzz_kavbin_o1");
  WriteForeignSeeds(dir / "fuzz_foreign");
  WriteMathcodecSrcSeeds(dir / "fuzz_mathcodec_src");
  WriteFilterSeeds(dir / "fuzz_filters");
  WriteFinderSeeds(dir / "fuzz_deflate_finders");
  WriteRebuildSeeds(dir / "fuzz_rebuild");
  WriteCabinetSeeds(dir / "fuzz_rebuild_streams", dir / "fuzz_rebuild");
  WriteZstdSeeds(dir / "fuzz_rebuild_streams", dir / "fuzz_rebuild");
  WriteMathcodecSeeds(dir / "fuzz_mathcodec");
  WriteMathcodecProgSeeds(dir / "fuzz_mathcodec_prog");
  WriteMathcodecTextSeeds(dir / "fuzz_mathcodec_text");
  WriteFieldsRecordSeeds(dir / "fuzz_mathcodec_fields");
  WriteGuiListSeeds(dir / "fuzz_gui_list");
  WritePreflateSeeds(dir / "fuzz_preflate");
  WriteWholeFilterSeeds(dir / "fuzz_whole_filters");
  return 0;
}
