// The content filters on arbitrary bytes. The first byte chooses: below 16 a
// filter id, whose decoding runs over the rest in one call and again through
// a FilterStream cut into calls (the second byte sets the cut), and whose
// encoding must decode back; from 16 on the rest is taken as a Windows x64
// image for the unwind filter, decoded as it is (X64PeDecodeFile), and
// encoded, which must then decode back exactly. Nothing may crash, hang, or
// read or write outside its buffer.
#include <cstdlib>
#include <vector>

#include "core/filters/filter_stream.h"
#include "core/filters/filter_unwind.h"

namespace {

using mkav::u64;
using mkav::u8;

// Decodes `in` through one FilterStream in calls of `cut` bytes, presenting
// each held-back tail again.
std::vector<u8> Streamed(u8 id, const std::vector<u8>& in, u64 cut) {
  mkav::FilterStream f{id, false};
  std::vector<u8> out, pending;
  for (u64 at = 0; at < in.size(); at += cut) {
    const u64 take = std::min<u64>(cut, in.size() - at);
    pending.insert(pending.end(), in.begin() + at, in.begin() + at + take);
    const u64 r = f.Process(pending.data(), pending.size(), false);
    if (r > pending.size()) std::abort();
    out.insert(out.end(), pending.begin(), pending.begin() + r);
    pending.erase(pending.begin(), pending.begin() + r);
  }
  f.Process(pending.data(), pending.size(), true);
  out.insert(out.end(), pending.begin(), pending.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  if (size < 2) return 0;
  const u8 selector = data[0];
  const std::vector<u8> input(data + 2, data + size);
  std::vector<u8> buf = input;
  if (selector < 16) {
    mkav::FilterDecode(selector, buf.data(), buf.size());
    if (Streamed(selector, input, 1 + u64{data[1]} * 97) != buf) std::abort();
    buf = input;
    mkav::FilterEncode(selector, buf.data(), buf.size());
    mkav::FilterDecode(selector, buf.data(), buf.size());
    if (buf != input) std::abort();
    return 0;
  }
  mkav::X64PeDecodeFile(buf.data(), buf.size());
  buf = input;
  if (mkav::UnwindEncodeChecked(buf.data(), buf.size())) {
    mkav::UnwindDecode(buf.data(), buf.size());
    if (buf != input) std::abort();
  } else if (buf != input) {
    std::abort();  // a refused encoding leaves the image as it was
  }
  return 0;
}
