// What the numeric and derived-slot planners gain: each file is coded as
// one mathcodec-b block with the planners and again with them switched
// off, both blocks are decoded and compared with the file, and one line
// "FILE PLANNED STUBS" gives the two block sizes in bytes. A block the
// codec refuses (it found nothing to model) counts as the file's size.
// Usage: plan_gain FILE...
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "coders/mathcodec/mathcodec_numplan.h"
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

}  // namespace

int main(int argc, char** argv) {
  const std::unique_ptr<mkav::Codec> codec = mkav::MakeCodec("mathcodec-b");
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    const std::vector<mkav::u8> data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    mc::m2::dtx::set_plan_stubs(false);
    const size_t planned = CodeChecked(*codec, data);
    mc::m2::dtx::set_plan_stubs(true);
    const size_t stubs = CodeChecked(*codec, data);
    if (data.empty() || planned == 0 || stubs == 0) {
      std::fprintf(stderr, "%s: unreadable, empty, or its block did not decode back\n", argv[i]);
      status = 1;
      continue;
    }
    std::printf("%s %zu %zu\n", argv[i], planned, stubs);
  }
  return status;
}
