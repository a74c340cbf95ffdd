// The whole-file filters on arbitrary bytes. The first byte chooses the
// filter (even: worksheets, odd: JPEG images), the next three give the
// expected size (up to 16 MiB); the rest is unfiltered as a stored form, its
// restore memory estimated, then filtered, and the stored form must come
// back. Nothing may crash, hang, or grow its output past the expected size.
#include <cstdlib>
#include <vector>

#include "core/common/saturating.h"
#include "core/filters/filter_ids.h"
#include "core/filters/whole_filter.h"

extern "C" int LLVMFuzzerTestOneInput(const mkav::u8* data, std::size_t size) {
  using mkav::u64;
  if (size < 4) return 0;
  const mkav::WholeFileFilter* filter = mkav::WholeFilter(data[0] & 1 ? mkav::kFilterJpeg : mkav::kFilterXlsx);
  if (filter == nullptr) return 0;
  const u64 expected = data[1] | u64{data[2]} << 8 | u64{data[3]} << 16;
  const mkav::u8* body = data + 4;
  const u64 n = size - 4;

  std::vector<mkav::u8> out;
  const bool ok = filter->unfilter_file(body, n, expected, &out);
  if (out.size() > expected || (ok && out.size() != expected)) std::abort();
  // The restore's estimate reads the form's header only and counts at least
  // the form and the output.
  if (filter->restore_memory(body, n, expected) < mkav::SaturatingAdd(n, expected)) std::abort();

  std::vector<mkav::u8> stored, back;
  filter->filter_file(body, n, &stored, nullptr);
  if (stored.empty() || !filter->unfilter_file(stored.data(), stored.size(), n, &back)) std::abort();
  if (back != std::vector<mkav::u8>(body, body + n)) std::abort();
  return 0;
}
