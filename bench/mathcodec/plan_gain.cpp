// What the numeric and derived-slot planners gain: each file is coded as
// one mathcodec-b block with the planners and again with them switched
// off, both blocks are decoded and compared with the file, and one line
// "FILE PLANNED STUBS" gives the two block sizes in bytes.
// Usage: plan_gain FILE...
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "coders/mathcodec/mathcodec_numplan.h"
#include "core/codec/codec.h"

namespace {

// The coded block of `data`, or an empty vector when coding failed or the
// block does not decode back to `data`.
std::vector<mkav::u8> CodeChecked(const mkav::Codec& codec, const std::vector<mkav::u8>& data) {
  std::vector<mkav::u8> block;
  if (!codec.Encode(data.data(), data.size(), mkav::BlockHint{}, block)) return {};
  std::vector<mkav::u8> back(data.size());
  if (!codec.Decode(block.data(), block.size(), back.data(), back.size(), nullptr) || back != data) return {};
  return block;
}

}  // namespace

int main(int argc, char** argv) {
  const std::unique_ptr<mkav::Codec> codec = mkav::MakeCodec("mathcodec-b");
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    const std::vector<mkav::u8> data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    mc::m2::dtx::set_plan_stubs(false);
    const std::vector<mkav::u8> planned = CodeChecked(*codec, data);
    mc::m2::dtx::set_plan_stubs(true);
    const std::vector<mkav::u8> stubs = CodeChecked(*codec, data);
    if (!in || planned.empty() || stubs.empty()) {
      std::fprintf(stderr, "%s: coding failed or did not decode back\n", argv[i]);
      status = 1;
      continue;
    }
    std::printf("%s %zu %zu\n", argv[i], planned.size(), stubs.size());
  }
  return status;
}
