// Writes starting corpora for the fuzz targets: real blocks of each codec,
// prefixed with their raw size as the block-decoder targets expect, and small
// sound archives for the archive target.
// Usage: make_seeds DIR   (creates DIR/fuzz_<target>/seed_<n>)
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/codec/codec.h"
#include "tests/support/archive_builder.h"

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

// Archives with plain and packed tables, stored and coded blocks, and entries
// of every kind the tables can hold without recipes.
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
                               {"fuzz_kavcm", "kavcm-bal0"}, {"fuzz_kavcm", "kavcm-max0"}};
  int counter = 0;
  for (const auto& [target, name] : families) {
    const auto codec = mkav::MakeCodec(name);
    if (!codec) continue;
    std::filesystem::create_directories(dir / target);
    for (std::size_t n : {1, 100, 5000}) {
      for (int kind = 0; kind < 3; ++kind) {
        const std::vector<mkav::u8> data = Sample(n, kind);
        std::vector<mkav::u8> block(4);
        for (int i = 0; i < 4; ++i) block[i] = static_cast<mkav::u8>(n >> (8 * i));
        if (!codec->Encode(data.data(), n, mkav::BlockHint{}, block)) continue;
        std::ofstream out(dir / target / ("seed_" + std::to_string(counter++)), std::ios::binary);
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(block.size()));
      }
    }
  }
  WriteArchiveSeeds(dir / "fuzz_archive");
  return 0;
}
