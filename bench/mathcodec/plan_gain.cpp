// What the numeric and derived-slot planners, or table discovery, gain: each
// file is coded as one mathcodec-b block with them and again with them
// switched off, both blocks are decoded and compared with the file, and one
// line "FILE WITH WITHOUT" gives the two block sizes in bytes; with
// --tables the switch is table discovery's and the line ends with the bytes
// discovery puts in table regions. A block the codec refuses (it found
// nothing to model) counts as the file's size.
// Usage: plan_gain [--tables] FILE...
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "coders/mathcodec/mathcodec_discover.h"
#include "coders/mathcodec/mathcodec_numplan.h"
#include "coders/mathcodec/mathcodec_tls.h"
#include "core/codec/codec.h"

namespace {

// Bytes of the coded block of `data` (its own size when the codec refuses
// it), or 0 when the block does not decode back to `data`.
size_t CodeChecked(const mkav::Codec& codec, const std::vector<mkav::u8>& data) {
  std::vector<mkav::u8> block;
  if (!codec.Encode(data.data(), data.size(), mkav::BlockHint{}, block)) return data.size();
  std::vector<mkav::u8> back(data.size());
  if (!codec.Decode(block.data(), block.size(), back.data(), back.size(), nullptr) || back != data) return 0;
  return block.size();
}

// Bytes of the regions of kind 12 that discovery makes of the file.
mkav::u64 TableBytes(const std::vector<mkav::u8>& data) {
  mc::ResetState();
  const mc::m2::Prog prog = mc::m2::discover(data.data(), data.size());
  mc::ResetState();
  mkav::u64 bytes = 0;
  for (const mc::m2::Region& r : prog) bytes += r.kind == 12 ? r.len : 0;
  return bytes;
}

// Switches the planners (or table discovery) on or off.
void Switch(bool tables, bool on) {
  if (tables) {
    mc::m2::dtx::set_table_discovery(on);
  } else {
    mc::m2::dtx::set_plan_stubs(!on);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::unique_ptr<mkav::Codec> codec = mkav::MakeCodec("mathcodec-b");
  const bool tables = argc > 1 && std::string_view(argv[1]) == "--tables";
  int status = 0;
  for (int i = tables ? 2 : 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    const std::vector<mkav::u8> data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    Switch(tables, true);
    const size_t with = CodeChecked(*codec, data);
    Switch(tables, false);
    const size_t without = CodeChecked(*codec, data);
    Switch(tables, true);
    if (data.empty() || with == 0 || without == 0) {
      std::fprintf(stderr, "%s: unreadable, empty, or its block did not decode back\n", argv[i]);
      status = 1;
      continue;
    }
    if (tables) {
      std::printf("%s %zu %zu %llu\n", argv[i], with, without,
                  static_cast<unsigned long long>(TableBytes(data)));
    } else {
      std::printf("%s %zu %zu\n", argv[i], with, without);
    }
  }
  return status;
}
